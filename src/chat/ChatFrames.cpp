/*
 * Reads and writes the chat WebSocket frames as JSON objects. The helpers decode an optional
 * member only when json::optional finds it, under a path made by json::join so that an error names
 * the member, such as "payload" then "text"; put writes a member only when it holds a value. Each
 * record type pairs fromJson with toJson, and the two frame types add fromData and toData over
 * compact JSON bytes. Nested records are decoded by their own fromJson, so a failure inside fails
 * the whole frame.
 */
#include "chat/ChatFrames.h"

#include "core/JsonCoding.h"

#include <QJsonObject>
#include <QUuid>

namespace quillmarsh {

namespace {

std::optional<QString> optionalString(const QJsonObject& o, const QString& key, const QString& path) {
    const auto v = json::optional(o, key);
    // A member that is present but has the wrong type throws instead of reading as absent.
    return v ? std::optional(json::string(*v, json::join(path, key))) : std::nullopt;
}

std::optional<bool> optionalBool(const QJsonObject& o, const QString& key, const QString& path) {
    const auto v = json::optional(o, key);
    return v ? std::optional(json::boolean(*v, json::join(path, key))) : std::nullopt;
}

std::optional<qint64> optionalInteger(const QJsonObject& o, const QString& key, const QString& path) {
    const auto v = json::optional(o, key);
    return v ? std::optional(json::integer(*v, json::join(path, key))) : std::nullopt;
}

// A missing required member throws from json::required, with path naming the object.
qint64 integerMember(const QJsonObject& o, const QString& key, const QString& path) {
    return json::integer(json::required(o, key, path), json::join(path, key));
}

template <typename T>
void put(QJsonObject& o, const QString& key, const std::optional<T>& value) {
    // An absent value leaves the key out instead of writing null.
    if (value)
        o.insert(key, QJsonValue(*value));
}

QByteArray compact(const QJsonValue& v) { return json::toCompactJson(v); }

} // namespace

// WithoutBraces gives the bare 8-4-4-4-12 hex form, and toUpper makes its letters upper case.
QString newChatId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

MessageReq MessageReq::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    MessageReq r;
    r.ping = optionalBool(o, QStringLiteral("ping"), path);
    // messageId is the only member a request must have; the others stay nullopt when missing.
    r.messageId = json::stringMember(o, QStringLiteral("messageId"), path);
    r.ticket = optionalInteger(o, QStringLiteral("ticket"), path);
    r.prompt = optionalString(o, QStringLiteral("prompt"), path);
    r.conversationId = optionalString(o, QStringLiteral("conversationId"), path);
    r.parentMessageId = optionalString(o, QStringLiteral("parentMessageId"), path);
    r.close = optionalBool(o, QStringLiteral("close"), path);
    return r;
}

QJsonValue MessageReq::toJson() const {
    QJsonObject o;
    put(o, QStringLiteral("ping"), ping);
    // messageId is written even when empty, so a written request always carries it.
    o.insert(QStringLiteral("messageId"), messageId);
    put(o, QStringLiteral("ticket"), ticket);
    put(o, QStringLiteral("prompt"), prompt);
    put(o, QStringLiteral("conversationId"), conversationId);
    put(o, QStringLiteral("parentMessageId"), parentMessageId);
    put(o, QStringLiteral("close"), close);
    return o;
}

QByteArray MessageReq::toData() const { return compact(toJson()); }

// The path starts empty, so errors name members from the top of the frame.
MessageReq MessageReq::fromData(const QByteArray& data) { return fromJson(json::parse(data)); }

MessageRespPayload MessageRespPayload::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    // All five members are required; a reply missing any of them throws.
    return {json::stringMember(o, QStringLiteral("role"), path),
            json::stringMember(o, QStringLiteral("parentMessageId"), path),
            json::stringMember(o, QStringLiteral("id"), path),
            json::stringMember(o, QStringLiteral("conversationId"), path),
            json::stringMember(o, QStringLiteral("text"), path)};
}

QJsonValue MessageRespPayload::toJson() const {
    return QJsonObject{{QStringLiteral("role"), role},
                       {QStringLiteral("parentMessageId"), parentMessageId},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("conversationId"), conversationId},
                       {QStringLiteral("text"), text}};
}

MessageRespTicketPayload MessageRespTicketPayload::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    // All three queue numbers are required integers.
    return {integerMember(o, QStringLiteral("ticket"), path), integerMember(o, QStringLiteral("currentTicket"), path),
            integerMember(o, QStringLiteral("ticketCounter"), path)};
}

QJsonValue MessageRespTicketPayload::toJson() const {
    return QJsonObject{{QStringLiteral("ticket"), ticket},
                       {QStringLiteral("currentTicket"), currentTicket},
                       {QStringLiteral("ticketCounter"), ticketCounter}};
}

MessageResp MessageResp::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    MessageResp r;
    r.pong = optionalBool(o, QStringLiteral("pong"), path);
    r.error = optionalString(o, QStringLiteral("error"), path);
    r.messageId = optionalString(o, QStringLiteral("messageId"), path);
    // payload and ticket are decoded only when present, under paths extended with their own keys.
    if (const auto p = json::optional(o, QStringLiteral("payload")))
        r.payload = MessageRespPayload::fromJson(*p, json::join(path, QStringLiteral("payload")));
    if (const auto t = json::optional(o, QStringLiteral("ticket")))
        r.ticket = MessageRespTicketPayload::fromJson(*t, json::join(path, QStringLiteral("ticket")));
    return r;
}

QJsonValue MessageResp::toJson() const {
    QJsonObject o;
    put(o, QStringLiteral("pong"), pong);
    put(o, QStringLiteral("error"), error);
    put(o, QStringLiteral("messageId"), messageId);
    // Nested records are written as JSON objects, the same shape fromJson reads.
    if (payload)
        o.insert(QStringLiteral("payload"), payload->toJson());
    if (ticket)
        o.insert(QStringLiteral("ticket"), ticket->toJson());
    return o;
}

// Compact JSON, one frame per text message.
QByteArray MessageResp::toData() const { return compact(toJson()); }

MessageResp MessageResp::fromData(const QByteArray& data) { return fromJson(json::parse(data)); }

} // namespace quillmarsh
