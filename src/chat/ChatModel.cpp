/*
 * Runs the chat client: an authorizer prepares the request, a WebSocket carries prompts and pings
 * to the chat service, and decoded replies go to the message callback while the transcript is kept
 * in a per-snippet database. The socket and its signals live on this object's thread. Loading and
 * saving history run in order as jobs on one worker thread, which posts results back. A session
 * counter, bumped whenever the namespace changes or the chat disconnects, lets late callbacks and
 * timer loops recognize an earlier binding and stop. connect() completes through PendingConnect
 * only after both the socket outcome and the history load have settled.
 */
#include "chat/ChatModel.h"

#include "chat/ChatAuthorization.h"
#include "chat/ChatHistoryStore.h"
#include "core/CommonUtility.h"
#include "core/JsonCoding.h"
#include "core/Logger.h"
#include "core/Post.h"
#include "core/StandardOutput.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QWebSocket>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace quillmarsh {

namespace {

using Clock = std::chrono::steady_clock;

const Logger& chatLogger() {
    static const Logger instance(QStringLiteral("Chat"));
    return instance;
}

const LogMetadata console{{QStringLiteral("showInConsole"), QStringLiteral("true")}};

// Remote text that ends up in a log record is cut to this length.
constexpr qsizetype remoteTextLimit = 2000;

// QString::left returns shorter texts whole, so only texts over 2000 characters lose their tail.
QString cut(const QString& text) { return text.left(remoteTextLimit); }

std::mutex authorizerMutex;
// Every read and write of this function-local instance holds authorizerMutex; by default it is
// authorizeChatRequest.
ChatModel::Authorizer& authorizer() { // guarded by authorizerMutex
    static ChatModel::Authorizer instance = authorizeChatRequest;
    return instance;
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

// One thread that runs the history work in order.
struct ChatModel::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs; // guarded by mutex
    bool stopping = false;                  // guarded by mutex
    // Declared last so the mutex, condition and queue are constructed before the thread starts
    // using them in loop().
    std::thread thread;

    Worker() : thread([this] { loop(); }) {}
    // Setting stopping does not discard the queue: loop() keeps taking jobs until it is empty, so
    // every job queued before destruction still runs before join returns.
    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    void run(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_all();
    }
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                // The predicate guards against spurious wakeups; the thread sleeps only while
                // nothing is queued and no stop is asked.
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                if (jobs.empty())
                    return; // stopping, and everything queued has run
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // The job runs outside the lock, so run() from another thread, or from the job itself,
            // never blocks on a long save.
            job();
        }
    }
};

ChatModel& ChatModel::shared() {
    // Parented to the application so that its last save runs before the process ends.
    static QPointer<ChatModel> instance;
    // QPointer turns null once the application deletes the instance, so a later call builds a
    // fresh one.
    if (!instance)
        instance = new ChatModel(Timing(), QCoreApplication::instance());
    return *instance;
}

ChatModel::ChatModel(Timing timing, QObject* parent)
    : QObject(parent),
      m_timing(timing),
      m_worker(std::make_unique<Worker>()),
      m_store(std::make_shared<ChatHistoryStore>()),
      m_lastPongReceived(Clock::now() + std::chrono::hours(24 * 365 * 100)) {
    m_pingTimer.setInterval(m_timing.pingInterval);
    m_saveTimer.setInterval(m_timing.saveInterval);
    m_upgradeTimer.setSingleShot(true);
    // The single-shot upgrade timer bounds how long the WebSocket handshake may take after open().
    m_upgradeTimer.setInterval(m_timing.upgradeLimit);
    QObject::connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        if (!m_isConnected) {
            // A socket still opening keeps its loop: a slow open must not leave
            // the connection without keep-alive (or a waiting prompt unrepeated).
            if (!socketOpening())
                m_pingTimer.stop();
            return;
        }
        // A failed ping is only logged; the loop continues and the pong limit decides when to give
        // up.
        if (const auto error = ping())
            chatLogger().error(QStringLiteral("ping error: ") + cut(error->fullDescription()), console);
    });
    QObject::connect(&m_upgradeTimer, &QTimer::timeout, this, [this] {
        // Still unopened when upgradeLimit runs out: socketFailure settles connect() with this
        // reason, and receiving stops before abort so nothing the abort triggers is shown.
        if (QWebSocket* socket = m_socket; socket && !m_isConnected) {
            socketFailure(socket, QStringLiteral("the chat service did not answer the connection request"));
            m_receiving = false;
            socket->abort();
        }
    });
}

