/*
 * Derives the block editor's per-kind FormConfig from an expression's AST type, and in the Core ML
 * case from its model type. formConfig fills the display texts, the six display and edit flags,
 * and the four supported-type lists. The text recognition kind and the non-diffusion Core ML kinds
 * also get add and delete hooks. Those hooks keep returnType and the declarings map in step with
 * the params: each added input gets a result output with the id suffix "_result" and a new
 * variable, and deleting the input removes both.
 */
#include "blocks/FormConfig.h"

namespace quillmarsh {

// Returns a reference into the expression, so edits through it change params or returnType in
// place.
QList<TypeAnnotion>& annotationList(Expression& expression, AnnotationList list) {
    return list == AnnotationList::params ? expression.params : expression.returnType;
}

const QList<TypeAnnotion>& annotationList(const Expression& expression, AnnotationList list) {
    return list == AnnotationList::params ? expression.params : expression.returnType;
}

QString nextVariableName(const Expression& expression) {
    // Starts at count + 1 and counts up until a name is free. With declarings var1 and var3, the
    // count is 2 and var3 is taken, so var4 is returned. The loop ends because the map holds
    // finitely many names.
    for (qsizetype n = expression.declarings.size() + 1;; ++n) {
        const QString name = QStringLiteral("var%1").arg(n);
        if (!expression.declarings.contains(name))
            return name;
    }
}

namespace {

// Every DataType case, used wherever a kind accepts any type.
const QList<DataType> ALL = allCases<DataType>();

struct Texts {
    const char* title;
    const char* desc;
    const char* inputDesc;
    const char* outputDesc;
};

// The texts are string literals, so the returned pointers stay valid; formConfig converts them
// from UTF-8.
Texts textsFor(ASTType type) {
    switch (type) {
    case ASTType::cameraFunctionCallExpression:
        return {"Camera", "Take photos from camera", "the input parameters", "Photos Taken"};
    case ASTType::photoLibraryFunctionCallExpression:
        return {"Photo Libray", "Choose photos from camera", "the input parameters", "Photos Chosen"};
    case ASTType::evalVNRecognizeTextFunctionCallExpression:
        return {"Text Recognition", "Recognize text from photos", "Photos for Text Recognition",
                "Text Recognition Results"};
    case ASTType::evalCoreMLFunctionCallExpression:
        return {"Running Model", "Load an model and run it", "Objects for Running Models",
                "Objects after Running Models"};
    case ASTType::evalJavascriptCoreFunctionCallExpression:
        return {"Running Javascript", "Load Javascript Code and run it", "Objects for Running Code",
                "Objects after Running Code"};
    case ASTType::printFunctionCallExpression:
        return {"Printing Results", "Print whatever it receive", "Objects to Print", "the output parameters"};
    case ASTType::evalURLSchemaOpenerFunctionCallExpression:
        return {"URL Schema Opener", "Open the provided url", "Strings for use in url",
                "Output the same it receives"};
    case ASTType::evalDownloadOutputFunctionCallExpression:
        return {"Download", "Download whatever it receives", "Input it receives", "Output"};
    case ASTType::evalTalkToAssistantFunctionCallExpression:
        return {"Talk to Assistant", "Talk to Assistant", "Input it receives", "Output"};
    case ASTType::evalPencialKitFunctionCallExpression:
        return {"Draw Things", "Using PencialKit", "Input it receives", "Output"};
    // Any other kind gets "invalid" for all four texts.
    default:
        return {"invalid", "invalid", "invalid", "invalid"};
    }
}

// Flags in table order: In, Out, Pipe, OutEd, InEd, DeclEd.
void setFlags(FormConfig& c, bool in, bool out, bool pipe, bool outEd, bool inEd, bool declEd) {
    c.shoudDisplayInput = in;
    c.shoudDisplayOutput = out;
    c.isPipe = pipe;
    c.isOutputEditable = outEd;
    c.isInputEditable = inEd;
    c.isVariableDeclarationEditable = declEd;
}

void setTypes(FormConfig& c, QList<DataType> in, QList<DataType> inElements, QList<DataType> out,
              QList<DataType> outElements) {
    c.inputSuppotedTypes = std::move(in);
    c.inputSupportedArrayElements = std::move(inElements);
    c.outputSuppotedTypes = std::move(out);
    c.outputSupportedArrayElements = std::move(outElements);
}

void setResultHooks(FormConfig& c, const Expression& block, DataType resultType) {
    // resultType is captured by value; the hook ignores which list it was called for.
    c.onAddTypeAnnotionCallback = [resultType](const TypeAnnotion& a, Expression& e, AnnotationList) {
        FormConfig::addResultAnnotation(resultType, a, e);
    };
    // The init-capture copies the block as it was when the config was built. Deletion later looks
    // up variables in that copy's declarings.
    c.onDeleteTypeAnnotionCallback = [before = block](const TypeAnnotion& a, Expression& e, AnnotationList) {
        FormConfig::removeResultAnnotation(before, a, e);
    };
}

} // namespace

// Texts come first from textsFor; the switch below then sets flags, types and hooks per kind.
FormConfig FormConfig::formConfig(const Expression& expression) {
    FormConfig c;
    const Texts t = textsFor(expression.type);
    c.title = QString::fromUtf8(t.title);
    c.desc = QString::fromUtf8(t.desc);
    c.inputDesc = QString::fromUtf8(t.inputDesc);
    c.outputDesc = QString::fromUtf8(t.outputDesc);
    using D = DataType;
    switch (expression.type) {
    case ASTType::cameraFunctionCallExpression:
    case ASTType::photoLibraryFunctionCallExpression:
        // Camera and photo library show no input and produce images: outputs may be image or
        // array, and array elements may only be image.
        setFlags(c, false, true, false, true, true, true);
        setTypes(c, ALL, ALL, {D::array, D::image}, {D::image});
        break;
    case ASTType::evalVNRecognizeTextFunctionCallExpression:
        // Text recognition takes images. Its outputs are not editable by hand, because the hooks
        // add a textObservation result for each input.
        setFlags(c, true, true, true, false, true, true);
        setTypes(c, {D::array, D::image}, {D::image}, ALL, ALL);
        setResultHooks(c, expression, D::textObservation);
        break;
    case ASTType::evalCoreMLFunctionCallExpression:
        // Stable Diffusion takes strings and images, has no editable declarations and no hooks.
        // Every other model type behaves like text recognition, also accepts strings, and uses
        // visionObservation results.
        if (expression.modelType == ModelType::stableDiffusion) {
            setFlags(c, true, true, false, false, true, false);
            setTypes(c, {D::string, D::image}, {D::string}, ALL, ALL);
        } else {
            setFlags(c, true, true, true, false, true, true);
            setTypes(c, {D::array, D::image, D::string}, {D::image, D::string}, ALL, ALL);
            setResultHooks(c, expression, D::visionObservation);
        }
        break;
    case ASTType::evalJavascriptCoreFunctionCallExpression:
        setFlags(c, true, true, false, true, true, true);
        setTypes(c, ALL, ALL, ALL, ALL);
        break;
    case ASTType::printFunctionCallExpression:
        setFlags(c, true, false, true, false, true, true);
        setTypes(c, ALL, ALL, ALL, ALL);
        break;
    case ASTType::evalURLSchemaOpenerFunctionCallExpression:
        setFlags(c, true, false, true, false, true, false);
        setTypes(c, {D::array, D::string}, {D::string}, ALL, ALL);
        break;
    case ASTType::evalDownloadOutputFunctionCallExpression:
        setFlags(c, true, false, true, false, true, false);
        setTypes(c, ALL, ALL, ALL, ALL);
        break;
    case ASTType::evalTalkToAssistantFunctionCallExpression:
        setFlags(c, true, false, true, false, false, false);
        setTypes(c, ALL, ALL, ALL, ALL);
        break;
    case ASTType::evalPencialKitFunctionCallExpression:
        setFlags(c, true, true, false, false, true, true);
        // Drawing accepts only image as an input type, and the array element list is empty.
        setTypes(c, {D::image}, {}, ALL, ALL);
        break;
    default:
        // Kinds not listed show both sides, allow every edit and accept every type.
        setFlags(c, true, true, false, true, true, true);
        setTypes(c, ALL, ALL, ALL, ALL);
        break;
    }
    return c;
}

// Example: adding input "a" with data type array and resultType textObservation appends output
// "a_result" of data type array. Each of its direct type parameters gets textObservation, and the
// output is declared under the next free varN. Deeper levels keep their data types.
void FormConfig::addResultAnnotation(DataType resultType, const TypeAnnotion& added, Expression& expression) {
    TypeAnnotion result;
    result.id = added.id + QStringLiteral("_result");
    result.type = added.type;
    result.typeParameters = added.typeParameters;
    if (added.dataType == DataType::array) {
        result.dataType = DataType::array;
        for (TypeAnnotion& element : result.typeParameters)
            element.dataType = resultType;
    } else {
        result.dataType = resultType;
    }
    expression.returnType.append(result);
    // The variable name is computed after the append but from declarings, so the new output does
    // not change the count.
    expression.declarings.insert(nextVariableName(expression), result.id);
}

void FormConfig::removeResultAnnotation(const Expression& before, const TypeAnnotion& deleted,
                                        Expression& expression) {
    const QString resultId = deleted.id + QStringLiteral("_result");
    // removeIf returns how many entries it removed. When no result output has the id, the
    // declarings are left untouched.
    if (expression.returnType.removeIf([&](const TypeAnnotion& t) { return t.id == resultId; }) == 0)
        return;
    // Names are looked up in before, the copy captured with the hook. Each name there that maps to
    // the result id is removed from the current expression.
    for (auto it = before.declarings.cbegin(); it != before.declarings.cend(); ++it) {
        if (it.value() == resultId)
            expression.declarings.remove(it.key());
    }
}

} // namespace quillmarsh
