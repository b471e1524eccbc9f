/*
 * Decodes and encodes transcript messages, their authors and their content as JSON through the
 * json:: helpers. Each decoder carries a path naming where in the document a failure lies.
 * Comparisons of content and of messages treat texts as canonically equivalent Unicode, so two
 * spellings of the same text count as one. ChatMessageType also round-trips through compact JSON
 * bytes with toData and fromData.
 */
#include "chat/ChatMessage.h"

#include "core/JsonCoding.h"

#include <QJsonObject>

namespace quillmarsh {

bool canonicallyEqual(const QString& a, const QString& b) {
    // The plain comparison is tried first, so identical texts are never normalized; otherwise both
    // sides go to NFC, so "é" as one code point equals "e" followed by a combining acute accent.
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

MessageUser MessageUser::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    return {json::stringMember(o, QStringLiteral("senderId"), path),
            json::stringMember(o, QStringLiteral("displayName"), path)};
}

QJsonValue MessageUser::toJson() const {
    return QJsonObject{{QStringLiteral("senderId"), senderId}, {QStringLiteral("displayName"), displayName}};
}

QString ChatMessageType::caseName() const {
    return m_case == Case::markdown ? QStringLiteral("markdown") : QStringLiteral("text");
}

bool ChatMessageType::operator==(const ChatMessageType& other) const {
    return m_case == other.m_case && canonicallyEqual(m_value, other.m_value);
}

ChatMessageType ChatMessageType::fromJson(const QJsonValue& v, const QString& path) {
    // singleCase settles which of the two case keys the object carries; the carried object must
    // then hold its text under "_0", so {"markdown":{"_0":"**hi**"}} decodes to
    // markdown("**hi**").
    const QString name = json::singleCase(v, {QStringLiteral("text"), QStringLiteral("markdown")},
                                          QStringLiteral("ChatMessageType"), path);
    const QString casePath = json::join(path, name);
    const QJsonObject carried = json::object(v.toObject().value(name), casePath);
    const QString value = json::stringMember(carried, QStringLiteral("_0"), casePath);
    // Only the name "markdown" selects the markdown case; the other accepted name gives text.
    return name == QLatin1String("markdown") ? markdown(value) : text(value);
}

QJsonValue ChatMessageType::toJson() const {
    // One key, the case name, wrapping {"_0": value}: the same shape fromJson reads back.
    return QJsonObject{{caseName(), QJsonObject{{QStringLiteral("_0"), m_value}}}};
}

QByteArray ChatMessageType::toData() const { return json::toCompactJson(toJson()); }

ChatMessageType ChatMessageType::fromData(const QByteArray& data) { return fromJson(json::parse(data)); }

bool ChatMessage::operator==(const ChatMessage& other) const {
    return canonicallyEqual(messageId, other.messageId) && type == other.type;
}

ChatMessage ChatMessage::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    ChatMessage m;
    // The sender and type members are required; their nested errors get paths such as
    // "<path>.sender".
    m.sender = MessageUser::fromJson(json::required(o, QStringLiteral("sender"), path), json::join(path, QStringLiteral("sender")));
    m.messageId = json::stringMember(o, QStringLiteral("messageId"), path);
    m.parentMessageId = json::stringMember(o, QStringLiteral("parentMessageId"), path);
    m.conversationId = json::stringMember(o, QStringLiteral("conversationId"), path);
    const QString datePath = json::join(path, QStringLiteral("sentDate"));
    m.sentDate = QDateTime::fromString(json::stringMember(o, QStringLiteral("sentDate"), path), Qt::ISODateWithMs);
    // An unparsable date yields an invalid QDateTime, which becomes a DecodingError at the
    // sentDate path rather than a message with no date.
    if (!m.sentDate.isValid())
        throw DecodingError(datePath, QStringLiteral("Date string does not match format expected by formatter."));
    m.type = ChatMessageType::fromJson(json::required(o, QStringLiteral("type"), path), json::join(path, QStringLiteral("type")));
    return m;
}

QJsonValue ChatMessage::toJson() const {
    // The date is converted to UTC before formatting, so 10:00 at +02:00 is written as 08:00 with
    // a "Z" suffix, which Qt::ISODateWithMs parses back in fromJson.
    return QJsonObject{{QStringLiteral("sender"), sender.toJson()},
                       {QStringLiteral("messageId"), messageId},
                       {QStringLiteral("parentMessageId"), parentMessageId},
                       {QStringLiteral("conversationId"), conversationId},
                       {QStringLiteral("sentDate"), sentDate.toUTC().toString(Qt::ISODateWithMs)},
                       {QStringLiteral("type"), type.toJson()}};
}

} // namespace quillmarsh
