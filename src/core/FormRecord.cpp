/*
 * Converts a form and its sections, items, field kinds and options between the record structs and
 * JSON, using the json helpers that throw DecodingError naming the failing member's path. Decoding
 * goes top-down: a form reads its sections, each section its items, each item its InputFieldType,
 * and that type reads options only in the options case. Encoding follows the same shape in
 * reverse. fromData and toData add text parsing and compact output around the tree. A failure
 * anywhere throws out of the whole call, so no half-built record is returned.
 */
#include "core/FormRecord.h"

#include "core/JsonCoding.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quillmarsh {

namespace {

// Treats an absent, null or undefined key as no value. A present value must be a string, or
// DecodingError is thrown at path.key.
std::optional<QString> optionalString(const QJsonObject& o, const QString& key, const QString& path) {
    const auto v = json::optional(o, key);
    if (!v)
        return std::nullopt;
    return json::string(*v, json::join(path, key));
}

// The order must match caseName's spelling list built in InputFieldType::fromJson, because the
// index of a found name is used to pick the case here. A new case needs an entry both here and in
// caseName.
const QList<InputFieldType::Case> allFieldCases = {InputFieldType::Case::text,
                                                       InputFieldType::Case::options,
                                                       InputFieldType::Case::toggle};

} // namespace

// Both "text" and "val" are required strings; neither may be null or missing.
InputFieldOption InputFieldOption::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    return {json::stringMember(o, QStringLiteral("text"), path), json::stringMember(o, QStringLiteral("val"), path)};
}

QJsonValue InputFieldOption::toJson() const {
    return QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("val"), val}};
}

QString InputFieldType::caseName(Case c) {
    switch (c) {
    case Case::text: return QStringLiteral("text");
    case Case::options: return QStringLiteral("options");
    case Case::toggle: return QStringLiteral("toggle");
    }
    // Reached only for a value outside the three enumerators, which is then spelled as the text
    // case.
    return QStringLiteral("text");
}

// A JSON object must hold exactly one known case key, whose value is itself an object; keys that
// are not case names are ignored. For example, {"toggle":{"title":"On"}} gives kind toggle, title
// "On" and no options.
InputFieldType InputFieldType::fromJson(const QJsonValue& v, const QString& path) {
    QStringList names;
    for (Case c : allFieldCases)
        names << caseName(c);
    const QString found = json::singleCase(v, names, QStringLiteral("InputFieldType"), path);
    const QString valuePath = json::join(path, found);
    // singleCase has already checked that this value is an object, so this call only converts it.
    // valuePath is, for example, "type.toggle" when path is "type".
    const QJsonObject values = json::object(v.toObject().value(found), valuePath);
    InputFieldType type;
    type.kind = allFieldCases.at(names.indexOf(found));
    type.title = json::stringMember(values, QStringLiteral("title"), valuePath);
    // An "options" key under the text or toggle case is not read.
    if (type.kind == Case::options)
        type.options = json::records<InputFieldOption>(values, QStringLiteral("options"), valuePath);
    return type;
}

QJsonValue InputFieldType::toJson() const {
    QJsonObject values{{QStringLiteral("title"), title}};
    // Options held by a text or toggle kind are not written, so they are lost on a round trip.
    if (kind == Case::options)
        values.insert(QStringLiteral("options"), json::toArray(options));
    return QJsonObject{{caseName(kind), values}};
}

// All five keys are required whatever the kind, so a toggle item still needs "val" and a text item
// still needs "boolVal". A null boolVal gives valueNotFound, not false.
FormItemRecord FormItemRecord::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    FormItemRecord item;
    item.id = json::stringMember(o, QStringLiteral("id"), path);
    item.key = json::stringMember(o, QStringLiteral("key"), path);
    item.type = InputFieldType::fromJson(json::required(o, QStringLiteral("type"), path),
                                             json::join(path, QStringLiteral("type")));
    item.val = json::stringMember(o, QStringLiteral("val"), path);
    item.boolVal = json::boolean(json::required(o, QStringLiteral("boolVal"), path),
                                 json::join(path, QStringLiteral("boolVal")));
    return item;
}

QJsonValue FormItemRecord::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("key"), key},
                       {QStringLiteral("type"), type.toJson()},
                       {QStringLiteral("val"), val},
                       {QStringLiteral("boolVal"), boolVal}};
}

FormSectionRecord FormSectionRecord::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    FormSectionRecord section;
    section.id = json::stringMember(o, QStringLiteral("id"), path);
    section.key = json::stringMember(o, QStringLiteral("key"), path);
    // Absent and null both decode to nullopt. toJson then omits the key, so a null header comes
    // back absent.
    section.header = optionalString(o, QStringLiteral("header"), path);
    section.footer = optionalString(o, QStringLiteral("footer"), path);
    section.items = json::records<FormItemRecord>(o, QStringLiteral("items"), path);
    return section;
}

QJsonValue FormSectionRecord::toJson() const {
    QJsonObject o{{QStringLiteral("id"), id}, {QStringLiteral("key"), key}, {QStringLiteral("items"), json::toArray(items)}};
    if (header)
        o.insert(QStringLiteral("header"), *header);
    if (footer)
        o.insert(QStringLiteral("footer"), *footer);
    return o;
}

FormRecord FormRecord::fromJson(const QJsonValue& v, const QString& path) {
    // The top-level value must be an object; anything else throws typeMismatch at the empty root
    // path.
    const QJsonObject o = json::object(v, path);
    FormRecord form;
    form.id = json::stringMember(o, QStringLiteral("id"), path);
    form.key = json::stringMember(o, QStringLiteral("key"), path);
    form.title = json::stringMember(o, QStringLiteral("title"), path);
    form.sections = json::records<FormSectionRecord>(o, QStringLiteral("sections"), path);
    return form;
}

FormRecord FormRecord::fromData(const QByteArray& data) {
    // Invalid JSON text throws DecodingError from json::parse before any member is read.
    return fromJson(json::parse(data));
}

QJsonValue FormRecord::toJson() const {
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("key"), key},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("sections"), json::toArray(sections)}};
}

QByteArray FormRecord::toData() const {
    // Compact UTF-8 output; fromData reads it back into an equal record.
    return json::toCompactJson(toJson());
}

} // namespace quillmarsh
