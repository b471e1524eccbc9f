#pragma once

#include "service/ChatHistory.h"
#include "service/StoreServer.h"

#include "service/AssistantClient.h"
#include "service/HeldBytes.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <deque>
#include <list>
#include <memory>

namespace quillmarsh {

// Where the store relays chat prompts: an HTTP chat-completions endpoint.
struct ChatRelayOptions {
    QUrl assistantUrl; // empty: every prompt is answered "no assistant is configured on this store"
    QString assistantModel;
    int concurrency = 2;
    int timeoutMs = 120000;
    ChatHistory::Limits history;
    // Bytes of all prompts waiting for a free slot. Past it a prompt is refused,
    // unless its client key asks for no more than an equal part of it while
    // another holds more than that: then that one gives way.
    qint64 waitingBytes = 32 * 1024 * 1024;
    // Of those, what one client key may have waiting, and so may one signed-in
    // account (each prompt counts for both); 0: a quarter.
    qint64 waitingBytesPerClient = 0;

    qint64 clientShare() const { return waitingBytesPerClient > 0 ? waitingBytesPerClient : waitingBytes / 4; }
};

// The store's chat host, "/websocket": pong to ping, prompts relayed to the
// assistant with at most `concurrency` in flight, a ticket frame for a prompt
// that has to wait, the reply (or an error frame) back to its socket. The
// upgrade request is authorized like a REST request. Its state lives on one
// strand of the transport's threads: a frame is relayed on the thread that
// read it whenever the strand is free, with no hand-over to another thread.
class ChatRelay : public QObject {
    Q_OBJECT
public:
    static StoreServer::Extension extension(const ChatRelayOptions& options);

    ChatRelay(StoreServer& server, ChatRelayOptions options);
    ~ChatRelay() override;

    static QString notConfiguredMessage() { return QStringLiteral("no assistant is configured on this store"); }
    static QString tooManyWaitingMessage() { return QStringLiteral("too many prompts are waiting; try again later"); }
    static QString historyFailedMessage() { return QStringLiteral("the conversation could not be kept; try again later"); }
    static QString noLongerKeptMessage() { return QStringLiteral("the answer to this prompt is no longer kept"); }
    static QString nulPromptMessage() { return QStringLiteral("the prompt holds a NUL character, which the store cannot keep"); }
    // Prompts one socket, and one account (an anonymous caller: its address), may have waiting.
    static constexpr int maximumWaitingPerSocket = 8;
    static constexpr int maximumWaitingPerAccount = 16;
    // The endpoint for the option's value: a bare server address gets the
    // usual "/v1/chat/completions" path.
    static QUrl completionsUrl(const QUrl& assistantUrl);

private:
    struct Client;
    struct Job;
    struct Sent;
    class Listener;
    struct Strand;

    // Runs `work` on the relay's strand: at once when it is free and the
    // caller is on a transport thread, later otherwise; in order.
    void serially(std::function<void()> work);
    // Runs `work` on the relay's strand, always later.
    void later(std::function<void()> work);

    void opened(const std::shared_ptr<Client>& client, const QByteArray& authorization);
    void authorized(const std::shared_ptr<Client>& client, const QString& account);
    void disconnected(const std::shared_ptr<Client>& client);
    void send(const Client& client, const QString& text);
    // Sends a reply; `written` learns, on the strand, whether it went out whole.
    void deliver(const Client& client, const QString& text, std::function<void(bool)> written);
    // Keeps what the client sent under `ticket`, to know its re-send.
    void remember(Client& client, qint64 ticket, const std::shared_ptr<Sent>& sent);
    // Sends the kept reply again; `handled` once it is sent: until then the
    // frame counts to its socket, which reads a few such frames at most.
    void answerAgain(const std::shared_ptr<Client>& client, const Sent& sent, std::function<void()> handled);
    // Runs `work` on a write thread after the work asked for before under
    // `key` (a conversation), then `then` on the strand with the failure (empty: none).
    void withHistory(const QString& key, std::function<void(ChatHistory&)> work,
                     std::function<void(const QString&)> then);
    void runHistory(const QString& key);
    void enqueue(Client& client, Job job);
    void releasePlace(const Job& job);
    // Counts (by +1) or uncounts (by -1) what a waiting job holds.
    void countHeld(const Job& job, int sign);
    bool makeRoomFor(const Job& job);
    bool dropMostIdle(const QString& clientHolder);
    void receive(const std::shared_ptr<Client>& client, QByteArray text, std::function<void()> handled);
    // Answers a frame; `handled` once the socket may read on.
    void answer(const std::shared_ptr<Client>& client, const QByteArray& text, std::function<void()> handled);
    // Frames that came before the authorization are dropped, and counted no more.
    void dropEarly(Client& client);
    void prompt(const std::shared_ptr<Client>& client, const class QJsonObject& frame, std::function<void()> handled);
    void pump();
    void start(Job job);
    void ask(const Job& job, const QList<ChatHistory::Turn>& turns);
    // Sends the reply, or `error` when there is none.
    void finish(const Job& job, const std::optional<QString>& reply, const QString& error);
    void forget(const Job& job);
    void delivered(const Job& job, bool written, const QString& answerId);
    void sendTicket(Client& client, qint64 ticket);

    StoreServer& m_server;
    ChatRelayOptions m_options;
    std::unique_ptr<Strand> m_strand;
    std::unique_ptr<AssistantClient> m_assistant;
    QList<std::shared_ptr<Client>> m_clients;
    std::list<Job> m_queue;
    QHash<QString, int> m_waitingPerAccount;
    // Bytes waiting per client key (in all: the queue's), the largest holder
    // giving way to newcomers, and per signed-in account.
    HeldBytes<QString, qint64> m_bytesPerClient;
    HeldBytes<QString, qint64> m_bytesPerAccount;
    // The prompts waiting per client key, in the order they came.
    QHash<QString, QList<std::pair<qint64, std::list<Job>::iterator>>> m_jobsPerClient;
    // Numbers the sockets (as they open, on any transport thread): a signed-out
    // caller's assistant connections are its socket's own.
    std::atomic<quint64> m_socketCounter{0};
    int m_inFlight = 0;
    qint64 m_ticketCounter = 0;
    qint64 m_currentTicket = 0;
    ChatHistory m_history;
    QHash<QString, std::deque<std::pair<std::function<void(ChatHistory&)>, std::function<void(const QString&)>>>>
        m_historyWork;
    quint64 m_newConversations = 0;
};

} // namespace quillmarsh
