#pragma once

#include "service/ClientIdentity.h"
#include "service/StoreReply.h"
#include "service/StoreRequest.h"
#include "service/TransportLimits.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace quillmarsh::transport {
class BodySpool;
class MessageBudget;
}

namespace quillmarsh {

class StoreService;

// One open WebSocket as the code above the transport sees it; callable from any thread.
class WebSocketPeer {
public:
    virtual ~WebSocketPeer() = default;
    // `written` (when given) is told, on a transport thread, whether the frame
    // went out whole: false when the socket ended before.
    virtual void send(QByteArray text, std::function<void(bool)> written = {}) = 0;
    // Closes after every frame sent before.
    virtual void close(int code, QByteArray reason) = 0;
};

// Receives the text frames of one WebSocket, one at a time, on a transport thread.
class WebSocketListener {
public:
    virtual ~WebSocketListener() = default;
    // `handled` is called (from any thread) once the frame has been dealt
    // with: the socket stops reading while a few frames wait for it.
    virtual void received(QByteArray text, std::function<void()> handled) = 0;
    // The socket ended (either side); nothing is received after it.
    virtual void closed() = 0;
};

struct WebSocketRequest {
    QByteArray authorization;
    // The caller's client key, as StoreRequest::clientAddress.
    QString clientAddress;
};

// What a request must bring before its body is read: no token, any valid
// one (signed-out or a session), or a session's.
enum class RouteToken { none, any, session };
// What the transport checks of a request before reading its body.
struct RouteAdmission {
    // Body of a request to a route that takes none (a GET): a few stray bytes at most.
    static constexpr std::size_t noBodyBytes = 64;

    RouteToken token = RouteToken::none;
    // Largest body; 0: the transport's limit for small bodies (for a GET route: noBodyBytes).
    std::size_t bodyBytes = 0;
};

// The HTTP and WebSocket face of the store, on Boost.Beast: an io_context per
// core, each run by its own thread. Each connection reads a request, has it
// handled, writes the reply and only then reads the next, so pipelined requests
// are answered in order; every phase has a time limit and every request a size
// limit. Handlers that may block run on pools apart from the io threads: writes
// (a write waiting for SQLite's lock never holds up a listing), password
// hashing, and reads of PostgreSQL; a read of SQLite runs on the connection's
// own thread while it is quick, and moves to the read pool once it is not.
class StoreServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<StoreReply(const StoreRequest&)>;
    using Extension = std::function<void(StoreServer&)>;
    // Called on a transport thread when a WebSocket on its path has opened.
    using WebSocketRoute =
        std::function<std::shared_ptr<WebSocketListener>(std::shared_ptr<WebSocketPeer>, const WebSocketRequest&)>;
    // `lookUps`: sign-ins' and sign-ups' look-ups and checks of tokens, on
    // read threads kept for them; `accounts`: password hashing.
    enum class Pool { reads, lookUps, writes, accounts };
    enum class Method { get, post };
    using Token = RouteToken;
    using Admission = RouteAdmission;

    explicit StoreServer(StoreService& service, TransportLimits limits = {}, QObject* parent = nullptr);
    ~StoreServer() override;

    // Binds and starts serving. Throws std::runtime_error when the address
    // cannot be bound, or the descriptor limit cannot hold what the store
    // holds for itself with room for clients. Answers the port (the chosen one when `port` is 0).
    // A service without a public URL gets the listening address as its own.
    quint16 listen(const QHostAddress& address, quint16 port);

    // Routes and extensions are added before listen().
    void install(const Extension& extension) { extension(*this); }
    void route(Method method, const QByteArray& path, Handler handler, Pool pool = Pool::reads,
               Admission admission = {});
    // "/files/" + key: the key (one path segment) comes in StoreRequest::pathKey.
    void routeWithKey(const QByteArray& prefix, Handler handler);
    void routeWebSocket(const QByteArray& path, WebSocketRoute route);

    // Threads of the read pool (before listen(); 0 keeps one per core, at least 4).
    void setReadThreads(int threads);
    // The most database connections the process opens: the read and write
    // pools' threads are cut to fit it beside the store's upkeep (before
    // listen(); 0 keeps the pools' own sizes).
    void setDatabaseConnections(int connections);
    // Descriptors an extension holds for itself (its own sockets), kept from
    // those of requests; before listen().
    void reserveDescriptors(int descriptors);
    // Runs blocking work (a database look-up) on a pool; on the read pool
    // as a turn of `client` (a client key, as StoreRequest::clientAddress).
    void run(Pool pool, std::function<void()> work, const QString& client = {});
    // The io_context of the transport's threads, for non-blocking work that
    // belongs with the sockets (the chat relay). It outlives every extension.
    boost::asio::io_context& ioContext();

    StoreService& service() { return m_service; }
    const TransportLimits& limits() const { return m_limits; }
    // The proxies whose X-Forwarded-For tells the client of a connection.
    const TrustedProxies& trustedProxies() const { return m_trustedProxies; }
    // The files of request bodies too large for memory.
    transport::BodySpool& bodySpool();
    // The memory of WebSocket messages being received, shared by the server's sockets.
    std::shared_ptr<transport::MessageBudget> messageBudget() const;
    // The memory of WebSocket frames sent and not yet read by their clients.
    std::shared_ptr<transport::MessageBudget> unreadBudget() const;
    // HTTP replies held past one piece until their clients have read them.
    std::shared_ptr<transport::MessageBudget> replyBudget() const;

    // The reply of a handler, with failures turned into envelopes.
    static StoreReply answer(const Handler& handler, const StoreRequest& request);

    // For the transport's sessions: finds the route of a request and answers
    // its reply at once when it runs on the calling thread (no route, or a
    // quick read of a database that never makes reads wait); otherwise calls
    // `done` with it later, on a pool thread.
    std::optional<StoreReply> dispatch(Method method, const QByteArray& path, StoreRequest request,
                                       std::function<void(StoreReply)> done);
    const WebSocketRoute* webSocketRoute(const QByteArray& path) const;
    // The admission of the route of a request; none when no route answers it.
    std::optional<Admission> admission(Method method, const QByteArray& path) const;
    // The refusal of a request no route answers: 405 when the path has a
    // route for another method (GET ones take HEAD too), else 404.
    StoreReply noRoute(const QByteArray& path) const;
    // Checks the token an admission asks for, as a turn of `client`; calls
    // `done` with the refusal, if any, or else the caller's account (empty
    // when not signed in), on this thread or a pool's.
    void admit(Token token, QByteArray authorization, const QString& client,
               std::function<void(std::optional<StoreReply>, QString account)> done);
    // "http://HOST:PORT" of the listening socket, once listening.
    const QString& listeningUrl() const { return m_listeningUrl; }

    struct State;

private:
    struct Route {
        Method method;
        QByteArray path;
        bool withKey;
        Handler handler;
        Pool pool;
        Admission admission;

        bool matches(Method wanted, const QByteArray& target) const;
    };

    void addRoutes();
    // Starts the pools and threads that hold database connections and sets
    // what requests may hold; throws std::runtime_error when the descriptor
    // limit leaves too little past the store's own, naming what lets it start.
    void budgetDescriptors();
    void openConnections(bool transportReads);
    void accept();

    StoreService& m_service;
    TransportLimits m_limits;
    TrustedProxies m_trustedProxies;
    std::vector<Route> m_routes;
    std::vector<std::pair<QByteArray, WebSocketRoute>> m_webSockets;
    QString m_listeningUrl;
    bool m_readsInline;
    int m_databaseConnections = 0;
    std::unique_ptr<State> m_state;
};

} // namespace quillmarsh