ChatModel::~ChatModel() {
    // finalSave only queues the write; the worker runs it before the reset below joins the thread.
    finalSave();
    dropSocket();
    m_worker.reset(); // runs what is queued, then ends the thread
}

QString ChatModel::endpointSetting() {
    const QString value = qEnvironmentVariable("QUILLMARSH_CHAT_URL").trimmed();
    // An unset or blank variable falls back to the local service address.
    return value.isEmpty() ? QStringLiteral("ws://127.0.0.1:8787/websocket") : value;
}

QUrl ChatModel::endpointURL(const QString& setting) {
    const auto invalid = [&](const QString& why) {
        return EvaluationError::unknownError(QStringLiteral("chat address %1 %2").arg(cut(setting), why));
    };
    const QString text = setting.trimmed();
    // StrictMode rejects malformed input instead of repairing it, so a typo fails here with the
    // setting in the message.
    QUrl url(text.contains(QLatin1String("://")) ? text : QStringLiteral("wss://") + text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        throw invalid(QStringLiteral("is not a valid address"));
    const QString scheme = url.scheme().toLower();
    const bool loopback = isLoopbackHost(url.host());
    if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        url.setScheme(QStringLiteral("ws"));
    else if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        url.setScheme(loopback && !text.contains(QLatin1String("://")) ? QStringLiteral("ws") : QStringLiteral("wss"));
    else
        throw invalid(QStringLiteral("is not a WebSocket address"));
    // Unencrypted only on this machine.
    if (url.scheme() == QLatin1String("ws") && !loopback)
        throw invalid(QStringLiteral("must use wss (ws is accepted only for this machine)"));
    if (url.path().isEmpty() || url.path() == QLatin1String("/"))
        url.setPath(QStringLiteral("/websocket"));
    // Any query and fragment in the setting are dropped from the address that is opened.
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

void ChatModel::setAuthorizer(Authorizer value) {
    std::lock_guard lock(authorizerMutex);
    // Passing an empty function restores the default authorizer.
    authorizer() = value ? std::move(value) : Authorizer(authorizeChatRequest);
}

// ---- state ----

void ChatModel::setNamespace(const std::optional<QString>& nameSpace) {
    if (nameSpace == m_namespace)
        return;
    // Only a switch between two known snippets ends the chat; going to nullopt (the screen
    // leaving) keeps the conversation for a return to the same snippet.
    const bool otherSnippet = nameSpace && m_conversationNamespace && *nameSpace != *m_conversationNamespace;
    if (otherSnippet) {
        // Another snippet: the last one's chat ends here, saved, and its
        // connection with it, so that nothing still on its way (a reply, a
        // waiting prompt) is shown, stored or sent under this one. Its own
        // history sets the conversation state again.
        finalSave();
        dropSocket();
        m_transcriptNamespace.reset();
        m_parentMessageId.reset();
        m_conversationId.reset();
        m_copiedContent.reset();
        if (m_ticket)
            setTicket(std::nullopt);
        if (m_isLoading)
            setIsLoading(false);
    }
    // True also for the first binding, when no conversation namespace exists yet.
    const bool changed = nameSpace && nameSpace != m_conversationNamespace;
    if (nameSpace)
        m_conversationNamespace = nameSpace;
    m_namespace = nameSpace;
    // Bumped on every change, including to nullopt, so pending connect callbacks and the save loop
    // of the earlier binding stop acting.
    ++m_session;
    if (otherSnippet)
        setMessages({});
    if (changed)
        emit conversationChanged();
}

void ChatModel::setMessages(const QList<ChatMessage>& messages) {
    // ChatMessage equality counts only id and content, so a list whose messages differ only in
    // dates is treated as unchanged and not stored.
    if (messages.size() == m_messages.size() && messages == m_messages)
        return;
    m_messages = messages;
    emit messagesChanged();
}

void ChatModel::setInputContent(const QString& text) {
    if (text == m_inputContent)
        return;
    m_inputContent = text;
    emit inputContentChanged(text);
}

void ChatModel::setIsConnected(bool connected) {
    if (connected == m_isConnected)
        return;
    m_isConnected = connected;
    emit isConnectedChanged(connected);
}

void ChatModel::setIsLoading(bool loading) {
    if (loading == m_isLoading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged(loading);
}

void ChatModel::setTicket(const std::optional<MessageRespTicketPayload>& ticket) {
    // Emits even when the ticket is unchanged.
    m_ticket = ticket;
    emit ticketChanged();
}

// ---- connection ----

void ChatModel::connect(Completion done) {
    if (!done)
        done = [](const std::optional<EvaluationError>&) {};
    if (m_isConnected) {
        chatLogger().info(QStringLiteral("already connected"));
        done(std::nullopt);
        return;
    }
    // Clears a loading flag left over from an earlier connection.
    setIsLoading(false);
    QUrl url;
    try {
        url = endpointURL(endpointSetting());
    } catch (const EvaluationError& e) {
        done(e);
        return;
    }
    // Shared because the authorizer's callback may run later and must still find the request it
    // filled in.
    auto request = std::make_shared<QNetworkRequest>(url);
    request->setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    request->setTransferTimeout(int(m_timing.upgradeLimit.count()));
    const quint64 session = m_session;
    Authorizer authorize;
    {
        std::lock_guard lock(authorizerMutex);
        // Copied under the lock and called outside it, so a slow authorizer, or one that calls
        // setAuthorizer, does not hold the mutex.
        authorize = authorizer();
    }
    QPointer<ChatModel> self(this);
    authorize(*request, [self, request, session, done](const std::optional<EvaluationError>& error) {
        // If the model has been deleted meanwhile, done is not called.
        if (!self)
            return;
        if (error)
            return done(error);
        // The screen went away (or another connect ran) while the header was made.
        if (self->m_session != session)
            return done(std::nullopt);
        self->openSocket(*request, session, done);
    });
}

// connect() ends when the history is open and the socket has opened or failed;
// a socket that cannot be opened is connect()'s failure, not a lost connection.
struct ChatModel::PendingConnect {
    Completion done;
    bool socketSettled = false;
    bool historySettled = false;
    std::optional<EvaluationError> socketError;
    std::optional<EvaluationError> historyError;

    void settleSocket(std::optional<EvaluationError> error) { settle(socketSettled, socketError, std::move(error)); }
    void settleHistory(std::optional<EvaluationError> error) { settle(historySettled, historyError, std::move(error)); }
    // Each side settles once; a second report for it is ignored. done is taken out before the
    // call, so a re-entrant settle cannot run it twice.
    void settle(bool& settled, std::optional<EvaluationError>& slot, std::optional<EvaluationError> error) {
        if (settled)
            return;
        settled = true;
        slot = std::move(error);
        if (!socketSettled || !historySettled || !done)
            return;
        const Completion call = std::exchange(done, {});
        // A history error wins: when both fail, connect() reports the history error; when only the
        // socket fails, its error.
        call(historyError ? historyError : socketError);
    }
};

void ChatModel::openSocket(const QNetworkRequest& request, quint64 session, Completion done) {
    // A socket still opening from an earlier attempt is given up.
    if (m_socket && !m_isConnected)
        dropSocket();
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    m_socket = socket;
    // Flags and queued frames are per socket and start fresh with each one.
    m_receiving = true;
    m_failureReported = false;
    m_socketOpened = false;
    m_pendingFrames.clear();
    auto pending = std::make_shared<PendingConnect>();
    pending->done = std::move(done);
    // m_pendingConnect is the socket side's handle; the same object also goes to the history job,
    // so it lives until both sides settle.
    m_pendingConnect = pending;
    const QString address = request.url().toString();
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] {
        // Signals of a socket already replaced may still arrive and are ignored.
        if (socket != m_socket)
            return;
        m_socketOpened = true;
        if (const auto pendingConnect = std::exchange(m_pendingConnect, {}))
            pendingConnect->settleSocket(std::nullopt);
        m_upgradeTimer.stop();
        // The pong limit counts from the open, however long the upgrade took.
        m_lastPongReceived = Clock::now();
        setIsConnected(true);
        // Prompts queued by sendFrame while the socket was opening go out now, in order; each one
        // sent turns loading on.
        const QStringList pending = std::exchange(m_pendingFrames, {});
        for (const QString& frame : pending)
            if (socket->sendTextMessage(frame) > 0)
                setIsLoading(true);
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        // When no socket is current (it was dropped), an old socket's end still clears the
        // connected flag.
        if (socket != m_socket && m_socket)
            return; // an older connection ended
        setIsConnected(false);
        if (socket != m_socket)
            return;
        // The socket announces its end before the error that caused it (a refused
        // connection, a reset): that error, when one follows, names the reason.
        QPointer<QWebSocket> guard(socket);
        // Deferred one event-loop turn so that an error signal following the close reports first;
        // receiveFailure and the single pending connect then suppress this second report.
        QTimer::singleShot(0, this, [this, guard] {
            if (!guard || guard != m_socket)
                return;
            const QString reason = guard->closeReason();
            socketFailure(guard, reason.isEmpty() ? QStringLiteral("the chat service closed the connection")
                                                  : QStringLiteral("the chat service closed the connection: ") + reason);
        });
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket, address](QAbstractSocket::SocketError error) {
                         // A closed connection is reported when it has ended, with the service's reason.
                         if (error == QAbstractSocket::RemoteHostClosedError)
                             return;
                         // Before the open, the message names the address, and the failure settles
                         // connect() rather than reaching the callback.
                         socketFailure(socket, m_socketOpened ? socket->errorString()
                                                              : QStringLiteral("the chat service at %1 cannot be reached: %2")
                                                                    .arg(address, socket->errorString()));
                     });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [this, socket](const QString& text) { receiveText(socket, text); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray&) {
        // Binary frames are reported as a mismatch, but receiving continues for later text frames.
        if (socket == m_socket && m_receiving)
            report(EvaluationError::mismatchOutput(QStringLiteral("data is not supported")), std::nullopt);
    });
    socket->open(request);
    m_upgradeTimer.start();
    // The ping loop starts while the socket is still opening; its tick keeps itself alive for a
    // socket in that state.
    periodicallyPing();
    // The history loads alongside the handshake; PendingConnect waits for both.
    openDatabase(session, std::move(pending));
}

