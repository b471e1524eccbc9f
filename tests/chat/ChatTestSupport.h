#pragma once

#include "chat/ChatModel.h"
#include "support/GtestWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QPointer>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <functional>

namespace quillmarsh::test {

// A chat service on 127.0.0.1 that records every frame it receives and answers
// through a script. Pings are answered with a pong unless answerPings is false.
class ChatPeer : public QObject {
public:
    // Called for every non-ping frame; the socket is the sender.
    using Script = std::function<void(QWebSocket& socket, const QJsonObject& frame)>;

    ChatPeer() : server(QStringLiteral("chat-peer"), QWebSocketServer::NonSecureMode) {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = server.nextPendingConnection()) {
                socket->setParent(this);
                sockets << socket;
                requests << socket->request();
                QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
                    const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
                    frames << frame;
                    if (frame.value("ping").toBool()) {
                        ++pings;
                        if (answerPings)
                            socket->sendTextMessage(R"({"pong":true})");
                    } else if (script) {
                        script(*socket, frame);
                    }
                });
            }
        });
    }

    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/websocket").arg(server.serverPort()); }
    QList<QJsonObject> prompts() const {
        QList<QJsonObject> out;
        for (const QJsonObject& f : frames)
            if (!f.contains("ping"))
                out << f;
        return out;
    }
    QWebSocket* lastSocket() const { return sockets.isEmpty() ? nullptr : sockets.last().data(); }
    // Sends a text frame to the newest client.
    void send(const QString& text) { lastSocket()->sendTextMessage(text); }

    QWebSocketServer server;
    QList<QPointer<QWebSocket>> sockets;
    QList<QNetworkRequest> requests;
    QList<QJsonObject> frames;
    int pings = 0;
    bool answerPings = true;
    Script script;
};

// Points the chat client at the peer while alive.
class ChatEndpointOverride {
public:
    explicit ChatEndpointOverride(const QString& url) : m_previous(qgetenv("QUILLMARSH_CHAT_URL")) {
        qputenv("QUILLMARSH_CHAT_URL", url.toUtf8());
    }
    ~ChatEndpointOverride() { qputenv("QUILLMARSH_CHAT_URL", m_previous); }

private:
    QByteArray m_previous;
};

// Short intervals so the loops turn quickly; no test asserts on durations.
inline ChatModel::Timing quickTiming() {
    using namespace std::chrono_literals;
    ChatModel::Timing t;
    t.pingInterval = 50ms;
    t.pongLimit = 2000ms;
    t.saveInterval = 50ms;
    t.replyDelay = 20ms;
    return t;
}

// The user's message as the sender bar makes it.
inline ChatMessage userMessage(const QString& text, const QString& id = newChatId()) {
    return {MessageUser::you(), id, QString(), QString(), QDateTime::currentDateTimeUtc(), ChatMessageType::markdown(text)};
}

inline ChatMessage assistantMessage(const QString& text, const QString& id, const QString& conversation) {
    return {MessageUser::assistant(), id, "P-" + id, conversation, QDateTime::currentDateTimeUtc(),
            ChatMessageType::markdown(text)};
}

} // namespace quillmarsh::test
