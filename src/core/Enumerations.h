#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace quillmarsh {

// The kind of a node of the snippet tree; stored as its case name.
// typeAnnotion and typeAnnotation are two distinct cases.
enum class ASTType {
    unknown,
    program,
    typeAnnotion,
    cameraFunctionCallExpression,
    photoLibraryFunctionCallExpression,
    evalVNRecognizeTextFunctionCallExpression,
    evalCoreMLFunctionCallExpression,
    evalJavascriptCoreFunctionCallExpression,
    printFunctionCallExpression,
    evalURLSchemaOpenerFunctionCallExpression,
    evalDownloadOutputFunctionCallExpression,
    evalTalkToAssistantFunctionCallExpression,
    evalPencialKitFunctionCallExpression,
    typeAnnotation,
};

enum class DataType { any, array, string, number, data, image, visionObservation, textObservation };

enum class ModelType { vanilla, vision, imageObjectDetection, imageClassification, imageToImage, stableDiffusion };

enum class SaliencyType { disabled, attention, objectness };

enum class PrintOptions { all };

enum class CodeEditMode { inPlace, vscode };

QString toString(ASTType v);
QString toString(DataType v);
QString toString(ModelType v);
QString toString(SaliencyType v);
QString toString(PrintOptions v);
QString toString(CodeEditMode v);

// Exact, case-sensitive match of a case name; nothing for any other text.
template <typename E> std::optional<E> fromString(const QString& text);
template <> std::optional<ASTType> fromString<ASTType>(const QString& text);
template <> std::optional<DataType> fromString<DataType>(const QString& text);
template <> std::optional<ModelType> fromString<ModelType>(const QString& text);
template <> std::optional<SaliencyType> fromString<SaliencyType>(const QString& text);
template <> std::optional<PrintOptions> fromString<PrintOptions>(const QString& text);
template <> std::optional<CodeEditMode> fromString<CodeEditMode>(const QString& text);

// Every case in declaration order.
template <typename E> QList<E> allCases();
template <> QList<ASTType> allCases<ASTType>();
template <> QList<DataType> allCases<DataType>();
template <> QList<ModelType> allCases<ModelType>();
template <> QList<SaliencyType> allCases<SaliencyType>();
template <> QList<PrintOptions> allCases<PrintOptions>();
template <> QList<CodeEditMode> allCases<CodeEditMode>();

// JSON forms: the four text-valued enumerations are JSON strings; PrintOptions
// and CodeEditMode are one-member objects such as {"all":{}}.
template <typename E> E enumFromJson(const QJsonValue& v, const QString& path);
template <typename E> QJsonValue enumToJson(E v);

} // namespace quillmarsh
