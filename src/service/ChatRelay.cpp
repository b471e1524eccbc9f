#include "service/ChatRelay.h"

#include "core/Logger.h"
#include "service/ClientIdentity.h"
#include "service/StoreAuthorizer.h"
#include "service/StoreError.h"
#include "service/StoreService.h"
#include "service/Transport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <algorithm>
#include <chrono>

namespace quillmarsh {

namespace {

constexpr qsizetype remoteTextLimit = 2000;
// WebSocket close codes.
constexpr int policyViolation = 1008;

const Logger& relayLogger() {
    static const Logger instance(QStringLiteral("ChatRelay"));
    return instance;
}

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

QString errorFrame(const QString& message) { return compact({{QStringLiteral("error"), message}}); }

QString replyFrame(const QString& parentMessageId, const QString& id, const QString& conversationId, const QString& text) {
    const QJsonObject payload{{QStringLiteral("role"), QStringLiteral("assistant")},
                              {QStringLiteral("parentMessageId"), parentMessageId},
                              {QStringLiteral("id"), id},
                              {QStringLiteral("conversationId"), conversationId},
                              {QStringLiteral("text"), text}};
    return compact({{QStringLiteral("payload"), payload}});
}

// The assistant's text of a chat-completions reply, or nothing.
std::optional<QString> completionText(const QByteArray& body) {
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    const QJsonValue content = reply.value(QStringLiteral("choices")).toArray().at(0).toObject()
                                   .value(QStringLiteral("message")).toObject().value(QStringLiteral("content"));
    if (!content.isString())
        return std::nullopt;
    return content.toString();
}

} // namespace

struct ChatRelay::Strand {
    explicit Strand(transport::net::io_context& io) : strand(transport::net::make_strand(io)) {}
    transport::net::strand<transport::net::io_context::executor_type> strand;
};

void ChatRelay::serially(std::function<void()> work)
{
    transport::net::dispatch(m_strand->strand, std::move(work));
}

void ChatRelay::later(std::function<void()> work)
{
    transport::net::post(m_strand->strand, std::move(work));
}

// A prompt a client sent, under the ticket it held, and how far it got: the
// client sends its last prompt again with each ping while it holds a ticket,
// and keeps the ticket through error frames.
struct ChatRelay::Sent {
    enum class State { waiting, inFlight, answered, unanswered };

    Sent(const QByteArray& prompt) : promptHash(qHash(prompt)), promptSize(prompt.size()) {}
    bool isResendOf(const QByteArray& prompt) const { return prompt.size() == promptSize && qHash(prompt) == promptHash; }

    std::size_t promptHash;
    qsizetype promptSize;
    State state = State::inFlight;
    qint64 ticket = 0; // its own, while it waits
    // Once answered: the reply, kept in the conversation.
    QString messageId;
    QString conversationId;
    QString answerId;
};

struct ChatRelay::Job {
    std::weak_ptr<Client> client;
    QString account;
    // What its waiting bytes count for: the client key, and the account when
    // signed in (empty when not).
    QString clientHolder;
    QString accountHolder;
    // Whose kept assistant connections it may use.
    QString owner;
    qint64 ticket = 0; // 0: started without waiting
    QString messageId;
    QByteArray prompt; // UTF-8: half the size of the text while it waits
    QString conversationId;
    qint64 place = -1; // of its exchange in the conversation, once started
    std::shared_ptr<Sent> sent;

    // What it holds while it waits, its bookkeeping included.
    qint64 bytes() const { return prompt.size() + 2 * (account.size() + messageId.size() + conversationId.size()) + 256; }
    bool fitsShare(const HeldBytes<QString, qint64>& perClient, const HeldBytes<QString, qint64>& perAccount,
                   qint64 share) const
    {
        return perClient.of(clientHolder) + bytes() <= share
               && (accountHolder.isEmpty() || perAccount.of(accountHolder) + bytes() <= share);
    }
};

struct ChatRelay::Client {
    std::weak_ptr<WebSocketPeer> socket;
    QString address;            // the caller's client key
    QString socketId;
    bool open = true;
    bool authorized = false;
    QString account;            // whose prompts: the signed-in user, or the caller's client key
    bool signedIn = false;
    // Frames that came before the authorization ended, each with its socket's
    // `handled`: they stay counted to the socket until they are answered.
    QList<std::pair<QByteArray, std::function<void()>>> early;
    QHash<qint64, std::list<Job>::iterator> waiting; // its prompts in the queue, by ticket
    // The last prompt sent under each ticket (a prompt that waits is also
    // under its own), the most recent few.
    QHash<qint64, std::shared_ptr<Sent>> sentUnder;
    QList<qint64> sentOrder;
    qint64 heardMs = 0;         // when its last frame came
};

// The socket side on the transport's threads: every event goes to the
// relay's strand, in the order it came.
class ChatRelay::Listener : public WebSocketListener {
public:
    Listener(ChatRelay* relay, std::shared_ptr<Client> client) : m_relay(relay), m_client(std::move(client)) {}

