#pragma once

#include "core/JsonCoding.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>
#include <variant>

namespace quillmarsh {

// The `error` member of every reply: a required text `message`.
struct QuillMarshErrorPayload {
    QString message;

    static QuillMarshErrorPayload fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

// The reply code that means the server rejected the session token.
inline constexpr qint64 kSessionRejectedCode = 4010001;

// Parses a reply body as JSON (any top-level value); DecodingError dataCorrupted when it is not JSON.
QJsonValue parseReplyJson(const QByteArray& body);

// Reading a list member: every element with D::fromJson.
template <typename D>
struct JsonList {
    static QList<D> fromJson(const QJsonValue& v, const QString& path) {
        const QJsonArray array = json::array(v, path);
        QList<D> list;
        list.reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i)
            list.append(D::fromJson(array.at(i), json::index(path, i)));
        return list;
    }
};

template <typename D>
struct JsonReader {
    static D read(const QJsonValue& v, const QString& path) { return D::fromJson(v, path); }
};
template <typename D>
struct JsonReader<QList<D>> {
    static QList<D> read(const QJsonValue& v, const QString& path) { return JsonList<D>::fromJson(v, path); }
};

// The reply envelope every service answers with: a required integer `code`,
// an optional `error` and an optional endpoint-specific `data`. With
// D = std::monostate the record has no `data` member at all (sign-up).
template <typename D>
struct QuillMarshHttpResponsePayload {
    qint64 code = 0;
    std::optional<QuillMarshErrorPayload> error;
    std::optional<D> data;
    // A store's search that ran out of its budget: `data` holds the newest
    // matches among the entries it read, not all of them.
    bool searchCut = false;

    static QuillMarshHttpResponsePayload fromJson(const QJsonValue& v, const QString& path = QString()) {
        const QJsonObject o = json::object(v, path);
        QuillMarshHttpResponsePayload reply;
        reply.code = json::integer(json::required(o, "code", path), json::join(path, "code"));
        if (const auto e = json::optional(o, "error"))
            reply.error = QuillMarshErrorPayload::fromJson(*e, json::join(path, "error"));
        if constexpr (!std::is_same_v<D, std::monostate>) {
            if (const auto d = json::optional(o, "data"))
                reply.data = JsonReader<D>::read(*d, json::join(path, "data"));
        }
        if (const auto cut = json::optional(o, "searchCut"))
            reply.searchCut = json::boolean(*cut, json::join(path, "searchCut"));
        return reply;
    }

    // The whole body: one JSON object; anything else is a DecodingError.
    static QuillMarshHttpResponsePayload fromData(const QByteArray& body) { return fromJson(parseReplyJson(body)); }

    // error.message, or "unknown" when the reply carries no error.
    QString errorMessage() const { return error ? error->message : QStringLiteral("unknown"); }
};

namespace json {
// Reads the named members of `o` as required texts, in order, into `fields`.
void requiredStrings(const QJsonObject& o, const QString& path,
                     std::initializer_list<std::pair<const char*, QString*>> fields);
} // namespace json

// The JSON bytes of a request body (compact).
QByteArray compactJson(const QJsonValue& value);

} // namespace quillmarsh
