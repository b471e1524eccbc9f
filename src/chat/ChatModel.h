#pragma once

#include "chat/ChatFrames.h"
#include "chat/ChatMessage.h"
#include "core/EvaluationError.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkRequest;

namespace quillmarsh {

class ChatHistoryStore;

// The chat client's intervals; tests shorten them.
struct ChatTiming {
    std::chrono::milliseconds pingInterval{2000};
    std::chrono::milliseconds pongLimit{6000};
    std::chrono::milliseconds saveInterval{6000};
    std::chrono::milliseconds replyDelay{500};
    std::chrono::milliseconds upgradeLimit{60000};
};

// The process-wide client of the assistant chat: one WebSocket to the chat
// service, bound to the snippet whose chat screen is open. It sends prompts,
// keeps the connection alive with pings, routes every frame that arrives and
// keeps the snippet's transcript (with its history in the snippet's database).
// Lives on the GUI thread; the database work runs on a thread of its own.
class ChatModel : public QObject {
    Q_OBJECT
public:
    using MessageReq = quillmarsh::MessageReq;
    using MessageResp = quillmarsh::MessageResp;
    using MessageRespPayload = quillmarsh::MessageRespPayload;
    using MessageRespTicketPayload = quillmarsh::MessageRespTicketPayload;
    using MessageUser = quillmarsh::MessageUser;
    using ChatMessageType = quillmarsh::ChatMessageType;
    using ChatMessage = quillmarsh::ChatMessage;

    // Replies and receive failures; never both absent.
    using OnMessage =
        std::function<void(const std::optional<EvaluationError>& error, const std::optional<MessageRespPayload>& payload)>;
    using Completion = std::function<void(const std::optional<EvaluationError>& error)>;
    // Sets the upgrade request's "Authorization", then calls done (with an error when it cannot).
    using Authorizer = std::function<void(QNetworkRequest& request, Completion done)>;

    using Timing = ChatTiming;

    static ChatModel& shared();
    explicit ChatModel(Timing timing = Timing(), QObject* parent = nullptr);
    ~ChatModel() override;

    // The chat service's address from the setting QUILLMARSH_CHAT_URL: wss by
    // default, ws only for this machine, the path "/websocket" when none is given.
    // Throws unknownError naming the address when it cannot be used.
    static QUrl endpointURL(const QString& setting);
    static QString endpointSetting();
    // The default builds the header like the other online requests.
    static void setAuthorizer(Authorizer authorizer);

    // --- state (GUI thread) ---
    const std::optional<QString>& nameSpace() const { return m_namespace; }
    // A namespace other than the conversation's ends that snippet's chat: its
    // transcript is saved, its connection dropped and the transcript emptied.
    void setNamespace(const std::optional<QString>& nameSpace);
    // The snippet whose conversation, transcript and connection the client holds:
    // the last namespace set (disconnect() keeps it, so late replies stay its own).
    const std::optional<QString>& conversationNamespace() const { return m_conversationNamespace; }
    bool holdsConversationOf(const QString& nameSpace) const { return m_conversationNamespace == nameSpace; }
    void setOnMessage(OnMessage onMessage) { m_onMessage = std::move(onMessage); }
    const std::optional<QString>& parentMessageId() const { return m_parentMessageId; }
    const std::optional<QString>& conversationId() const { return m_conversationId; }
    const QList<ChatMessage>& messages() const { return m_messages; }
    void setMessages(const QList<ChatMessage>& messages);
    const QString& inputContent() const { return m_inputContent; }
    void setInputContent(const QString& text);
    const std::optional<QString>& copiedContent() const { return m_copiedContent; }
    bool isConnected() const { return m_isConnected; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<MessageRespTicketPayload>& ticket() const { return m_ticket; }
    QWebSocket* webSocketTask() const { return m_socket; }
    const Timing& timing() const { return m_timing; }

    // --- operations ---
    // Opens the connection, starts the ping loop and opens the history; done
    // is called once the history is open and the socket has opened or failed
    // to open (that failure is done's error, not a report to onMessage).
    void connect(Completion done = {});
    // Sends a prompt frame; a frame sent while the socket opens goes out once it
    // is open. Without a socket nothing is sent and done gets the error.
    void send(const QString& message, Completion done = {});
    // One keep-alive step: tears down after the pong limit, else pings (and
    // re-sends the last prompt while a ticket is held).
    std::optional<EvaluationError> ping();
    void periodicallyPing();
    void periodicallySaveMessageToDb();
    // Saves the transcript once more, then drops the socket and the namespace.
    void disconnect();

    // Runs fn on the history thread after all work queued before it (tests).
    void waitForHistory();

signals:
    void messagesChanged();
    void inputContentChanged(const QString& text);
    void isConnectedChanged(bool connected);
    void isLoadingChanged(bool loading);
    void ticketChanged();
    // A pass of the save loop (or a final save) has ended.
    void savePassFinished(int written);
    // The history of the namespace has been loaded into messages.
    void historyLoaded();
    // The client now holds another snippet's conversation.
    void conversationChanged();

private:
    struct Worker;
    struct PendingConnect;
    void setIsConnected(bool connected);
    void setIsLoading(bool loading);
    void setTicket(const std::optional<MessageRespTicketPayload>& ticket);
    void openSocket(const QNetworkRequest& request, quint64 session, Completion done);
    void openDatabase(quint64 session, std::shared_ptr<PendingConnect> pending);
    void finalSave();
    void savePass(quint64 session);
    std::optional<EvaluationError> sendFrame(const MessageReq& frame);
    void receiveText(QWebSocket* socket, const QString& text);
    // A failure of the current socket: connect()'s while it opens, a report after.
    void socketFailure(QWebSocket* socket, const QString& description);
    void receiveFailure(QWebSocket* socket, const QString& description);
    void report(const std::optional<EvaluationError>& error, const std::optional<MessageRespPayload>& payload);
    void dropSocket();
    // The socket is still being opened: loops started by connect() keep going.
    bool socketOpening() const;

    Timing m_timing;
    std::unique_ptr<Worker> m_worker;
    std::shared_ptr<ChatHistoryStore> m_store; // used on the history thread only

    std::optional<QString> m_namespace;
    std::optional<QString> m_transcriptNamespace; // whose transcript m_messages is
    // The snippet whose conversation (ids, prompt, ticket, messages) is held: the last namespace set.
    std::optional<QString> m_conversationNamespace;
    QPointer<QWebSocket> m_socket;
    OnMessage m_onMessage;
    std::optional<QString> m_parentMessageId;
    std::optional<QString> m_conversationId;
    std::chrono::steady_clock::time_point m_lastPongReceived;
    std::optional<QString> m_lastSaveMessageId;
    QList<ChatMessage> m_messages;
    QString m_inputContent;
    std::optional<QString> m_copiedContent;
    bool m_isConnected = false;
    bool m_isLoading = false;
    std::optional<MessageRespTicketPayload> m_ticket;

    // Raised whenever the namespace, the database or the connection changes:
    // loops and answers of an older session end quietly.
    quint64 m_session = 0;
    bool m_receiving = false;       // the receive chain of the current socket goes on
    bool m_failureReported = false; // one failure report per socket
    bool m_socketOpened = false;    // the current socket got past its upgrade
    std::shared_ptr<PendingConnect> m_pendingConnect; // the connect() waiting for the current socket
    QStringList m_pendingFrames;    // sent while the socket was opening
    QTimer m_pingTimer;
    QTimer m_saveTimer;
    QTimer m_upgradeTimer;
};

} // namespace quillmarsh