void ChatModel::openDatabase(quint64 session, std::shared_ptr<PendingConnect> pending) {
    // The transcript on screen is written first, so a reply that came in after
    // the last save is in the file that is loaded next.
    const QList<ChatMessage> snapshot = m_transcriptNamespace == m_namespace ? m_messages : QList<ChatMessage>();
    const auto parent = m_parentMessageId;
    const auto conversation = m_conversationId;
    const auto nameSpace = m_namespace;
    const auto store = m_store;
    // The worker ends before this object does, so its jobs may use it for posting.
    ChatModel* self = this;
    m_worker->run([self, store, snapshot, parent, conversation, nameSpace, session, pending] {
        std::optional<EvaluationError> error;
        std::optional<LoadedHistory> loaded;
        try {
            // With no last saved id, every message of the snapshot is written, provided the store
            // still holds this namespace's file.
            if (!snapshot.isEmpty() && store->isOpen() && store->openedNamespace() == nameSpace)
                store->savePass(snapshot, std::nullopt, parent, conversation);
            // Without a namespace this returns nothing, and a different namespace replaces the
            // store's open connection.
            loaded = store->openDatabase(nameSpace);
        } catch (...) {
            error = toEvaluationError(std::current_exception());
        }
        // Results are applied on the model's thread; the worker touches no model state.
        post(self, [self, loaded, error, session, nameSpace, pending] {
            // For a stale session the history side settles (with any error) but the loaded data is
            // discarded.
            if (error || self->m_session != session)
                return pending->settleHistory(error);
            if (loaded) {
                // Messages added while the file was read stay after the stored ones.
                QList<ChatMessage> merged = loaded->messages;
                // Example: stored [a, b] and on screen [b, c] give [a, b, c]; ids are compared
                // with plain QString ==, not canonically.
                for (const ChatMessage& m : self->m_messages)
                    if (std::none_of(merged.cbegin(), merged.cend(), [&](const ChatMessage& s) { return s.messageId == m.messageId; }))
                        merged << m;
                // The stored conversation state replaces the current one only when the history
                // supplies it.
                if (loaded->parentMessageId)
                    self->m_parentMessageId = loaded->parentMessageId;
                if (loaded->conversationId)
                    self->m_conversationId = loaded->conversationId;
                self->m_transcriptNamespace = nameSpace;
                self->setMessages(merged);
                emit self->historyLoaded();
            }
            self->periodicallySaveMessageToDb();
            pending->settleHistory(std::nullopt);
        });
    });
}

