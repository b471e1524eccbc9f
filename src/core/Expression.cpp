/*
 * Implements Expression's copy-with-declaration, its image-count query and its JSON round trip.
 * fromJson requires id, type, params, returnType and declarings and reads every other member as
 * optional. toJson always writes those five and writes each optional only when it is set, under
 * the same keys, with base64 for the code bytes and finite-checked numbers. The path threaded
 * through both names the member being read or written for error reporting.
 */
#include "core/Expression.h"

#include "core/JsonCoding.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quillmarsh {

// Returns a copy with variable bound to the return slot whose id is forOutput, leaving this
// expression unchanged; declaring the same variable again rebinds it, and an id matching no slot
// throws typeNotFound.
Expression Expression::declare(const QString& variable, const QString& forOutput) const {
    for (const TypeAnnotion& out : returnType) {
        if (out.id == forOutput) {
            Expression copy = *this;
            copy.declarings.insert(variable, forOutput);
            return copy;
        }
    }
    throw ExpressionOperationException(ExpressionOperationError::typeNotFound);
}

// For camera and photo-library blocks, counts the image return slots; any array slot with an image
// type parameter makes the answer 0, as do all other block types. E.g. [image, string, image]
// gives 2, while [image, array of image] gives 0.
int Expression::imageSelectionLimit() const {
    if (type != ASTType::cameraFunctionCallExpression && type != ASTType::photoLibraryFunctionCallExpression)
        return 0;
    int count = 0;
    for (const TypeAnnotion& out : returnType) {
        if (out.dataType == DataType::array) {
            for (const TypeAnnotion& p : out.typeParameters)
                if (p.dataType == DataType::image)
                    return 0;
        } else if (out.dataType == DataType::image) {
            ++count;
        }
    }
    return count;
}

namespace {

// Parses each element of the required array under key as a TypeAnnotion, giving each one an
// indexed path so an error names the failing element.
QList<TypeAnnotion> slotsFromJson(const QJsonObject& o, const QString& key, const QString& path) {
    const QString p = json::join(path, key);
    const QJsonArray a = json::array(json::required(o, key, path), p);
    QList<TypeAnnotion> out;
    out.reserve(a.size());
    for (qsizetype i = 0; i < a.size(); ++i)
        out << TypeAnnotion::fromJson(a.at(i), json::index(p, i));
    return out;
}

QJsonArray slotsToJson(const QList<TypeAnnotion>& list) {
    QJsonArray a;
    for (const TypeAnnotion& t : list)
        a.append(t.toJson());
    return a;
}

// Reads an optional member with the given reader; absent when missing or null.
template <typename T, typename Reader>
void readOptional(const QJsonObject& o, const char* key, const QString& path, std::optional<T>& field, Reader read) {
    const QString k = QString::fromLatin1(key);
    if (auto v = json::optional(o, k))
        field = read(*v, json::join(path, k));
}

} // namespace

