#pragma once
// The generated snippet the document benchmarks open and save: JavaScript
// blocks with typed slots, a declared variable, random code and numbers.
#include "core/Program.h"

#include <QRandomGenerator>

namespace quillmarsh {

inline Program generatedDocument(int blocks) {
    QRandomGenerator random(7);
    Program p;
    p.title = QStringLiteral("Generated");
    for (int i = 0; i < blocks; ++i) {
        Expression e;
        e.type = ASTType::evalJavascriptCoreFunctionCallExpression;
        e.params = {TypeAnnotion(DataType::array, {TypeAnnotion(DataType::image)})};
        e.returnType = {TypeAnnotion(DataType::string), TypeAnnotion(DataType::number)};
        e = e.declare(QStringLiteral("v%1").arg(i), e.returnType[1].id);
        QByteArray code(192 + int(random.bounded(64)), Qt::Uninitialized);
        for (char& c : code)
            c = char(random.bounded(256));
        e.code = code;
        e.editMode = CodeEditMode::inPlace;
        e.seed = qint64(random.generate64() >> 1);
        e.guidanceScale = random.generateDouble() * 10;
        p.statements << e;
    }
    return p;
}

} // namespace quillmarsh