    void received(QByteArray text, std::function<void()> handled) override
    {
        m_relay->serially([relay = m_relay, client = m_client, text = std::move(text), handled = std::move(handled)]() mutable {
            relay->receive(client, std::move(text), std::move(handled));
        });
    }
    void closed() override
    {
        m_relay->serially([relay = m_relay, client = m_client] { relay->disconnected(client); });
    }

private:
    ChatRelay* m_relay;
    std::shared_ptr<Client> m_client;
};

StoreServer::Extension ChatRelay::extension(const ChatRelayOptions& options) {
    return [options](StoreServer& server) { new ChatRelay(server, options); };
}

ChatRelay::ChatRelay(StoreServer& server, ChatRelayOptions options)
    : QObject(&server), m_server(server), m_options(std::move(options)),
      m_strand(std::make_unique<Strand>(server.ioContext())), m_bytesPerClient(m_options.waitingBytes),
      m_bytesPerAccount(m_options.waitingBytes), m_history(server.service().database(), m_options.history) {
    m_options.concurrency = qMax(1, m_options.concurrency);
    if (!m_options.assistantUrl.isEmpty())
        m_assistant = std::make_unique<AssistantClient>(completionsUrl(m_options.assistantUrl),
                                                        std::chrono::milliseconds(m_options.timeoutMs),
                                                        m_options.concurrency, server.ioContext());
    if (m_assistant)
        server.reserveDescriptors(AssistantClient::descriptorsHeld(m_options.concurrency));
    server.routeWebSocket("/websocket", [this](std::shared_ptr<WebSocketPeer> socket, const WebSocketRequest& request) {
        auto client = std::make_shared<Client>();
        client->socket = socket;
        client->address = request.clientAddress;
        client->socketId = QString::number(++m_socketCounter);
        serially([this, client, authorization = request.authorization] { opened(client, authorization); });
        return std::make_shared<Listener>(this, client);
    });
    // A plain request there is told what the path is for.
    server.route(StoreServer::Method::get, "/websocket", [](const StoreRequest&) {
        return StoreReply::bytes("application/json", compact({{QStringLiteral("error"),
                                                               QStringLiteral("a WebSocket upgrade is expected here")}}).toUtf8(),
                                 400);
    });
}

ChatRelay::~ChatRelay() = default;

QUrl ChatRelay::completionsUrl(const QUrl& assistantUrl) {
    QUrl url = assistantUrl;
    if (url.path().isEmpty() || url.path() == QLatin1String("/"))
        url.setPath(QStringLiteral("/v1/chat/completions"));
    return url;
}

void ChatRelay::opened(const std::shared_ptr<Client>& client, const QByteArray& authorization) {
    m_clients << client;
    // The same check as every REST request: a session token or a fresh signed-out token.
    StoreService* service = &m_server.service();
    std::weak_ptr<Client> weak = client;
    m_server.run(StoreServer::Pool::lookUps, [self = this, service, authorization, weak] {
        QString refusal;
        QString account;
        try {
            const Caller caller = service->authorizer().authorize(authorization, service->repository());
            if (caller.localId)
                account = QStringLiteral("user ") + *caller.localId;
        } catch (const StoreError& e) {
            refusal = e.message();
        } catch (const std::exception& e) {
            refusal = QString::fromUtf8(e.what());
        }
        self->serially([self, weak, refusal, account] {
            const auto c = weak.lock();
            if (!c || !c->open)
                return;
            if (!refusal.isEmpty()) {
                self->dropEarly(*c);
                self->send(*c, errorFrame(refusal));
                if (const auto socket = c->socket.lock())
                    socket->close(policyViolation, refusal.left(100).toUtf8());
                return;
            }
            c->signedIn = !account.isEmpty();
            self->authorized(c, account.isEmpty() ? ChatHistory::signedOutAccount(c->address) : account);
        });
    }, client->address);
}

void ChatRelay::authorized(const std::shared_ptr<Client>& client, const QString& account) {
    client->authorized = true;
    client->account = account;
    const auto early = std::exchange(client->early, {});
    for (const auto& [text, handled] : early)
        answer(client, text, handled);
}

void ChatRelay::dropEarly(Client& client)
{
    for (const auto& [text, handled] : std::exchange(client.early, {}))
        handled();
}

void ChatRelay::disconnected(const std::shared_ptr<Client>& client) {
    client->open = false;
    dropEarly(*client);
    // Its waiting prompts leave the queue now, not when their turn comes.
    for (const auto& job : std::as_const(client->waiting)) {
        releasePlace(*job);
        m_queue.erase(job);
    }
    client->waiting.clear();
    m_clients.removeIf([raw = client.get()](const std::shared_ptr<Client>& c) { return c.get() == raw; });
}

void ChatRelay::send(const Client& client, const QString& text) {
    if (const auto socket = client.socket.lock(); socket && client.open)
        socket->send(text.toUtf8());
}

void ChatRelay::deliver(const Client& client, const QString& text, std::function<void(bool)> written) {
    const auto socket = client.socket.lock();
    if (!socket || !client.open)
        return written(false);
    socket->send(text.toUtf8(), [this, written = std::move(written)](bool done) {
        later([written, done] { written(done); });
    });
}

void ChatRelay::remember(Client& client, qint64 ticket, const std::shared_ptr<Sent>& sent) {
    // The client only ever sends again under the ticket it holds last; a
    // waiting prompt's own entry goes last.
    constexpr int kept = 2 * maximumWaitingPerSocket;
    client.sentOrder.removeOne(ticket);
    client.sentOrder << ticket;
    client.sentUnder.insert(ticket, sent);
    while (client.sentOrder.size() > kept) {
        const auto old = std::find_if(client.sentOrder.begin(), client.sentOrder.end(), [&](qint64 t) {
            return client.sentUnder.value(t)->state != Sent::State::waiting;
        });
        const qint64 dropped = old == client.sentOrder.end() ? client.sentOrder.first() : *old;
        client.sentOrder.removeOne(dropped);
        client.sentUnder.remove(dropped);
    }
}

void ChatRelay::enqueue(Client& client, Job job) {
    const qint64 ticket = job.ticket;
    const auto placed = m_queue.insert(m_queue.end(), std::move(job));
    countHeld(*placed, 1);
    m_jobsPerClient[placed->clientHolder].append({ticket, placed});
    client.waiting.insert(ticket, placed);
}

// What a job held while it waited, given back as it leaves the queue.
void ChatRelay::releasePlace(const Job& job) {
    countHeld(job, -1);
    const auto jobs = m_jobsPerClient.find(job.clientHolder);
    if (jobs == m_jobsPerClient.end())
        return;
    jobs->removeIf([&](const auto& held) { return held.first == job.ticket; });
    if (jobs->isEmpty())
        m_jobsPerClient.erase(jobs);
}

void ChatRelay::countHeld(const Job& job, int sign) {
    if ((m_waitingPerAccount[job.account] += sign) <= 0)
        m_waitingPerAccount.remove(job.account);
    const auto count = [&](HeldBytes<QString, qint64>& held, const QString& holder) {
        if (sign > 0)
            held.add(holder, job.bytes());
        else
            held.take(holder, job.bytes());
    };
    count(m_bytesPerClient, job.clientHolder);
    if (!job.accountHolder.isEmpty())
        count(m_bytesPerAccount, job.accountHolder);
}

// Room in the queue for `job`, made if need be. A client key asking for no
// more than an equal part of the queue (shared by the keys holding some and
// this one) is not refused while another holds more than its part: the key
// holding most gives way, prompt by prompt. So no number of keys can hold the
// queue against others, and holding a place takes sending the prompt again.
bool ChatRelay::makeRoomFor(const Job& job) {
    const qint64 held = m_bytesPerClient.of(job.clientHolder);
    const auto equalPart = [&] {
        return m_options.waitingBytes / (qint64(m_bytesPerClient.keys()) + (held > 0 ? 0 : 1));
    };
    while (m_bytesPerClient.passes(job.bytes())) {
        if (m_bytesPerClient.empty() || held + job.bytes() > equalPart())
            return false;
        const auto [most, largest] = m_bytesPerClient.largest();
        if (most <= equalPart() || !dropMostIdle(largest))
            return false;
    }
    return true;
}

// The waiting prompt of `clientHolder` whose socket was heard from longest
// ago (of those, the one that came last) leaves the queue. Its socket is told;
// the client repeats a waiting prompt with each ping, and so asks again.
bool ChatRelay::dropMostIdle(const QString& clientHolder) {
    std::list<Job>::iterator dropped = m_queue.end();
    qint64 droppedHeard = 0;
    for (const auto& [ticket, job] : m_jobsPerClient.value(clientHolder)) {
        const auto client = job->client.lock();
        const qint64 heard = client ? client->heardMs : 0;
        if (dropped == m_queue.end() || heard <= droppedHeard) {
            dropped = job;
            droppedHeard = heard;
        }
    }
    if (dropped == m_queue.end())
        return false;
    releasePlace(*dropped);
    dropped->sent->state = Sent::State::unanswered;
    if (const auto client = dropped->client.lock()) {
        client->waiting.remove(dropped->ticket);
        send(*client, errorFrame(tooManyWaitingMessage()));
    }
    m_queue.erase(dropped);
    return true;
}

void ChatRelay::receive(const std::shared_ptr<Client>& client, QByteArray text, std::function<void()> handled) {
    client->heardMs = nowMs();
    if (!client->authorized) {
        if (client->early.size() < 16) {
            client->early.append({std::move(text), std::move(handled)});
            return;
        }
        return handled();
    }
    answer(client, text, std::move(handled));
}

void ChatRelay::answer(const std::shared_ptr<Client>& client, const QByteArray& text, std::function<void()> handled) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        send(*client, errorFrame(QStringLiteral("the frame is not a JSON object")));
        return handled();
    }
    const QJsonObject frame = document.object();
    if (frame.value(QStringLiteral("ping")).toBool()) {
        send(*client, compact({{QStringLiteral("pong"), true}}));
        return handled();
    }
    if (!frame.value(QStringLiteral("prompt")).isString() || !frame.value(QStringLiteral("messageId")).isString()) {
        send(*client, errorFrame(QStringLiteral("the frame holds no prompt")));
        return handled();
    }
    prompt(client, frame, std::move(handled));
}

