#pragma once

#include "core/Enumerations.h"
#include "core/TypeAnnotion.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

namespace quillmarsh {

// The error of block operations.
enum class ExpressionOperationError { typeNotFound };

class ExpressionOperationException : public std::exception {
public:
    explicit ExpressionOperationException(ExpressionOperationError e) : error(e) {}
    const char* what() const noexcept override { return "typeNotFound"; }
    ExpressionOperationError error;
};

// One block of a snippet. A plain value identified by id; the per-kind
// settings are optional and never filled in by the record itself.
struct Expression {
    QString id = TypeAnnotion::newId();
    ASTType type = ASTType::unknown;
    QList<TypeAnnotion> params;
    QList<TypeAnnotion> returnType;
    // Variable name -> id of one element of returnType.
    QMap<QString, QString> declarings;

    std::optional<QString> url;
    std::optional<ModelType> modelType;
    std::optional<SaliencyType> saliencyType;
    std::optional<bool> showConfirmer;
    std::optional<double> confidenceThreshold;
    std::optional<qint64> seed;
    std::optional<double> guidanceScale;
    std::optional<qint64> numInferenceSteps;
    std::optional<bool> disableSafety;
    std::optional<qint64> numberOfImages;
    std::optional<double> strength;
    std::optional<QStringList> languages;
    std::optional<QByteArray> code;
    std::optional<QByteArray> codePack;
    std::optional<CodeEditMode> editMode;
    std::optional<PrintOptions> printOptions;
    std::optional<QString> fileNamePrefix;

    // A copy in which the variable names the output of that id; throws
    // ExpressionOperationException(typeNotFound) when no output has it.
    Expression declare(const QString& variable, const QString& forOutput) const;

    // The photo library picker's selection limit; 0 means no limit.
    int imageSelectionLimit() const;

    static Expression fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson(const QString& path = QString()) const;
};

} // namespace quillmarsh
