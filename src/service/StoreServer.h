#pragma once

#include "service/StoreReply.h"
#include "service/StoreRequest.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QObject>
#include <QThreadPool>
#include <functional>

namespace quillmarsh {

class StoreService;

class StoreConnections;

// The HTTP face of the store: one QHttpServer serving the REST, account, file
// and image paths. Route handlers copy what they need of the request and hand
// the work to a worker pool (password hashing and database statements never
// run on the event loop); the reply is written back on the server's thread,
// unless the caller has hung up meanwhile.
class StoreServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<StoreReply(const StoreRequest&)>;
    // Adds routes or sockets to the setup, e.g. a WebSocket relay. Qt 6.4 upgrades
    // a WebSocket request only when a route has taken it: register a responder
    // route for the path that writes nothing, and take the socket from
    // http().nextPendingWebSocketConnection() on newWebSocketConnection.
    using Extension = std::function<void(StoreServer&)>;

    explicit StoreServer(StoreService& service, QObject* parent = nullptr);
    ~StoreServer() override;

    // Throws std::runtime_error when the address cannot be bound. Answers the
    // port (the chosen one when `port` is 0).
    quint16 listen(const QHostAddress& address, quint16 port);

    void install(const Extension& extension) { extension(*this); }

    // Runs the handler on a worker thread and answers through the responder; a
    // thrown StoreError becomes its envelope. Call it from a route handler.
    void dispatch(const QHttpServerRequest& request, QHttpServerResponder&& responder, Handler handler,
                  const QString& pathKey = QString(), QThreadPool* pool = nullptr);

    QHttpServer& http() { return m_http; }
    QThreadPool& workers() { return m_workers; }
    StoreService& service() { return m_service; }

    // The reply of a handler, with failures turned into envelopes.
    static StoreReply answer(const Handler& handler, const StoreRequest& request);

private:
    void addRoutes();
    void route(const QString& path, QHttpServerRequest::Method method, Handler handler, QThreadPool* pool = nullptr);
    void routeWithKey(const QString& prefix, Handler handler);

    StoreService& m_service;
    QHttpServer m_http;
    StoreConnections* m_connections = nullptr;
    QThreadPool m_workers;
    // Sign-up and sign-in hash passwords (slow, memory-hard): they get threads
    // of their own, so a burst of them never holds up reads.
    QThreadPool m_accountWorkers;
    QString m_fallbackOrigin;
};

} // namespace quillmarsh
