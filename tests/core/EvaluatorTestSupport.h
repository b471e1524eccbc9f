#pragma once

#include "core/Evaluator.h"

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

// Small builders shared by the evaluator's tests.
namespace quillmarsh::test {

inline TypeAnnotion slot(DataType type, QList<TypeAnnotion> params = {}) {
    return TypeAnnotion(type, std::move(params));
}

inline Expression block(ASTType type, QList<TypeAnnotion> params = {}, QList<TypeAnnotion> returns = {}) {
    Expression e;
    e.type = type;
    e.params = std::move(params);
    e.returnType = std::move(returns);
    return e;
}

inline QImage picture(int width, QColor color = Qt::red) {
    QImage image(width, 2, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// The EvaluationError that f throws; a test failure when it throws none.
template <typename F>
EvaluationError errorOf(F&& f) {
    try {
        f();
    } catch (const EvaluationError& e) {
        return e;
    }
    ADD_FAILURE() << "no EvaluationError thrown";
    return EvaluationError::unknownError(QStringLiteral("nothing thrown"));
}

} // namespace quillmarsh::test