void ChatModel::periodicallyPing() {
    // The pong clock restarts with the loop, so a fresh loop never sees an old timestamp as stale.
    m_lastPongReceived = Clock::now();
    m_pingTimer.start();
}

std::optional<EvaluationError> ChatModel::ping() {
    // disconnect() also clears the namespace and bumps the session, which ends the save loop.
    if (Clock::now() - m_lastPongReceived > m_timing.pongLimit) {
        // Not a failure report (the screen stays, offering Reconnect), but the reason is said.
        if (m_isConnected)
            chatLogger().error(QStringLiteral("the chat service did not answer for more than %1 s; the connection was closed")
                               .arg(double(m_timing.pongLimit.count()) / 1000.0),
                           console);
        disconnect();
        return std::nullopt;
    }
    if (!m_isConnected || !m_socket)
        return std::nullopt;
    MessageReq frame;
    frame.ping = true;
    frame.messageId = newChatId();
    if (auto error = sendFrame(frame))
        return error;
    // While a ticket is held, each tick sends the last prompt again; send calls its completion
    // before returning, so resent is set when read.
    if (m_ticket && m_copiedContent) {
        std::optional<EvaluationError> resent;
        send(*m_copiedContent, [&resent](const std::optional<EvaluationError>& e) { resent = e; });
        return resent;
    }
    return std::nullopt;
}