void ChatRelay::prompt(const std::shared_ptr<Client>& client, const QJsonObject& frame, std::function<void()> handled) {
    // The frame's work is done here, but for a re-send answered from the
    // history: that frame counts to its socket until its answer is sent.
    const auto done = qScopeGuard([&handled] {
        if (handled)
            handled();
    });
    if (m_options.assistantUrl.isEmpty()) {
        // An answer like any other: the socket stays open for pings and later prompts.
        send(*client, errorFrame(notConfiguredMessage()));
        return;
    }
    const QString promptText = frame.value(QStringLiteral("prompt")).toString();
    // Said before it is asked: no engine would keep it as sent.
    if (!ChatHistory::keepable(promptText)) {
        send(*client, errorFrame(nulPromptMessage()));
        return;
    }
    const QByteArray text = promptText.toUtf8();
    // A frame with a ticket is a re-send when it holds the prompt last sent
    // under that ticket; any other text is a new prompt.
    std::shared_ptr<Sent> sent;
    const bool ticketed = frame.contains(QStringLiteral("ticket"));
    const qint64 heldTicket = frame.value(QStringLiteral("ticket")).toInteger();
    if (const auto earlier = ticketed ? client->sentUnder.value(heldTicket) : nullptr; earlier && earlier->isResendOf(text)) {
        switch (earlier->state) {
        case Sent::State::waiting:
            return sendTicket(*client, earlier->ticket);
        case Sent::State::inFlight:
            return; // its reply or error, on its way, answers this one too
        case Sent::State::answered:
            return answerAgain(client, *earlier, std::exchange(handled, {}));
        case Sent::State::unanswered:
            sent = earlier; // asked again
            break;
        }
    }
    if (!sent)
        sent = std::make_shared<Sent>(text);
    sent->state = Sent::State::inFlight;
    if (ticketed)
        remember(*client, heldTicket, sent);
    Job job;
    job.sent = sent;
    job.client = client;
    job.account = client->account;
    // A signed-out caller's waiting prompts count for its client key; a signed-in
    // one's for the account too, so that neither more addresses nor more
    // accounts buy more of the queue.
    job.clientHolder = QStringLiteral("client ") + client->address;
    if (client->signedIn)
        job.accountHolder = client->account;
    // Kept assistant connections are reused only within one account, or one
    // socket of a signed-out caller: never across users who share an address.
    job.owner = client->signedIn ? client->account : QStringLiteral("socket ") + client->socketId;
    job.messageId = frame.value(QStringLiteral("messageId")).toString();
    job.prompt = text;
    // Only the caller's own conversation goes on (told when it starts); any
    // other starts afresh, its new id in the reply.
    job.conversationId = frame.value(QStringLiteral("conversationId")).toString();
    if (m_inFlight < m_options.concurrency && m_queue.empty()) {
        start(std::move(job));
        return;
    }
    if (client->waiting.size() >= maximumWaitingPerSocket
        || m_waitingPerAccount.value(client->account) >= maximumWaitingPerAccount
        || !job.fitsShare(m_bytesPerClient, m_bytesPerAccount, m_options.clientShare()) || !makeRoomFor(job)) {
        sent->state = Sent::State::unanswered;
        send(*client, errorFrame(tooManyWaitingMessage()));
        return;
    }
    job.ticket = ++m_ticketCounter;
    sent->state = Sent::State::waiting;
    sent->ticket = job.ticket;
    remember(*client, job.ticket, sent);
    enqueue(*client, std::move(job));
    sendTicket(*client, m_ticketCounter);
}

