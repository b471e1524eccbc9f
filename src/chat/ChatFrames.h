#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace quillmarsh {

// The frames of the chat WebSocket, one JSON object per text message.
// Absent optional members are left out when written; a missing or null member
// reads as absent.

// The frame the client sends: a ping or a prompt.
struct MessageReq {
    std::optional<bool> ping;
    QString messageId;
    std::optional<qint64> ticket;
    std::optional<QString> prompt;
    std::optional<QString> conversationId;
    std::optional<QString> parentMessageId;
    std::optional<bool> close;

    static MessageReq fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    QByteArray toData() const;
    static MessageReq fromData(const QByteArray& data);
};

// An assistant reply.
struct MessageRespPayload {
    QString role;
    QString parentMessageId;
    QString id;
    QString conversationId;
    QString text;

    static MessageRespPayload fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

// The client's place in the service's waiting queue.
struct MessageRespTicketPayload {
    qint64 ticket = 0;
    qint64 currentTicket = 0;
    qint64 ticketCounter = 0;

    static MessageRespTicketPayload fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

// The frame the service sends; any combination of members.
struct MessageResp {
    std::optional<bool> pong;
    std::optional<QString> error;
    std::optional<QString> messageId;
    std::optional<MessageRespPayload> payload;
    std::optional<MessageRespTicketPayload> ticket;

    static MessageResp fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    QByteArray toData() const;
    // Throws DecodingError: the whole frame fails when any record inside does.
    static MessageResp fromData(const QByteArray& data);
};

// A new random UUID in its upper-case 8-4-4-4-12 form.
QString newChatId();

} // namespace quillmarsh