void ChatModel::send(const QString& message, Completion done) {
    if (!done)
        done = [](const std::optional<EvaluationError>&) {};
    // Remembered before any check, so the ping loop's resend always uses the latest prompt.
    m_copiedContent = message;
    if (!m_socket) {
        const auto error = EvaluationError::networkFailure(QStringLiteral("the message was not sent: the chat is not connected"));
        chatLogger().error(error.message(), console);
        return done(error);
    }
    MessageReq frame;
    frame.messageId = newChatId();
    frame.prompt = message;
    if (m_ticket)
        frame.ticket = m_ticket->ticket;
    // A new chat is named by its first prompt: those sent before the first
    // reply comes go on in the same conversation, not in one each.
    if (!m_conversationId)
        m_conversationId = newChatId();
    frame.conversationId = m_conversationId;
    frame.parentMessageId = m_parentMessageId;
    if (auto error = sendFrame(frame))
        return done(error);
    // While the socket is still opening, the frame waits in the queue and the connected handler
    // turns loading on once it is sent.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        setIsLoading(true);
    done(std::nullopt);
}

std::optional<EvaluationError> ChatModel::sendFrame(const MessageReq& frame) {
    const QString text = QString::fromUtf8(frame.toData());
    // In any state other than connected (opening, closing) the frame is queued and no error is
    // returned; openSocket and dropSocket clear that queue.
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_pendingFrames << text;
        return std::nullopt;
    }
    // sendTextMessage returns the number of bytes sent; zero or less is taken as failure.
    if (m_socket->sendTextMessage(text) <= 0)
        return EvaluationError::networkFailure(QStringLiteral("the frame could not be sent: ") + m_socket->errorString());
    return std::nullopt;
}

bool ChatModel::socketOpening() const {
    return m_socket && m_socket->state() == QAbstractSocket::ConnectingState;
}

void ChatModel::disconnect() {
    // The save is queued while the transcript's namespace is still known, before the socket and
    // namespace go.
    finalSave();
    dropSocket();
    m_namespace.reset();
    ++m_session;
}

void ChatModel::dropSocket() {
    m_upgradeTimer.stop();
    m_pendingFrames.clear();
    m_receiving = false;
    // Given up while opening (the screen went away): no failure of connect().
    if (const auto pendingConnect = std::exchange(m_pendingConnect, {}))
        pendingConnect->settleSocket(std::nullopt);
    if (QWebSocket* socket = m_socket) {
        m_socket = nullptr;
        // Removes every connection from this socket to the model, so signals the abort emits reach
        // no handler.
        socket->disconnect(this);
        socket->abort();
        // Deleted once control returns to the event loop rather than at once.
        socket->deleteLater();
        setIsConnected(false);
    }
}

// ---- receiving ----

void ChatModel::report(const std::optional<EvaluationError>& error, const std::optional<MessageRespPayload>& payload) {
    // With no callback installed, errors and replies are dropped.
    if (m_onMessage)
        m_onMessage(error, payload);
}

void ChatModel::socketFailure(QWebSocket* socket, const QString& description) {
    if (socket != m_socket)
        return;
    // Before the open, a failure belongs to connect() and is delivered at most once through the
    // pending connect.
    if (!m_socketOpened) {
        if (const auto pendingConnect = std::exchange(m_pendingConnect, {}))
            pendingConnect->settleSocket(EvaluationError::networkFailure(cut(description)));
        return;
    }
    receiveFailure(socket, description);
}

void ChatModel::receiveFailure(QWebSocket* socket, const QString& description) {
    // Only the first failure of a socket reaches the callback; openSocket resets the flag for the
    // next one.
    if (socket != m_socket || m_failureReported)
        return;
    m_failureReported = true;
    report(EvaluationError::networkFailure(cut(description)), std::nullopt);
}