void ChatRelay::sendTicket(Client& client, qint64 ticket) {
    send(client, compact({{QStringLiteral("ticket"), QJsonObject{{QStringLiteral("ticket"), ticket},
                                                                                    {QStringLiteral("currentTicket"), m_currentTicket},
                                                                                    {QStringLiteral("ticketCounter"), m_ticketCounter}}}}));
}

void ChatRelay::pump() {
    while (m_inFlight < m_options.concurrency && !m_queue.empty()) {
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        m_currentTicket = qMax(m_currentTicket, job.ticket);
        releasePlace(job);
        const auto client = job.client.lock();
        if (!client)
            continue;
        client->waiting.remove(job.ticket);
        if (client->open)
            start(std::move(job));
    }
}

// History work runs on the write threads, in the order it was asked for
// within one conversation: an answer delivered is context for the prompt
// that follows it, whichever thread takes that.
void ChatRelay::withHistory(const QString& key, std::function<void(ChatHistory&)> work,
                            std::function<void(const QString&)> then) {
    auto& queue = m_historyWork[key];
    queue.push_back({std::move(work), std::move(then)});
    if (queue.size() == 1)
        runHistory(key);
}

void ChatRelay::runHistory(const QString& key) {
    m_server.run(StoreServer::Pool::writes, [this, key, work = m_historyWork[key].front().first] {
        QString failure;
        try {
            work(m_history);
        } catch (const StoreError& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
        }
        later([this, key, failure] {
            const auto queue = m_historyWork.find(key);
            const auto then = std::move(queue->front().second);
            queue->pop_front();
            if (queue->empty())
                m_historyWork.erase(queue);
            else
                runHistory(key);
            if (!failure.isEmpty())
                relayLogger().warning(QStringLiteral("the chat history failed: %1").arg(failure));
            if (then)
                then(failure);
        });
    });
}