// Each declarings entry maps a variable name to the id of an output slot, and its value must be a
// string.
Expression Expression::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    Expression e;
    e.id = json::string(json::required(o, QStringLiteral("id"), path), json::join(path, QStringLiteral("id")));
    e.type = enumFromJson<ASTType>(json::required(o, QStringLiteral("type"), path), json::join(path, QStringLiteral("type")));
    e.params = slotsFromJson(o, QStringLiteral("params"), path);
    e.returnType = slotsFromJson(o, QStringLiteral("returnType"), path);
    const QString declPath = json::join(path, QStringLiteral("declarings"));
    const QJsonObject decl = json::object(json::required(o, QStringLiteral("declarings"), path), declPath);
    for (auto it = decl.constBegin(); it != decl.constEnd(); ++it)
        e.declarings.insert(it.key(), json::string(it.value(), json::join(declPath, it.key())));

    // Members left unset stay std::nullopt; the block evaluators then apply their own defaults or
    // reject them, as the CoreML block does for modelType.
    readOptional(o, "url", path, e.url, json::string);
    readOptional(o, "modelType", path, e.modelType, enumFromJson<ModelType>);
    readOptional(o, "saliencyType", path, e.saliencyType, enumFromJson<SaliencyType>);
    readOptional(o, "showConfirmer", path, e.showConfirmer, json::boolean);
    readOptional(o, "confidenceThreshold", path, e.confidenceThreshold, json::number);
    readOptional(o, "seed", path, e.seed, json::integer);
    readOptional(o, "guidanceScale", path, e.guidanceScale, json::number);
    readOptional(o, "numInferenceSteps", path, e.numInferenceSteps, json::integer);
    readOptional(o, "disableSafety", path, e.disableSafety, json::boolean);
    readOptional(o, "numberOfImages", path, e.numberOfImages, json::integer);
    readOptional(o, "strength", path, e.strength, json::number);
    readOptional(o, "languages", path, e.languages, json::stringList);
    // code and codePack arrive base64-encoded and are stored as decoded bytes.
    readOptional(o, "code", path, e.code, json::base64);
    readOptional(o, "codePack", path, e.codePack, json::base64);
    readOptional(o, "editMode", path, e.editMode, enumFromJson<CodeEditMode>);
    readOptional(o, "printOptions", path, e.printOptions, enumFromJson<PrintOptions>);
    readOptional(o, "fileNamePrefix", path, e.fileNamePrefix, json::string);
    return e;
}

QJsonValue Expression::toJson(const QString& path) const {
    QJsonObject decl;
    for (auto it = declarings.constBegin(); it != declarings.constEnd(); ++it)
        decl.insert(it.key(), it.value());
    QJsonObject o{{QStringLiteral("id"), id},
                  {QStringLiteral("type"), enumToJson(type)},
                  {QStringLiteral("params"), slotsToJson(params)},
                  {QStringLiteral("returnType"), slotsToJson(returnType)},
                  {QStringLiteral("declarings"), decl}};
    // number writes doubles through json::finite with the member's path, integer writes qint64
    // values directly, and both skip unset members.
    auto number = [&](const char* key, const std::optional<double>& v) {
        if (v)
            o.insert(QLatin1String(key), json::finite(*v, json::join(path, QLatin1String(key))));
    };
    auto integer = [&](const char* key, const std::optional<qint64>& v) {
        if (v)
            o.insert(QLatin1String(key), QJsonValue(*v));
    };
    // Only set optionals are written, so an unset member stays absent on the next fromJson rather
    // than arriving as null.
    if (url) o.insert(QStringLiteral("url"), *url);
    if (modelType) o.insert(QStringLiteral("modelType"), enumToJson(*modelType));
    if (saliencyType) o.insert(QStringLiteral("saliencyType"), enumToJson(*saliencyType));
    if (showConfirmer) o.insert(QStringLiteral("showConfirmer"), *showConfirmer);
    number("confidenceThreshold", confidenceThreshold);
    integer("seed", seed);
    number("guidanceScale", guidanceScale);
    integer("numInferenceSteps", numInferenceSteps);
    if (disableSafety) o.insert(QStringLiteral("disableSafety"), *disableSafety);
    integer("numberOfImages", numberOfImages);
    number("strength", strength);
    if (languages) o.insert(QStringLiteral("languages"), QJsonArray::fromStringList(*languages));
    // Base64 text is ASCII, so the Latin-1 conversion keeps it intact.
    if (code) o.insert(QStringLiteral("code"), QString::fromLatin1(code->toBase64()));
    if (codePack) o.insert(QStringLiteral("codePack"), QString::fromLatin1(codePack->toBase64()));
    if (editMode) o.insert(QStringLiteral("editMode"), enumToJson(*editMode));
    if (printOptions) o.insert(QStringLiteral("printOptions"), enumToJson(*printOptions));
    if (fileNamePrefix) o.insert(QStringLiteral("fileNamePrefix"), *fileNamePrefix);
    return o;
}

} // namespace quillmarsh