void ChatModel::receiveText(QWebSocket* socket, const QString& text) {
    // Once receiving is off for this socket, later frames are ignored until a new socket opens.
    if (socket != m_socket || !m_receiving)
        return;
    MessageResp frame;
    try {
        frame = MessageResp::fromData(text.toUtf8());
    } catch (const DecodingError&) {
        m_receiving = false;
        report(EvaluationError::mismatchOutput(cut(text) + QStringLiteral(" is not able to cast as MessageResp")),
               std::nullopt);
        return;
    }
    // Checked in order error, ticket, pong, payload; an error frame is shown as a "system" reply
    // with fresh ids and ends loading.
    if (frame.error) {
        report(std::nullopt, MessageRespPayload{QStringLiteral("system"), newChatId(), newChatId(), newChatId(), *frame.error});
        setIsLoading(false);
    } else if (frame.ticket) {
        // A ticket makes the ping loop resend the last prompt on each tick until a reply clears
        // it.
        setTicket(frame.ticket);
    } else if (frame.pong == true) {
        m_lastPongReceived = Clock::now();
    } else if (!frame.payload) {
        m_receiving = false;
        report(EvaluationError::unknownError(QStringLiteral("payload is empty")), std::nullopt);
    } else {
        const MessageRespPayload payload = *frame.payload;
        // Whose reply this is, taken before the signals below: a slot of theirs
        // may bind another snippet's chat at once.
        const auto conversationNamespace = m_conversationNamespace;
        // The reply becomes the parent of the next prompt, continuing its conversation.
        m_parentMessageId = payload.id;
        m_conversationId = payload.conversationId;
        setTicket(std::nullopt);
        setIsLoading(false);
        QPointer<ChatModel> self(this);
        // The report goes to CommonUtility::debounce with the reply delay in seconds (250 ms gives
        // 0.25), and the callable it returns is invoked at once.
        CommonUtility::debounce(double(m_timing.replyDelay.count()) / 1000.0, this, [self, payload, conversationNamespace] {
            // A reply to another snippet's prompt is not handed to this snippet's screen.
            if (self && self->m_conversationNamespace == conversationNamespace)
                self->report(std::nullopt, payload);
        })();
    }
}

// ---- history ----

void ChatModel::periodicallySaveMessageToDb() {
    StandardOutput::printLine(QStringLiteral("saving to db"));
    const quint64 session = m_session;
    // Connections of earlier loops are removed, so each tick runs only this loop's handler.
    m_saveTimer.disconnect();
    QObject::connect(&m_saveTimer, &QTimer::timeout, this, [this, session] {
        // The loop belongs to one namespace, database and connection.
        if (m_session != session || (!m_isConnected && !socketOpening())) {
            m_saveTimer.stop();
            return;
        }
        // While the socket is still opening, ticks are skipped but the loop is kept.
        if (!m_isConnected)
            return;
        savePass(session);
        StandardOutput::printLine(QStringLiteral("saving to db"));
    });
    m_saveTimer.start();
}

void ChatModel::savePass(quint64) {
    if (!m_transcriptNamespace)
        return;
    const auto store = m_store;
    // Copies are taken on the model's thread, so the worker never reads members that change
    // meanwhile.
    const auto snapshot = m_messages;
    const auto last = m_lastSaveMessageId;
    const auto parent = m_parentMessageId;
    const auto conversation = m_conversationId;
    const auto nameSpace = m_transcriptNamespace;
    ChatModel* self = this;
    m_worker->run([self, store, snapshot, last, parent, conversation, nameSpace] {
        // Written only into the file of the transcript's own snippet.
        const int written = store->openedNamespace() == nameSpace ? store->savePass(snapshot, last, parent, conversation) : 0;
        // The count is reported on the model's thread.
        post(self, [self, written] { emit self->savePassFinished(written); });
    });
}

void ChatModel::finalSave() {
    // Nothing is queued without a transcript namespace or with an empty transcript.
    if (m_transcriptNamespace && !m_messages.isEmpty())
        savePass(m_session);
}

void ChatModel::waitForHistory() {
    // An empty job is queued and the caller blocks until it runs; because jobs run in order, every
    // save and load queued earlier has finished by then. Results they post still wait for the
    // event loop.
    std::promise<void> done;
    auto future = done.get_future();
    m_worker->run([&done] { done.set_value(); });
    future.wait();
}

} // namespace quillmarsh