void ChatRelay::start(Job job) {
    ++m_inFlight;
    job.sent->state = Sent::State::inFlight;
    auto begun = std::make_shared<ChatHistory::Begun>();
    const QString named = ChatHistory::canonicalId(job.conversationId);
    // Conversations count for the network the client is in, as the store's
    // other per-client bounds do: more /64s of one site buy no more of them.
    const auto client = job.client.lock();
    const ChatHistory::Owner owner{job.account, QStringLiteral("network ") + clientNetwork(client ? client->address : QString())};
    // A prompt naming no conversation waits for no other.
    const QString key = named.isEmpty() ? QStringLiteral("new ") + QString::number(++m_newConversations) : named;
    withHistory(key, [begun, named, owner](ChatHistory& history) { *begun = history.begin(named, owner); },
                [this, job = std::move(job), begun](const QString& failure) mutable {
                    if (!failure.isEmpty())
                        return finish(job, std::nullopt, historyFailedMessage());
                    job.conversationId = begun->conversationId;
                    job.place = begun->place;
                    ask(job, begun->turns);
                });
}

void ChatRelay::ask(const Job& job, const QList<ChatHistory::Turn>& turns) {
    QJsonArray messages;
    for (const ChatHistory::Turn& turn : turns)
        messages.append(QJsonObject{{QStringLiteral("role"), turn.role}, {QStringLiteral("content"), turn.content}});
    messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                {QStringLiteral("content"), QString::fromUtf8(job.prompt)}});
    QJsonObject body{{QStringLiteral("messages"), messages}};
    if (!m_options.assistantModel.isEmpty())
        body.insert(QStringLiteral("model"), m_options.assistantModel);

    m_assistant->post(job.owner, QJsonDocument(body).toJson(QJsonDocument::Compact),
                      [this, job](std::optional<QByteArray> reply, QString failure) {
                          serially([this, job, reply = std::move(reply), failure = std::move(failure)] {
                              const QString notAnswered = QStringLiteral("the assistant did not answer: ");
                              if (!reply)
                                  return finish(job, std::nullopt, notAnswered + failure.left(remoteTextLimit));
                              finish(job, completionText(*reply), notAnswered + QStringLiteral("the reply holds no message"));
                          });
                      });
}

