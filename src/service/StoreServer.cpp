#include "service/StoreServer.h"

#include "core/Logger.h"
#include "core/Post.h"
#include "service/StoreError.h"
#include "service/StoreService.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <memory>
#include <stdexcept>

namespace quillmarsh {

// Accepts the connections of the HTTP server and remembers which socket the
// request being routed came in on: a reply computed on a worker is written
// only if that socket still exists (Qt deletes a socket once its peer hangs up).
// Qt's server reads a whole body before routing it, so a connection that sends
// far more than any request may hold is cut off here instead.
class StoreConnections : public QTcpServer {
public:
    // Twice the largest body: an oversized body still gets its 413 envelope.
    static constexpr qint64 maximumUnansweredBytes = 2 * StoreService::maximumBodySize;

    using QTcpServer::QTcpServer;

    // The socket whose request is being routed; its count of bytes starts anew.
    QPointer<QTcpSocket> takeCurrent()
    {
        if (m_current)
            m_current->setProperty(unansweredProperty, 0);
        return m_current;
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Connected before the HTTP server's own readyRead handling, so it runs first.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { received(socket); });
        addPendingConnection(socket);
    }

private:
    static constexpr const char* unansweredProperty = "quillmarshUnansweredBytes";

    void received(QTcpSocket* socket)
    {
        m_current = socket;
        const qint64 unanswered = socket->property(unansweredProperty).toLongLong() + socket->bytesAvailable();
        socket->setProperty(unansweredProperty, unanswered);
        if (unanswered > maximumUnansweredBytes) {
            const StoreReply reply =
                StoreReply::failure(StoreError::tooLarge, QStringLiteral("the body is larger than 16 MiB"));
            socket->write("HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n" + reply.body);
            socket->flush();
            socket->abort();
        }
    }

    QPointer<QTcpSocket> m_current;
};

namespace {

QString originOf(const QHttpServerRequest& request, const QString& fallback)
{
    const QUrl url = request.url();
    if (url.host().isEmpty())
        return fallback;
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
        .toString(QUrl::FullyEncoded);
}

} // namespace

StoreServer::StoreServer(StoreService& service, QObject* parent)
    : QObject(parent), m_service(service)
{
    m_workers.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    m_accountWorkers.setMaxThreadCount(std::max(2, QThread::idealThreadCount() / 2));
    // Each worker keeps its database connection for its whole life.
    m_workers.setExpiryTimeout(-1);
    m_accountWorkers.setExpiryTimeout(-1);
    addRoutes();
    m_connections = new StoreConnections(this);
    m_http.setMissingHandler([this](const QHttpServerRequest&, QHttpServerResponder&& responder) {
        m_connections->takeCurrent();
        const StoreReply reply = StoreReply::failure(StoreError::notFound, QStringLiteral("no such path"));
        responder.write(reply.body, reply.contentType, QHttpServerResponder::StatusCode::NotFound);
    });
}

StoreServer::~StoreServer()
{
    m_workers.waitForDone();
    m_accountWorkers.waitForDone();
}

quint16 StoreServer::listen(const QHostAddress& address, quint16 port)
{
    if (!m_connections->listen(address, port))
        throw std::runtime_error(
            QStringLiteral("cannot listen on %1:%2").arg(address.toString()).arg(port).toStdString());
    m_http.bind(m_connections);
    const quint16 bound = m_connections->serverPort();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    m_fallbackOrigin = QStringLiteral("http://%1:%2").arg(host).arg(bound);
    return bound;
}

StoreReply StoreServer::answer(const Handler& handler, const StoreRequest& request)
{
    try {
        return handler(request);
    } catch (const StoreError& error) {
        return StoreReply::failure(error.code(), error.message());
    } catch (const std::exception& error) {
        Logger(QStringLiteral("Store")).error(QStringLiteral("request failed: ") + QString::fromUtf8(error.what()));
        return StoreReply::failure(StoreError::internal, QStringLiteral("the store failed to answer"));
    }
}

void StoreServer::dispatch(const QHttpServerRequest& request, QHttpServerResponder&& responder, Handler handler,
                           const QString& pathKey, QThreadPool* pool)
{
    QPointer<QTcpSocket> socket = m_connections->takeCurrent();
    if (request.body().size() > StoreService::maximumBodySize) {
        StoreReply::failure(StoreError::tooLarge, QStringLiteral("the body is larger than 16 MiB"))
            .toResponse()
            .write(std::move(responder));
        return;
    }
    StoreRequest copy{request.value(QByteArrayLiteral("Authorization")), request.query(), request.body(),
                      originOf(request, m_fallbackOrigin), pathKey, request.remoteAddress().toString(),
                      CallerPresence::goneWhenDestroyed(socket)};
    auto pending = std::make_shared<QHttpServerResponder>(std::move(responder));
    (pool ? pool : &m_workers)->start([this, pending, socket, handler = std::move(handler), copy = std::move(copy)]() {
        auto reply = std::make_shared<StoreReply>(answer(handler, copy));
        post(this, [pending, socket, reply] {
            if (socket && socket->state() == QAbstractSocket::ConnectedState)
                reply->toResponse().write(std::move(*pending));
        });
    });
}

void StoreServer::route(const QString& path, QHttpServerRequest::Method method, Handler handler, QThreadPool* pool)
{
    m_http.route(path, method,
                 [this, handler = std::move(handler), pool](const QHttpServerRequest& request,
                                                            QHttpServerResponder&& responder) {
                     dispatch(request, std::move(responder), handler, QString(), pool);
                 });
}

void StoreServer::routeWithKey(const QString& prefix, Handler handler)
{
    m_http.route(prefix + QStringLiteral("<arg>"), QHttpServerRequest::Method::Get,
                 [this, handler = std::move(handler)](const QString& key, const QHttpServerRequest& request,
                                                      QHttpServerResponder&& responder) {
                     dispatch(request, std::move(responder), handler, key);
                 });
}

void StoreServer::addRoutes()
{
    using Method = QHttpServerRequest::Method;
    StoreService* s = &m_service;
    auto bind = [s](StoreReply (StoreService::*member)(const StoreRequest&)) -> Handler {
        return [s, member](const StoreRequest& request) { return (s->*member)(request); };
    };
    route(QStringLiteral("/api/signUpUsingEmail"), Method::Post, bind(&StoreService::signUp), &m_accountWorkers);
    route(QStringLiteral("/api/signInUsingEmail"), Method::Post, bind(&StoreService::signIn), &m_accountWorkers);
    route(QStringLiteral("/rest/program"), Method::Get, bind(&StoreService::programs));
    route(QStringLiteral("/rest/program"), Method::Post, bind(&StoreService::postProgram));
    route(QStringLiteral("/rest/programRecommendation"), Method::Get, bind(&StoreService::recommendations));
    route(QStringLiteral("/rest/programBinary"), Method::Post, bind(&StoreService::uploadBinary));
    route(QStringLiteral("/rest/programBinary"), Method::Get, bind(&StoreService::binaryUrl));
    route(QStringLiteral("/rest/user"), Method::Get, bind(&StoreService::users));
    route(QStringLiteral("/snippet"), Method::Get, bind(&StoreService::snippetPage));
    routeWithKey(QStringLiteral("/files/"), bind(&StoreService::file));
    routeWithKey(QStringLiteral("/images/"), bind(&StoreService::image));
}

} // namespace quillmarsh
