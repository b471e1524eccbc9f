#include "online/QuillMarshHttpResponsePayload.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace quillmarsh {

QuillMarshErrorPayload QuillMarshErrorPayload::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    return {json::string(json::required(o, "message", path), json::join(path, "message"))};
}

QJsonValue QuillMarshErrorPayload::toJson() const { return QJsonObject{{"message", message}}; }

QJsonValue parseReplyJson(const QByteArray& body) {
    // Wrapped in an array so that a top-level scalar or null parses too and
    // then fails the record's own type check with a useful path.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        throw DecodingError(QString(), QStringLiteral("The given data was not valid JSON."),
                            DecodingError::Kind::dataCorrupted);
    return document.array().at(0);
}

namespace json {
void requiredStrings(const QJsonObject& o, const QString& path,
                     std::initializer_list<std::pair<const char*, QString*>> fields) {
    for (const auto& [key, field] : fields)
        *field = string(required(o, key, path), join(path, key));
}
} // namespace json

QByteArray compactJson(const QJsonValue& value) {
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

} // namespace quillmarsh
