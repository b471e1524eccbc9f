#include "service/ChatRelay.h"

#include "core/Logger.h"
#include "core/Post.h"
#include "service/StoreAuthorizer.h"
#include "service/StoreError.h"
#include "service/StoreService.h"

#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>
#include <QWebSocket>

namespace quillmarsh {

namespace {

constexpr qint64 maximumFrameSize = 1 << 20;
constexpr qsizetype remoteTextLimit = 2000;
// A client waits with one prompt at a time; more is flooding the shared queue.
constexpr qsizetype maximumWaitingPerClient = 8;

const Logger& logger() {
    static const Logger instance(QStringLiteral("ChatRelay"));
    return instance;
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

struct ChatRelay::Client {
    QPointer<QWebSocket> socket;
    bool authorized = false;
    QStringList early;          // frames that came before the authorization ended
    QSet<qint64> waiting;       // tickets in the queue
    QSet<qint64> served;        // tickets in flight or answered: a resend of them is ignored
};

struct ChatRelay::Job {
    std::weak_ptr<Client> client;
    qint64 ticket = 0; // 0: started without waiting
    QString messageId;
    QString prompt;
    QString conversationId;
};

StoreServer::Extension ChatRelay::extension(const ChatRelayOptions& options) {
    return [options](StoreServer& server) { new ChatRelay(server, options); };
}

ChatRelay::ChatRelay(StoreServer& server, ChatRelayOptions options)
    : QObject(&server), m_server(server), m_options(std::move(options)), m_history(m_options.history) {
    m_options.concurrency = qMax(1, m_options.concurrency);
    connect(&server.http(), &QAbstractHttpServer::newWebSocketConnection, this, &ChatRelay::acceptPending);
    // The HTTP server hands a WebSocket upgrade over only for a path that a
    // route handles; a plain request there is told what the path is for.
    server.http().route(QStringLiteral("/websocket"),
                        [](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                            if (request.value(QByteArrayLiteral("Upgrade")).compare("websocket", Qt::CaseInsensitive) != 0)
                                responder.write(QJsonDocument(QJsonObject{{QStringLiteral("error"),
                                                                           QStringLiteral("a WebSocket upgrade is expected here")}}),
                                                QHttpServerResponder::StatusCode::BadRequest);
                        });
}

ChatRelay::~ChatRelay() = default;

QUrl ChatRelay::completionsUrl(const QUrl& assistantUrl) {
    QUrl url = assistantUrl;
    if (url.path().isEmpty() || url.path() == QLatin1String("/"))
        url.setPath(QStringLiteral("/v1/chat/completions"));
    return url;
}

void ChatRelay::acceptPending() {
    while (m_server.http().hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> owned = m_server.http().nextPendingWebSocketConnection();
        QWebSocket* socket = owned.release();
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(maximumFrameSize);
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->request().url().path() != QLatin1String("/websocket")) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
            continue;
        }
        auto client = std::make_shared<Client>();
        client->socket = socket;
        m_clients << client;
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, weak = std::weak_ptr<Client>(client)](const QString& text) {
                    if (auto c = weak.lock())
                        receive(c, text);
                });
        connect(socket, &QWebSocket::destroyed, this, [this, raw = client.get()] {
            // Its queued prompts are dropped when they come up (weak pointers).
            m_clients.removeIf([raw](const std::shared_ptr<Client>& c) { return c.get() == raw; });
        });
        // The same check as every REST request: a session token or a fresh signed-out token.
        const QByteArray header = socket->request().rawHeader("Authorization");
        StoreService* service = &m_server.service();
        ChatRelay* self = this;
        std::weak_ptr<Client> weak = client;
        m_server.workers().start([self, service, header, weak] {
            QString refusal;
            try {
                service->authorizer().authorize(header, service->repository());
            } catch (const StoreError& e) {
                refusal = e.message();
            } catch (const std::exception& e) {
                refusal = QString::fromUtf8(e.what());
            }
            post(self, [self, weak, refusal] {
                const auto c = weak.lock();
                if (!c || !c->socket)
                    return;
                if (!refusal.isEmpty()) {
                    c->socket->sendTextMessage(errorFrame(refusal));
                    c->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, refusal.left(100));
                    return;
                }
                self->authorized(c);
            });
        });
    }
}

void ChatRelay::authorized(const std::shared_ptr<Client>& client) {
    client->authorized = true;
    const QStringList early = std::exchange(client->early, {});
    for (const QString& text : early)
        receive(client, text);
}

