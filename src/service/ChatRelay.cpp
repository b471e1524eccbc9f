#include "service/ChatRelay.h"

#include "core/Logger.h"
#include "service/StoreAuthorizer.h"
#include "service/StoreError.h"
#include "service/StoreService.h"
#include "service/Transport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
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

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

QString errorFrame(const QString& message) { return compact({{QStringLiteral("error"), message}}); }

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
    QSet<qint64> served;        // tickets in flight or answered: a resend of them is ignored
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
      m_bytesPerAccount(m_options.waitingBytes), m_history(m_options.history) {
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
            self->authorized(c, account.isEmpty() ? QStringLiteral("address ") + c->address : account);
        });
    }, client->address);
}

void ChatRelay::authorized(const std::shared_ptr<Client>& client, const QString& account) {
    client->authorized = true;
    client->account = account;
    const auto early = std::exchange(client->early, {});
    for (const auto& [text, handled] : early) {
        answer(client, text);
        handled();
    }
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
    answer(client, text);
    handled();
}

void ChatRelay::answer(const std::shared_ptr<Client>& client, const QByteArray& text) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        send(*client, errorFrame(QStringLiteral("the frame is not a JSON object")));
        return;
    }
    const QJsonObject frame = document.object();
    if (frame.value(QStringLiteral("ping")).toBool()) {
        send(*client, compact({{QStringLiteral("pong"), true}}));
        return;
    }
    if (!frame.value(QStringLiteral("prompt")).isString() || !frame.value(QStringLiteral("messageId")).isString()) {
        send(*client, errorFrame(QStringLiteral("the frame holds no prompt")));
        return;
    }
    prompt(client, frame);
}

void ChatRelay::prompt(const std::shared_ptr<Client>& client, const QJsonObject& frame) {
    if (m_options.assistantUrl.isEmpty()) {
        // An answer like any other: the socket stays open for pings and later prompts.
        send(*client, errorFrame(notConfiguredMessage()));
        return;
    }
    // The client repeats a waiting prompt with its ticket on every ping.
    if (frame.contains(QStringLiteral("ticket"))) {
        const qint64 ticket = frame.value(QStringLiteral("ticket")).toInteger();
        if (client->waiting.contains(ticket)) {
            sendTicket(*client, ticket);
            return;
        }
        if (client->served.contains(ticket))
            return;
    }
    Job job;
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
    job.prompt = frame.value(QStringLiteral("prompt")).toString().toUtf8();
    const QString conversation = frame.value(QStringLiteral("conversationId")).toString();
    // Only conversations this relay started go on; others start afresh.
    job.conversationId = m_history.contains(conversation) ? conversation : newId();
    if (m_inFlight < m_options.concurrency && m_queue.empty()) {
        start(std::move(job));
        return;
    }
    if (client->waiting.size() >= maximumWaitingPerSocket
        || m_waitingPerAccount.value(client->account) >= maximumWaitingPerAccount
        || !job.fitsShare(m_bytesPerClient, m_bytesPerAccount, m_options.clientShare()) || !makeRoomFor(job)) {
        send(*client, errorFrame(tooManyWaitingMessage()));
        return;
    }
    job.ticket = ++m_ticketCounter;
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

void ChatRelay::start(Job job) {
    ++m_inFlight;
    if (const auto client = job.client.lock(); client && job.ticket)
        client->served.insert(job.ticket);
    QJsonArray messages;
    for (const ChatHistory::Turn& turn : m_history.turns(job.conversationId))
        messages.append(QJsonObject{{QStringLiteral("role"), turn.role}, {QStringLiteral("content"), turn.content}});
    messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                {QStringLiteral("content"), QString::fromUtf8(job.prompt)}});
    QJsonObject body{{QStringLiteral("messages"), messages}};
    if (!m_options.assistantModel.isEmpty())
        body.insert(QStringLiteral("model"), m_options.assistantModel);

    m_assistant->post(job.owner, QJsonDocument(body).toJson(QJsonDocument::Compact),
                      [this, job](std::optional<QByteArray> reply, QString failure) {
                          serially([this, job, reply = std::move(reply), failure = std::move(failure)] {
                              if (!reply)
                                  return finish(job, std::nullopt, failure);
                              finish(job, completionText(*reply), QStringLiteral("the reply holds no message"));
                          });
                      });
}

void ChatRelay::finish(const Job& job, const std::optional<QString>& text, const QString& failure) {
    --m_inFlight;
    const auto client = job.client.lock();
    if (!text) {
        relayLogger().warning(QStringLiteral("the assistant did not answer: %1").arg(failure.left(remoteTextLimit)));
        if (client)
            send(*client, errorFrame(QStringLiteral("the assistant did not answer: ") + failure.left(remoteTextLimit)));
    } else {
        m_history.append(job.conversationId, QString::fromUtf8(job.prompt), *text);
        if (client) {
            const QJsonObject payload{{QStringLiteral("role"), QStringLiteral("assistant")},
                                      {QStringLiteral("parentMessageId"), job.messageId},
                                      {QStringLiteral("id"), newId()},
                                      {QStringLiteral("conversationId"), job.conversationId},
                                      {QStringLiteral("text"), *text}};
            send(*client, compact({{QStringLiteral("payload"), payload}}));
        }
    }
    pump();
}

} // namespace quillmarsh
