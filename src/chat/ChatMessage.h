#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QMetaType>
#include <QString>

namespace quillmarsh {

// The author of a transcript message.
struct MessageUser {
    QString senderId;
    QString displayName;

    static MessageUser you() { return {QStringLiteral("YOU"), QStringLiteral("You")}; }
    static MessageUser assistant() { return {QStringLiteral("CHAT_GPT"), QStringLiteral("ChatGPT")}; }

    static MessageUser fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

// The content of a transcript message: {"text":{"_0":...}} or {"markdown":{"_0":...}}.
class ChatMessageType {
public:
    enum class Case { text, markdown };

    static ChatMessageType text(QString value) { return {Case::text, std::move(value)}; }
    static ChatMessageType markdown(QString value) { return {Case::markdown, std::move(value)}; }

    Case typeCase() const { return m_case; }
    const QString& value() const { return m_value; }
    QString caseName() const;

    // Equal when the same case carries canonically equivalent texts.
    bool operator==(const ChatMessageType& other) const;

    static ChatMessageType fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    QByteArray toData() const;
    static ChatMessageType fromData(const QByteArray& data);

private:
    ChatMessageType(Case c, QString value) : m_case(c), m_value(std::move(value)) {}
    Case m_case;
    QString m_value;
};

// One line of the transcript, identified by messageId.
struct ChatMessage {
    MessageUser sender;
    QString messageId;
    QString parentMessageId;
    QString conversationId;
    QDateTime sentDate;
    ChatMessageType type = ChatMessageType::markdown(QString());

    const QString& id() const { return messageId; }
    bool isFromUser() const { return sender.senderId == MessageUser::you().senderId; }

    // Only the id and the content count: a new date alone is the same message.
    bool operator==(const ChatMessage& other) const;

    // sentDate in ISO 8601 with milliseconds and a zone (written only by tests and tools).
    static ChatMessage fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

// Texts compare as canonically equivalent (NFC) Unicode.
bool canonicallyEqual(const QString& a, const QString& b);

} // namespace quillmarsh

Q_DECLARE_METATYPE(quillmarsh::ChatMessage)