void ChatRelay::receive(const std::shared_ptr<Client>& client, const QString& text) {
    if (!client->authorized) {
        if (client->early.size() < 16)
            client->early << text;
        return;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        client->socket->sendTextMessage(errorFrame(QStringLiteral("the frame is not a JSON object")));
        return;
    }
    const QJsonObject frame = document.object();
    if (frame.value(QStringLiteral("ping")).toBool()) {
        client->socket->sendTextMessage(compact({{QStringLiteral("pong"), true}}));
        return;
    }
    if (!frame.value(QStringLiteral("prompt")).isString() || !frame.value(QStringLiteral("messageId")).isString()) {
        client->socket->sendTextMessage(errorFrame(QStringLiteral("the frame holds no prompt")));
        return;
    }
    prompt(client, frame);
}

void ChatRelay::prompt(const std::shared_ptr<Client>& client, const QJsonObject& frame) {
    if (m_options.assistantUrl.isEmpty()) {
        // Nothing will ever answer here: say so, and end the conversation.
        client->socket->sendTextMessage(errorFrame(notConfiguredMessage()));
        client->socket->close(QWebSocketProtocol::CloseCodeBadOperation, notConfiguredMessage());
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
    job.messageId = frame.value(QStringLiteral("messageId")).toString();
    job.prompt = frame.value(QStringLiteral("prompt")).toString();
    const QString conversation = frame.value(QStringLiteral("conversationId")).toString();
    // Only conversations this relay started go on; others start afresh.
    job.conversationId = m_history.contains(conversation) ? conversation : newId();
    if (m_inFlight < m_options.concurrency && m_queue.empty()) {
        start(std::move(job));
        return;
    }
    if (client->waiting.size() >= maximumWaitingPerClient) {
        client->socket->sendTextMessage(errorFrame(tooManyWaitingMessage()));
        return;
    }
    job.ticket = ++m_ticketCounter;
    client->waiting.insert(job.ticket);
    m_queue.push_back(job);
    sendTicket(*client, job.ticket);
}

void ChatRelay::sendTicket(Client& client, qint64 ticket) {
    client.socket->sendTextMessage(compact({{QStringLiteral("ticket"), QJsonObject{{QStringLiteral("ticket"), ticket},
                                                                                    {QStringLiteral("currentTicket"), m_currentTicket},
                                                                                    {QStringLiteral("ticketCounter"), m_ticketCounter}}}}));
}

void ChatRelay::pump() {
    while (m_inFlight < m_options.concurrency && !m_queue.empty()) {
        Job job = m_queue.front();
        m_queue.pop_front();
        m_currentTicket = qMax(m_currentTicket, job.ticket);
        const auto client = job.client.lock();
        if (!client || !client->socket)
            continue;
        client->waiting.remove(job.ticket);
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
    messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), job.prompt}});
    QJsonObject body{{QStringLiteral("messages"), messages}};
    if (!m_options.assistantModel.isEmpty())
        body.insert(QStringLiteral("model"), m_options.assistantModel);

    QNetworkRequest request(completionsUrl(m_options.assistantUrl));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setTransferTimeout(m_options.timeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    connect(reply, &QNetworkReply::finished, this, [this, reply, job] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray bytes = reply->readAll();
        if (reply->error() != QNetworkReply::NoError || status / 100 != 2)
            return finish(job, std::nullopt,
                          reply->error() != QNetworkReply::NoError ? reply->errorString() : QStringLiteral("HTTP %1").arg(status));
        const auto text = completionText(bytes);
        finish(job, text, QStringLiteral("the reply holds no message"));
    });
}

void ChatRelay::finish(const Job& job, const std::optional<QString>& text, const QString& failure) {
    --m_inFlight;
    const auto client = job.client.lock();
    if (!text) {
        logger().warning(QStringLiteral("the assistant did not answer: %1").arg(failure.left(remoteTextLimit)));
        if (client && client->socket)
            client->socket->sendTextMessage(errorFrame(QStringLiteral("the assistant did not answer: ") + failure.left(remoteTextLimit)));
    } else {
        m_history.append(job.conversationId, job.prompt, *text);
        if (client && client->socket) {
            const QJsonObject payload{{QStringLiteral("role"), QStringLiteral("assistant")},
                                      {QStringLiteral("parentMessageId"), job.messageId},
                                      {QStringLiteral("id"), newId()},
                                      {QStringLiteral("conversationId"), job.conversationId},
                                      {QStringLiteral("text"), *text}};
            client->socket->sendTextMessage(compact({{QStringLiteral("payload"), payload}}));
        }
    }
    pump();
}

} // namespace quillmarsh