void ChatRelay::finish(const Job& job, const std::optional<QString>& text, const QString& error) {
    --m_inFlight;
    const auto failed = [this, &job](const QString& message) {
        forget(job);
        relayLogger().warning(message);
        if (const auto client = job.client.lock())
            send(*client, errorFrame(message));
    };
    if (!text) {
        failed(error);
    } else if (!ChatHistory::keepable(*text)) {
        failed(QStringLiteral("the assistant did not answer: the reply holds a NUL character"));
    } else {
        const QString answerId = ChatHistory::newId();
        // What a reply waiting for its client holds is counted by its socket and the history.
        Job sentJob = job;
        sentJob.prompt.clear();
        // Kept and counted before it goes: a client that has it may count on it.
        withHistory(job.conversationId,
                    [conversation = job.conversationId, place = job.place, prompt = QString::fromUtf8(job.prompt),
                     answer = *text, answerId](ChatHistory& history) {
                        history.answered(conversation, place, prompt, answer, answerId);
                    },
                    [this, job = std::move(sentJob), answer = *text, answerId](const QString& failure) {
                        // Not kept: the person hears so, and the exchange is no context.
                        if (!failure.isEmpty()) {
                            forget(job);
                            if (const auto client = job.client.lock())
                                send(*client, errorFrame(historyFailedMessage()));
                            return;
                        }
                        const auto written = [this, job, answerId](bool done) { delivered(job, done, answerId); };
                        const auto client = job.client.lock();
                        if (!client)
                            return written(false);
                        deliver(*client, replyFrame(job.messageId, answerId, job.conversationId, answer), written);
                    });
    }
    pump();
}

// An exchange that ended without an answer its client has leaves no trace.
void ChatRelay::forget(const Job& job) {
    job.sent->state = Sent::State::unanswered;
    if (job.place < 0)
        return;
    withHistory(job.conversationId,
                [conversation = job.conversationId, place = job.place](ChatHistory& history) {
                    history.abandon(conversation, place);
                },
                {});
}

// An answer that never reached its client is no context.
void ChatRelay::delivered(const Job& job, bool written, const QString& answerId) {
    if (!written)
        return forget(job);
    Sent& sent = *job.sent;
    sent.state = Sent::State::answered;
    sent.messageId = job.messageId;
    sent.conversationId = job.conversationId;
    sent.answerId = answerId;
}

// A re-send that crossed its reply gets that reply again, under the same id:
// the client puts it in place of the one it has.
void ChatRelay::answerAgain(const std::shared_ptr<Client>& client, const Sent& sent, std::function<void()> handled) {
    auto answer = std::make_shared<std::optional<QString>>();
    std::weak_ptr<Client> weak = client;
    withHistory(sent.conversationId,
                [answer, weak, conversation = sent.conversationId, account = client->account,
                 answerId = sent.answerId](ChatHistory& history) {
                    // A socket gone meanwhile has nobody to send it to.
                    if (!weak.expired())
                        *answer = history.answer(conversation, account, answerId);
                },
                [this, weak, answer, sent, handled = std::move(handled)](const QString&) {
                    if (const auto c = weak.lock()) {
                        if (!*answer)
                            send(*c, errorFrame(noLongerKeptMessage()));
                        else
                            send(*c, replyFrame(sent.messageId, sent.answerId, sent.conversationId, **answer));
                    }
                    handled();
                });
}

} // namespace quillmarsh
