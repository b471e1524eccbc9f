/*
 * Checks typed slots for compatibility and moves them to and from JSON. isConvertible compares two
 * slot lists position by position against a fixed table of allowed type pairs, which
 * ConvertableMeta builds once. When both sides are arrays it recurses into the element types. It
 * reports any mismatch by throwing ConversionException rather than returning false. fromJson and
 * toJson use the same four keys, with typeParameters nested recursively, so a written slot reads
 * back with its id unchanged.
 */
#include "core/TypeAnnotion.h"

#include "core/JsonCoding.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QUuid>

namespace quillmarsh {

const char* ConversionException::what() const noexcept {
    // Any error other than a count mismatch is reported as incompatibleArgumentType.
    return error == ConversionError::incompatibleArgumentCount ? "incompatibleArgumentCount" : "incompatibleArgumentType";
}

QString TypeAnnotion::newId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

const QHash<QString, bool>& ConvertableMeta::convertableMap() {
    // A function-local static: built once, thread-safe, read-only afterwards.
    static const QHash<QString, bool> map = [] {
        QHash<QString, bool> m;
        // Only the listed pairs are allowed; a pair missing from the table, such as string to
        // number, looks up as false.
        for (const char* k : {"any_any", "string_string", "number_number", "data_data", "image_image",
                              "textObservation_textObservation", "visionObservation_visionObservation",
                              "array_any", "string_any", "number_string", "number_any", "data_any",
                              "image_any", "textObservation_any", "visionObservation_any"})
            m.insert(QString::fromLatin1(k), true);
        return m;
    }();
    return map;
}

QString ConvertableMeta::key(DataType from, DataType to) {
    // Joins the two type names with an underscore, which is the form of every key in
    // convertableMap.
    return toString(from) + QLatin1Char('_') + toString(to);
}

bool TypeAnnotion::isConvertible(const QList<TypeAnnotion>& from, const QList<TypeAnnotion>& to) {
    // Counts are compared first, so lists of different lengths fail before any type is looked at.
    if (from.size() != to.size())
        throw ConversionException(ConversionError::incompatibleArgumentCount);
    const auto& table = ConvertableMeta::convertableMap();
    for (qsizetype i = 0; i < from.size(); ++i) {
        const TypeAnnotion& s = from[i];
        const TypeAnnotion& t = to[i];
        if (table.value(ConvertableMeta::key(s.dataType, t.dataType), false))
            continue;
        // array to array is not in the table. It passes when the element lists pass the same
        // check, and a nested mismatch throws out of the recursive call.
        if (s.dataType == DataType::array && t.dataType == DataType::array) {
            isConvertible(s.typeParameters, t.typeParameters);
            continue;
        }
        throw ConversionException(ConversionError::incompatibleArgumentType);
    }
    return true;
}

TypeAnnotion TypeAnnotion::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    // Default construction draws a fresh id, which the required id from the JSON then replaces.
    TypeAnnotion t;
    t.id = json::string(json::required(o, QStringLiteral("id"), path), json::join(path, QStringLiteral("id")));
    t.type = enumFromJson<ASTType>(json::required(o, QStringLiteral("type"), path), json::join(path, QStringLiteral("type")));
    t.dataType = enumFromJson<DataType>(json::required(o, QStringLiteral("dataType"), path),
                                        json::join(path, QStringLiteral("dataType")));
    const QString paramsPath = json::join(path, QStringLiteral("typeParameters"));
    // typeParameters must be present even when empty; each element is parsed recursively with its
    // index added to the path.
    const QJsonArray params = json::array(json::required(o, QStringLiteral("typeParameters"), path), paramsPath);
    t.typeParameters.reserve(params.size());
    for (qsizetype i = 0; i < params.size(); ++i)
        t.typeParameters << fromJson(params.at(i), json::index(paramsPath, i));
    return t;
}

QJsonValue TypeAnnotion::toJson() const {
    QJsonArray params;
    for (const TypeAnnotion& p : typeParameters)
        params.append(p.toJson());
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("type"), enumToJson(type)},
                       {QStringLiteral("dataType"), enumToJson(dataType)},
                       {QStringLiteral("typeParameters"), params}};
}

} // namespace quillmarsh
