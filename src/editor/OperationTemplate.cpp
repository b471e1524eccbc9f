/*
 * Builds the fixed catalogue of built-in operation templates on the first call to
 * builtInOperations and returns that same list afterwards. Each template pairs a name and an intro
 * with an Expression of one ASTType. The Expression's parameter and return annotations get fresh
 * ids at build time, and those ids then stay fixed for the run. The vision variants also record
 * their result annotation's id under the declared name "var1".
 */
#include "editor/OperationTemplate.h"

namespace quillmarsh {

namespace {

// The default argument is evaluated on each call, so every annotation built without an explicit id
// gets its own newId.
TypeAnnotion single(DataType type, const QString& id = TypeAnnotion::newId()) {
    return TypeAnnotion(type, {}, id);
}

// The element annotation gets its own fresh id; the id argument applies only to the outer array
// annotation.
TypeAnnotion arrayOf(DataType element, const QString& id = TypeAnnotion::newId()) {
    return TypeAnnotion(DataType::array, {single(element)}, id);
}

OperationTemplate make(const QString& desc, const QString& intro, ASTType type,
                       QList<TypeAnnotion> params, QList<TypeAnnotion> returnType,
                       QMap<QString, QString> declarings = {}) {
    Expression e;
    e.type = type;
    e.params = std::move(params);
    e.returnType = std::move(returnType);
    e.declarings = std::move(declarings);
    return {desc, intro, std::move(e)};
}

// The vision templates declare "var1" for their result output.
OperationTemplate makeVision(const QString& desc, const QString& intro, ASTType type, DataType result) {
    // The id is generated first so that the same value serves as the second return annotation's id
    // and as the value declared under "var1".
    const QString resultId = TypeAnnotion::newId();
    return make(desc, intro, type, {arrayOf(DataType::image)},
                {arrayOf(DataType::image), arrayOf(result, resultId)}, {{QStringLiteral("var1"), resultId}});
}

QList<OperationTemplate> build() {
    QList<OperationTemplate> list;
    // There are ten entries, matching the reserve.
    list.reserve(10);
    list << make("Camera", "Take picture from camera", ASTType::cameraFunctionCallExpression, {},
                 {arrayOf(DataType::image)});
    list << make("Photo Libray", "Choosing photos from libray", ASTType::photoLibraryFunctionCallExpression, {},
                 {arrayOf(DataType::image)});
    list << makeVision("Visional Text Recongnization", "Detecting text from image",
                       ASTType::evalVNRecognizeTextFunctionCallExpression, DataType::textObservation);
    list << makeVision("AI Model Application", "Loading an model and apply it",
                       ASTType::evalCoreMLFunctionCallExpression, DataType::visionObservation);
    list << make("Javascript Execution", "Executing Javascript Code",
                 ASTType::evalJavascriptCoreFunctionCallExpression, {arrayOf(DataType::image)},
                 {arrayOf(DataType::image)});
    list << make("URL Schema Opener", "Open the provided URL", ASTType::evalURLSchemaOpenerFunctionCallExpression,
                 {arrayOf(DataType::string)}, {arrayOf(DataType::string)});
    list << make("Talk to Assistant", "Solve your problem using AI",
                 ASTType::evalTalkToAssistantFunctionCallExpression, {single(DataType::string)},
                 {single(DataType::string)});
    list << make("Draw Things", "Using PencilKit", ASTType::evalPencialKitFunctionCallExpression,
                 {single(DataType::image)}, {single(DataType::image)});
    list << make("Download", "Download whatever it receives", ASTType::evalDownloadOutputFunctionCallExpression,
                 {arrayOf(DataType::image)}, {arrayOf(DataType::image)});
    list << make("Printing Result", "Print whatever it receives", ASTType::printFunctionCallExpression,
                 {arrayOf(DataType::image)}, {arrayOf(DataType::image)});
    return list;
}

} // namespace

const QList<OperationTemplate>& builtInOperations() {
    static const QList<OperationTemplate> catalogue = build();
    return catalogue;
}

} // namespace quillmarsh
