/*
 * Maps each enumeration to and from its case names through one table per enumeration, whose names
 * sit in declaration order so that a case's value is its index in the table. toString, fromString
 * and allCases read the tables directly. enumFromJson reads the four text enumerations from a JSON
 * string and PrintOptions and CodeEditMode through json::singleCase, and enumToJson writes the
 * matching form back.
 */
#include "core/Enumerations.h"

#include "core/JsonCoding.h"

#include <array>

namespace quillmarsh {

namespace {

// N must equal the number of cases and names[i] must be the name of case i, because name() indexes
// the array by the case's numeric value.
template <typename E, size_t N>
struct EnumTable {
    std::array<const char*, N> names;

    QString name(E v) const { return QString::fromLatin1(names[static_cast<size_t>(v)]); }
    // Linear, case-sensitive comparison against each name in turn; for example "vision" in
    // modelTypes gives ModelType(1), and any text that matches no name gives nullopt.
    std::optional<E> find(const QString& text) const {
        for (size_t i = 0; i < N; ++i)
            if (text == QLatin1String(names[i]))
                return static_cast<E>(i);
        return std::nullopt;
    }
    // Casts each index from 0 to N-1, which gives declaration order as long as the enumeration
    // keeps its default values starting at zero.
    QList<E> all() const {
        QList<E> out;
        for (size_t i = 0; i < N; ++i)
            out << static_cast<E>(i);
        return out;
    }
    QStringList allNames() const {
        QStringList out;
        for (const char* n : names)
            out << QString::fromLatin1(n);
        return out;
    }
};

// typeAnnotion and typeAnnotation both appear, at indices 2 and 13, matching the two distinct
// ASTType cases at those positions.
const EnumTable<ASTType, 14> astTypes{{
    "unknown", "program", "typeAnnotion", "cameraFunctionCallExpression", "photoLibraryFunctionCallExpression",
    "evalVNRecognizeTextFunctionCallExpression", "evalCoreMLFunctionCallExpression",
    "evalJavascriptCoreFunctionCallExpression", "printFunctionCallExpression",
    "evalURLSchemaOpenerFunctionCallExpression", "evalDownloadOutputFunctionCallExpression",
    "evalTalkToAssistantFunctionCallExpression", "evalPencialKitFunctionCallExpression", "typeAnnotation"}};
const EnumTable<DataType, 8> dataTypes{{
    "any", "array", "string", "number", "data", "image", "visionObservation", "textObservation"}};
const EnumTable<ModelType, 6> modelTypes{{
    "vanilla", "vision", "imageObjectDetection", "imageClassification", "imageToImage", "stableDiffusion"}};
const EnumTable<SaliencyType, 3> saliencyTypes{{"disabled", "attention", "objectness"}};
const EnumTable<PrintOptions, 1> printOptions{{"all"}};
const EnumTable<CodeEditMode, 2> codeEditModes{{"inPlace", "vscode"}};

// Reads the value as text and looks it up; an unknown name throws DecodingError at `path`, for
// example "Cannot initialize DataType from invalid String value foo".
template <typename Table>
auto textEnumFromJson(const Table& table, const QJsonValue& v, const QString& path, const char* enumName) {
    const QString text = json::string(v, path);
    const auto found = table.find(text);
    if (!found)
        throw DecodingError(path, QStringLiteral("Cannot initialize %1 from invalid String value %2")
                                      .arg(QLatin1String(enumName), text));
    return *found;
}

} // namespace

QString toString(ASTType v) { return astTypes.name(v); }
QString toString(DataType v) { return dataTypes.name(v); }
QString toString(ModelType v) { return modelTypes.name(v); }
QString toString(SaliencyType v) { return saliencyTypes.name(v); }
QString toString(PrintOptions v) { return printOptions.name(v); }
QString toString(CodeEditMode v) { return codeEditModes.name(v); }

// Each specialization forwards to its table's find, so only exact case names convert.
template <> std::optional<ASTType> fromString<ASTType>(const QString& t) { return astTypes.find(t); }
template <> std::optional<DataType> fromString<DataType>(const QString& t) { return dataTypes.find(t); }
template <> std::optional<ModelType> fromString<ModelType>(const QString& t) { return modelTypes.find(t); }
template <> std::optional<SaliencyType> fromString<SaliencyType>(const QString& t) { return saliencyTypes.find(t); }
template <> std::optional<PrintOptions> fromString<PrintOptions>(const QString& t) { return printOptions.find(t); }
template <> std::optional<CodeEditMode> fromString<CodeEditMode>(const QString& t) { return codeEditModes.find(t); }

// Each specialization lists every case of its table in table order.
template <> QList<ASTType> allCases<ASTType>() { return astTypes.all(); }
template <> QList<DataType> allCases<DataType>() { return dataTypes.all(); }
template <> QList<ModelType> allCases<ModelType>() { return modelTypes.all(); }
template <> QList<SaliencyType> allCases<SaliencyType>() { return saliencyTypes.all(); }
template <> QList<PrintOptions> allCases<PrintOptions>() { return printOptions.all(); }
template <> QList<CodeEditMode> allCases<CodeEditMode>() { return codeEditModes.all(); }

template <> ASTType enumFromJson<ASTType>(const QJsonValue& v, const QString& p) { return textEnumFromJson(astTypes, v, p, "ASTType"); }
template <> DataType enumFromJson<DataType>(const QJsonValue& v, const QString& p) { return textEnumFromJson(dataTypes, v, p, "DataType"); }
template <> ModelType enumFromJson<ModelType>(const QJsonValue& v, const QString& p) { return textEnumFromJson(modelTypes, v, p, "ModelType"); }
template <> SaliencyType enumFromJson<SaliencyType>(const QJsonValue& v, const QString& p) { return textEnumFromJson(saliencyTypes, v, p, "SaliencyType"); }
template <> PrintOptions enumFromJson<PrintOptions>(const QJsonValue& v, const QString& p) {
    // The dereference relies on singleCase returning one of the names it is given.
    return *printOptions.find(json::singleCase(v, printOptions.allNames(), QStringLiteral("PrintOptions"), p));
}
template <> CodeEditMode enumFromJson<CodeEditMode>(const QJsonValue& v, const QString& p) {
    return *codeEditModes.find(json::singleCase(v, codeEditModes.allNames(), QStringLiteral("CodeEditMode"), p));
}

// Text enumerations are written as bare case-name strings, the form textEnumFromJson reads back.
template <> QJsonValue enumToJson<ASTType>(ASTType v) { return toString(v); }
template <> QJsonValue enumToJson<DataType>(DataType v) { return toString(v); }
template <> QJsonValue enumToJson<ModelType>(ModelType v) { return toString(v); }
template <> QJsonValue enumToJson<SaliencyType>(SaliencyType v) { return toString(v); }
// PrintOptions and CodeEditMode are written through json::singleCaseObject, the counterpart of
// json::singleCase used when reading.
template <> QJsonValue enumToJson<PrintOptions>(PrintOptions v) { return json::singleCaseObject(toString(v)); }
template <> QJsonValue enumToJson<CodeEditMode>(CodeEditMode v) { return json::singleCaseObject(toString(v)); }

} // namespace quillmarsh
