#include "service/StoreServer.h"

#include "core/Logger.h"
#include "service/HttpSession.h"
#include "service/MessageBudget.h"
#include "service/ReadQueue.h"
#include "service/StoreAuthorizer.h"
#include "service/StoreDatabase.h"
#include "service/StoreError.h"
#include "service/StoreService.h"
#include "service/Transport.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <deque>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include <cerrno>
#include <cstdint>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillmarsh {

using namespace transport;

namespace {

// Refused connections that read what their clients still send at once, each
// for a few seconds at most; counted among the descriptors the store holds.
constexpr int lingeringRefusals = 32;

class RefusedConnection;

} // namespace

struct StoreServer::State {
    State(const TransportLimits& limits, qint64 diskReserve)
        : descriptors(std::make_shared<DescriptorBudget>()),
          spool(spoolFolder(limits), limits.spoolBytesPerClient, limits.spoolBytes, diskReserve, descriptors),
          // Past the descriptors' budget, a connection is refused as past this.
          addresses(std::make_shared<AddressSlots>(limits.connectionsPerAddress,
                                                   limits.connections > 0 ? limits.connections
                                                                          : std::numeric_limits<int>::max(),
                                                   descriptors)),
          messages(std::make_shared<MessageBudget>(limits.webSocketReceivingBytesPerNetwork,
                                                   limits.webSocketReceivingBytes)),
          unread(std::make_shared<MessageBudget>(limits.webSocketUnreadBytesPerNetwork, limits.webSocketUnreadBytes)),
          replies(std::make_shared<MessageBudget>(limits.replyUnreadBytesPerNetwork, limits.replyUnreadBytes)),
          contexts(makeContexts()),
          acceptor(*contexts.front()),
          acceptRetry(*contexts.front())
    {
        for (const auto& context : contexts) {
            running.push_back(net::make_work_guard(*context));
            // A timer makes the context's event loop (its epoll, wake-up and
            // timer descriptors) now, so they are open when the store counts its own.
            eventLoops.emplace_back(*context);
        }
    }

    // An io_context per core, each run by its own thread, and each connection
    // on one of them: a connection's handlers follow one another on one thread,
    // with no hand-over (and wake-up) between threads.
    static std::vector<std::unique_ptr<net::io_context>> makeContexts()
    {
        std::vector<std::unique_ptr<net::io_context>> contexts(std::max(1u, std::thread::hardware_concurrency()));
        for (auto& context : contexts)
            context = std::make_unique<net::io_context>(1);
        return contexts;
    }

    // Without a folder named for it (a store on a remote database): the
    // system's temporary folder, in which it makes one of its own.
    static QString spoolFolder(const TransportLimits& limits)
    {
        if (!limits.spoolFolder.empty())
            return QString::fromStdString(limits.spoolFolder);
        const QString temporary = QFileInfo(QDir::tempPath()).canonicalFilePath();
        return temporary.isEmpty() ? QDir::tempPath() : temporary;
    }

    net::io_context& nextContext() { return *contexts[next++ % contexts.size()]; }

    // Declared first, so they outlive the sessions that the io_contexts destroy.
    std::shared_ptr<DescriptorBudget> descriptors;
    BodySpool spool;
    std::shared_ptr<AddressSlots> addresses;
    std::shared_ptr<MessageBudget> messages;
    std::shared_ptr<MessageBudget> unread;
    std::shared_ptr<MessageBudget> replies;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> running;
    // Only the accepting handler (on the first context's thread) counts on.
    std::size_t next = 0;
    // Refused connections still reading their clients' last bytes, oldest
    // first; only the accepting handler uses it.
    std::deque<std::weak_ptr<RefusedConnection>> refused;
    tcp::acceptor acceptor;
    net::steady_timer acceptRetry;
    std::vector<net::steady_timer> eventLoops;
    std::vector<std::thread> threads;
    // The read and write pools' threads each keep a database connection for
    // their whole life, opened before the store counts its descriptors; so
    // do the transport threads where reads run on them (SQLite).
    int readThreads = defaultReadThreads();
    int writeThreads = int(std::max(2u, std::thread::hardware_concurrency() / 2));
    // Made at listen(), once their sizes are known.
    std::optional<net::thread_pool> reads;
    std::optional<net::thread_pool> writes;
    // Sign-up and sign-in hash passwords (slow, memory-hard): a burst of them
    // never holds up reads. They hold no database connection: their database
    // steps run on the read and write pools.
    std::optional<net::thread_pool> accounts;
    // Descriptors the store's extensions hold for themselves (their own sockets).
    int extensionDescriptors = 0;

    static int defaultReadThreads() { return int(std::max(4u, std::thread::hardware_concurrency())); }

    net::thread_pool& pool(Pool which)
    {
        return which == Pool::reads ? *reads : which == Pool::writes ? *writes : *accounts;
    }

    // On the read threads, sign-ins' and sign-ups' look-ups and the checks
    // of tokens (Pool::lookUps) run on threads no read takes, ahead of the
    // reads waiting there; searches leave a share of the threads to listings
    // and downloads. Each kind takes turns by the client's network (an IPv6
    // /48), so that taking more addresses of one network buys no more turns.
    void post(Pool which, std::function<void()> work, const QString& client = {}, bool search = false)
    {
        using Kind = ReadQueue::Kind;
        if (which == Pool::reads || which == Pool::lookUps)
            readQueue->post(*reads, std::move(work),
                            which == Pool::lookUps ? Kind::lookUp : search ? Kind::search : Kind::read,
                            clientNetwork(client));
        else
            net::post(pool(which), std::move(work));
    }
    // Made with the read pool.
    std::optional<ReadQueue> readQueue;
};

namespace {

// Body of a sign-in or a sign-up: an e-mail address, a display name of a few
// characters and a password, with ample room for long ones.
constexpr std::size_t accountBodyBytes = 8 * 1024;

// How long a read may run on a transport thread before it is moved to the
// pool: about what a kept page or a first page built afresh takes.
constexpr auto inlineReadBudget = std::chrono::microseconds(500);

const Logger& logger()
{
    static const Logger instance(QStringLiteral("Store"));
    return instance;
}

std::string overCapReply(const QString& message)
{
    const StoreReply envelope = StoreReply::failure(503, message);
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " + std::to_string(envelope.body.size()) + "\r\n\r\n" + envelope.body.toStdString();
}

const std::string& overCapReply(AddressSlots::Refusal refusal)
{
    static const std::string perAddress =
        overCapReply(QStringLiteral("too many connections from this address; try again later"));
    static const std::string total = overCapReply(QStringLiteral("the store has too many connections; try again later"));
    return refusal == AddressSlots::Refusal::total ? total : perAddress;
}

// A connection refused over a cap as it is accepted, whose client may be
// sending a request body still (one that sends its body after its header
// does). Closed at once with that body unread, the connection would be reset,
// and the client, its send failing, would never read the refusal. So its bytes
// are read and thrown away for a while after the refusal, as after any refused
// request.
class RefusedConnection : public std::enable_shared_from_this<RefusedConnection> {
public:
    explicit RefusedConnection(tcp::socket&& socket) : m_stream(std::move(socket)) {}

    void run(AddressSlots::Refusal refusal)
    {
        beast::error_code ignored;
        tcp::socket& socket = m_stream.socket();
        socket.non_blocking(true, ignored);
        socket.write_some(net::buffer(overCapReply(refusal)), ignored);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        // One deadline for the whole wait: a client dribbling bytes cannot stretch it.
        m_stream.expires_after(HttpSession::lingerTime);
        drain();
    }

    // Ends the wait early, from any thread.
    void cut()
    {
        net::post(m_stream.get_executor(), [self = shared_from_this()] { self->m_stream.close(); });
    }

private:
    void drain()
    {
        m_stream.async_read_some(net::buffer(m_scrap), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (!error)
                self->drain();
        });
    }

    beast::tcp_stream m_stream;
    std::array<char, 4096> m_scrap;
};

// At most `lingeringRefusals` refused connections read what their clients
// still send; a newer one cuts the oldest short, so that each has had the
// time that many refusals took since its own, and a flood of them holds no
// more descriptors than that.
void refuse(std::deque<std::weak_ptr<RefusedConnection>>& refused, tcp::socket&& socket,
            AddressSlots::Refusal refusal)
{
    std::erase_if(refused, [](const std::weak_ptr<RefusedConnection>& connection) { return connection.expired(); });
    if (refused.size() >= std::size_t(lingeringRefusals)) {
        if (const auto oldest = refused.front().lock())
            oldest->cut();
        refused.pop_front();
    }
    auto connection = std::make_shared<RefusedConnection>(std::move(socket));
    refused.push_back(connection);
    connection->run(refusal);
}

// Runs an io_context to its end. A handler that throws ends only the
// connection it belongs to (its operations are gone with it); the thread
// logs it and goes on serving the others.
void runSurvivingExceptions(net::io_context& io)
{
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            logger().error(QStringLiteral("a connection failed: ") + QString::fromUtf8(error.what()));
        } catch (...) {
            logger().error(QStringLiteral("a connection failed"));
        }
    }
}

// A transport thread handles each event in microseconds and waits again; a
// pool thread may compute for long (a search). Asked for a short slice, the
// scheduler (Linux's EEVDF, from 6.12) runs a transport thread as it wakes,
// ahead of a pool thread in mid-slice, so that a request needing no database
// waits for no search when every core is busy. Its share of the processor is
// unchanged; a kernel that knows no such slice ignores it.
void askForShortSlices()
{
    // A policy an operator chose (chrt) is left as it is.
    if (::sched_getscheduler(0) != SCHED_OTHER)
        return;
    // The kernel's struct sched_attr as first defined (its header clashes with glibc's).
    struct {
        std::uint32_t size;
        std::uint32_t sched_policy;
        std::uint64_t sched_flags;
        std::int32_t sched_nice;
        std::uint32_t sched_priority;
        std::uint64_t sched_runtime;
        std::uint64_t sched_deadline;
        std::uint64_t sched_period;
    } attributes{};
    attributes.size = sizeof attributes;
    attributes.sched_policy = SCHED_OTHER;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    attributes.sched_nice = errno == 0 ? nice : 0;
    attributes.sched_runtime = std::chrono::nanoseconds(std::chrono::microseconds(100)).count();
    ::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

// Pool work that throws is logged and dropped; the pool thread goes on.
template<class Work>
auto surviving(Work work)
{
    return [work = std::move(work)]() mutable {
        try {
            work();
        } catch (const std::exception& error) {
            logger().error(QStringLiteral("background work failed: ") + QString::fromUtf8(error.what()));
        } catch (...) {
            logger().error(QStringLiteral("background work failed"));
        }
    };
}

// A read that may be slow together with others of its kind: what a search
// costs depends on the texts it finds, not on what it returns.
bool searches(const StoreRequest& request)
{
    return !request.query.queryItemValue(QStringLiteral("searchText")).isEmpty();
}

} // namespace

StoreServer::StoreServer(StoreService& service, TransportLimits limits, QObject* parent)
    : QObject(parent),
      m_service(service),
      m_limits(limits),
      m_trustedProxies(m_limits.trustedProxies),
      m_readsInline(service.readsNeverWait()),
      m_state(std::make_unique<State>(m_limits, service.limits().diskReserveBytes))
{
    m_state->accounts.emplace(service.accountThreads());
    addRoutes();
}

StoreServer::~StoreServer()
{
    // The io threads and pools end before any extension (a child object) goes,
    // so nothing calls into one that is gone; the extensions go before the
    // io_contexts, whose strands they may hold.
    for (const auto& context : m_state->contexts)
        context->stop();
    for (std::thread& thread : m_state->threads)
        thread.join();
    {
        // No reply can be sent any more: the work under way gives up rather
        // than wait for another program's lock, and is never acknowledged.
        const StoreDatabase::Abandonment abandoned(m_service.database());
        // The account threads first: they may wait for a step of theirs on the other pools.
        for (auto* pool : {&m_state->accounts, &m_state->reads, &m_state->writes}) {
            if (*pool) {
                (*pool)->stop();
                (*pool)->join();
            }
        }
    }
    qDeleteAll(findChildren<QObject*>(Qt::FindDirectChildrenOnly));
    m_service.setDatabaseSteps({});
    m_state.reset();
}

BodySpool& StoreServer::bodySpool()
{
    return m_state->spool;
}

std::shared_ptr<MessageBudget> StoreServer::messageBudget() const
{
    return m_state->messages;
}

std::shared_ptr<MessageBudget> StoreServer::unreadBudget() const
{
    return m_state->unread;
}

std::shared_ptr<MessageBudget> StoreServer::replyBudget() const
{
    return m_state->replies;
}

net::io_context& StoreServer::ioContext()
{
    return *m_state->contexts.front();
}

quint16 StoreServer::listen(const QHostAddress& address, quint16 port)
{
    beast::error_code error;
    const net::ip::address ip = net::ip::make_address(address.toString().toStdString(), error);
    const tcp::endpoint endpoint(ip, port);
    tcp::acceptor& acceptor = m_state->acceptor;
    if (!error)
        acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.set_option(net::socket_base::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error(QStringLiteral("cannot listen on %1:%2: %3")
                                     .arg(address.toString())
                                     .arg(port)
                                     .arg(QString::fromStdString(error.message()))
                                     .toStdString());
    const quint16 bound = acceptor.local_endpoint().port();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    m_listeningUrl = QStringLiteral("http://%1:%2").arg(host).arg(bound);
    // Before the first request can be read.
    if (m_service.publicUrl().isEmpty())
        m_service.setPublicUrl(m_listeningUrl);

    budgetDescriptors();
    accept();
    return bound;
}

void StoreServer::reserveDescriptors(int descriptors)
{
    m_state->extensionDescriptors += descriptors;
}

void StoreServer::setDatabaseConnections(int connections)
{
    m_databaseConnections = connections;
}

// What the store holds for itself is counted in this one place. Everything it
// keeps for its life is open by then and counted as it is (databases and
// their connections, the listening socket, the spool folder, the event loops);
// what comes and goes for its own work (its extensions' sockets, a connection
// being refused, a name being resolved) is added to it.
void StoreServer::budgetDescriptors()
{
    StoreDatabase& database = m_service.database();
    State& state = *m_state;
    const bool transportReads = m_readsInline;
    const int perThread = database.descriptorsPerThread();
    // The upkeep's connections are open already, and counted as such.
    const int upkeep = database.connectionThreads();
    if (m_databaseConnections > 0) {
        const int pools = std::max(2, m_databaseConnections - upkeep);
        state.writeThreads = std::clamp(pools / 3, 1, state.writeThreads);
        state.readThreads = std::min(state.readThreads, pools - state.writeThreads);
    }
    const int transportThreads = int(state.contexts.size());
    const int connectionThreads = state.readThreads + state.writeThreads + (transportReads ? transportThreads : 0);

    DescriptorBudget::Own own;
    own.open = DescriptorBudget::openDescriptors();
    own.threads = connectionThreads;
    own.perThread = perThread;
    own.passing = 16 + lingeringRefusals + state.extensionDescriptors;
    const int limit = DescriptorBudget::processLimit();
    if (limit - own.total() < DescriptorBudget::leastForRequests) {
        // The most connections of the pools that fit, at least a read and a write thread.
        const int room = limit - DescriptorBudget::leastForRequests - own.open - own.passing
            - (transportReads ? transportThreads * perThread : 0);
        const int fitting = room / perThread;
        const QString fewer = fitting >= 2
            ? QStringLiteral(", or start it with --database-connections %1").arg(fitting + upkeep)
            : QString();
        throw std::runtime_error(
            QStringLiteral("the descriptor limit of %1 cannot hold the store's own %2 descriptors (%3 open, and the "
                           "database connections of %4 threads: %5 read, %6 write%7) with room for %8 connections: "
                           "raise the limit (ulimit -n; the hard limit, RLIMIT_NOFILE) to at least %9%10")
                .arg(limit)
                .arg(own.total())
                .arg(own.open)
                .arg(connectionThreads)
                .arg(state.readThreads)
                .arg(state.writeThreads)
                .arg(transportReads ? QStringLiteral(", %1 transport").arg(transportThreads) : QString())
                .arg(DescriptorBudget::leastForRequests)
                .arg(own.total() + DescriptorBudget::leastForRequests)
                .arg(fewer)
                .toStdString());
    }
    openConnections(transportReads);
    // Counted again now that every thread's connections are open: what the store really holds.
    own.open = DescriptorBudget::openDescriptors();
    own.threads = 0;
    state.descriptors->setTotal(std::max(0, limit - own.total()));
    // Each thread's connections (on SQLite a read connection beside its
    // statements'), and the upkeep's one each.
    logger().info(QStringLiteral("%1 descriptors held by the store, %2 for requests; %3 database connections open")
                      .arg(own.total())
                      .arg(limit - own.total())
                      .arg(connectionThreads * database.connectionsPerThread() + upkeep));
}

// Starts the pools and the transport's threads, each opening its database
// connections first; throws when one cannot.
void StoreServer::openConnections(bool transportReads)
{
    State& state = *m_state;
    const int transportThreads = transportReads ? int(state.contexts.size()) : 0;
    // Shared with the threads, which may still be leaving the latch as this returns.
    struct Opening {
        explicit Opening(StoreDatabase& database, int threads) : database(database), opened(threads) {}
        StoreDatabase& database;
        std::latch opened;
        std::mutex mutex;
        QString failure;
        int succeeded = 0;

        void open()
        {
            try {
                database.openConnections();
                const std::lock_guard lock(mutex);
                ++succeeded;
            } catch (const std::exception& error) {
                const std::lock_guard lock(mutex);
                failure = QString::fromUtf8(error.what());
            }
        }
    };
    auto opening = std::make_shared<Opening>(m_service.database(),
                                             state.readThreads + state.writeThreads + transportThreads);
    // Every thread of a pool takes one opening, and holds it until all have theirs.
    auto openOnEach = [&](net::thread_pool& pool, int threads) {
        for (int i = 0; i < threads; ++i)
            net::post(pool, [opening] {
                opening->open();
                opening->opened.arrive_and_wait();
            });
    };
    state.reads.emplace(state.readThreads);
    state.readQueue.emplace(state.readThreads);
    state.writes.emplace(state.writeThreads);
    openOnEach(*state.reads, state.readThreads);
    openOnEach(*state.writes, state.writeThreads);
    for (const auto& context : state.contexts)
        state.threads.emplace_back([context = context.get(), opening = transportReads ? opening : nullptr]() mutable {
            askForShortSlices();
            if (opening) {
                opening->open();
                opening->opened.count_down();
                opening.reset();
            }
            runSurvivingExceptions(*context);
        });
    opening->opened.wait();
    const std::lock_guard lock(opening->mutex);
    if (!opening->failure.isEmpty()) {
        // PostgreSQL's connection slots (in all, per database or per role)
        // are taken: as many as did open fit, the upkeep's included.
        const int upkeep = m_service.database().connectionThreads();
        const bool full = opening->failure.contains(QLatin1String("too many clients"))
            || opening->failure.contains(QLatin1String("too many connections"))
            || opening->failure.contains(QLatin1String("connection slots are reserved"));
        const int fitting = opening->succeeded + upkeep;
        const QString fewer = !full ? QString()
            : opening->succeeded >= 2
            ? QStringLiteral("; start it with --database-connections %1, or let the database take more").arg(fitting)
            : QStringLiteral("; let the database take more connections (PostgreSQL's max_connections)");
        throw std::runtime_error(QStringLiteral("cannot open the database connections of the store's threads: %1%2")
                                     .arg(opening->failure, fewer)
                                     .toStdString());
    }
    m_service.setDatabaseSteps([this](StoreService::Step step, const QString& client, const std::function<void()>& work) {
        // A step the pool drops as it stops breaks its promise, and so fails.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        m_state->post(step == StoreService::Step::write ? Pool::writes : Pool::lookUps, [done, &work] {
            try {
                work();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        }, client);
        finished.get();
    });
}

void StoreServer::accept()
{
    m_state->acceptor.async_accept(net::make_strand(m_state->nextContext()), [this](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted)
            return;
        if (error) {
            // Out of descriptors (or similar): pause instead of spinning on the
            // pending connection; time-outs free descriptors meanwhile.
            logger().warning(QStringLiteral("cannot accept a connection: %1").arg(QString::fromStdString(error.message())));
            m_state->acceptRetry.expires_after(std::chrono::milliseconds(100));
            m_state->acceptRetry.async_wait([this](beast::error_code waitError) {
                if (!waitError)
                    accept();
            });
            return;
        }
        beast::error_code ignored;
        // Each reply goes out in one write: nothing to gain from holding back its last segment.
        socket.set_option(tcp::no_delay(true), ignored);
        const tcp::endpoint remote = socket.remote_endpoint(ignored);
        // The next accept is under way before anything here can throw.
        accept();
        AddressSlots::Refusal refusal{};
        if (auto slot = m_state->addresses->take(remote.address(), &refusal, m_trustedProxies.contains(remote.address()))) {
            std::make_shared<HttpSession>(std::move(socket), *this, std::move(slot))->run();
        } else {
            refuse(m_state->refused, std::move(socket), refusal);
        }
    });
}

void StoreServer::route(Method method, const QByteArray& path, Handler handler, Pool pool, Admission admission)
{
    if (method == Method::get && admission.bodyBytes == 0)
        admission.bodyBytes = Admission::noBodyBytes;
    m_routes.push_back(Route{method, path, false, std::move(handler), pool, admission});
}

void StoreServer::routeWithKey(const QByteArray& prefix, Handler handler)
{
    // A file or picture is read a piece at a time as it is sent, each piece through a read thread's connection.
    Admission admission;
    admission.bodyBytes = Admission::noBodyBytes;
    m_routes.push_back(Route{Method::get, prefix, true, std::move(handler), Pool::reads, admission});
}

bool StoreServer::Route::matches(Method wanted, const QByteArray& target) const
{
    if (wanted != method)
        return false;
    if (!withKey)
        return target == path;
    return target.startsWith(path) && target.size() > path.size() && target.indexOf('/', path.size()) < 0;
}

std::optional<StoreServer::Admission> StoreServer::admission(Method method, const QByteArray& path) const
{
    for (const Route& route : m_routes)
        if (route.matches(method, path))
            return route.admission;
    return std::nullopt;
}

StoreReply StoreServer::noRoute(const QByteArray& path) const
{
    QByteArray allowed;
    for (const Method method : {Method::get, Method::post})
        if (admission(method, path))
            allowed += (allowed.isEmpty() ? "" : ", ") + QByteArray(method == Method::get ? "GET, HEAD" : "POST");
    if (allowed.isEmpty())
        return StoreReply::failure(StoreError::notFound, QStringLiteral("no such path"));
    StoreReply reply = StoreReply::failure(StoreError::methodNotAllowed, QStringLiteral("this path takes only %1").arg(QString::fromLatin1(allowed)));
    reply.headers << qMakePair(QByteArrayLiteral("Allow"), allowed);
    return reply;
}

void StoreServer::admit(Token token, QByteArray authorization, const QString& client,
                        std::function<void(std::optional<StoreReply>, QString account)> done)
{
    auto check = [this, token, authorization = std::move(authorization), done = std::move(done)] {
        StoreRequest request;
        request.authorization = authorization;
        QString account;
        const StoreReply reply = answer(
            [this, token, &account](const StoreRequest& caller) {
                const StoreAuthorizer& authorizer = m_service.authorizer();
                if (token == Token::session)
                    account = authorizer.requireSession(caller.authorization, m_service.repository());
                else
                    authorizer.authorize(caller.authorization, m_service.repository());
                return StoreReply::success();
            },
            request);
        done(reply.httpStatus == 200 ? std::nullopt : std::optional<StoreReply>(reply), account);
    };
    if (m_readsInline)
        return check();
    m_state->post(Pool::lookUps, surviving(std::move(check)), client);
}

void StoreServer::routeWebSocket(const QByteArray& path, WebSocketRoute route)
{
    m_webSockets.emplace_back(path, std::move(route));
}

const StoreServer::WebSocketRoute* StoreServer::webSocketRoute(const QByteArray& path) const
{
    for (const auto& [routePath, route] : m_webSockets)
        if (routePath == path)
            return &route;
    return nullptr;
}

void StoreServer::setReadThreads(int threads)
{
    if (threads > 0)
        m_state->readThreads = threads;
}

void StoreServer::run(Pool pool, std::function<void()> work, const QString& client)
{
    m_state->post(pool, surviving(std::move(work)), client);
}

StoreReply StoreServer::answer(const Handler& handler, const StoreRequest& request)
{
    try {
        return handler(request);
    } catch (const StoreError& error) {
        return StoreReply::failure(error.code(), error.message());
    } catch (const std::exception& error) {
        logger().error(QStringLiteral("request failed: ") + QString::fromUtf8(error.what()));
        return StoreReply::failure(StoreError::internal, QStringLiteral("the store failed to answer"));
    } catch (...) {
        logger().error(QStringLiteral("request failed"));
        return StoreReply::failure(StoreError::internal, QStringLiteral("the store failed to answer"));
    }
}

std::optional<StoreReply> StoreServer::dispatch(Method method, const QByteArray& path, StoreRequest request,
                                                std::function<void(StoreReply)> done)
{
    for (const Route& route : m_routes) {
        if (!route.matches(method, path))
            continue;
        if (route.withKey)
            request.pathKey = QString::fromUtf8(path.mid(route.path.size()));
        // A quick read is answered on the connection's thread: two thread
        // switches cost more than it does (a kept page, an entry by id). One
        // that would wait or run long is stopped and run again on the read
        // pool, so it never holds up the thread's other connections; a search
        // that is not kept goes there before it reads what it finds. Files
        // and pictures are read whole in one step, which no budget can stop:
        // always on the pool.
        if (route.pool == Pool::reads && m_readsInline && !route.withKey) {
            const InlineReads inlineReads(inlineReadBudget);
            StoreReply reply = answer(route.handler, request);
            if (!inlineReads.stopped())
                return reply;
        }
        const QString client = request.clientAddress;
        const bool search = searches(request);
        m_state->post(route.pool,
                  surviving([handler = &route.handler, request = std::move(request), done = std::move(done)]() mutable {
                      done(answer(*handler, request));
                  }), client, search);
        return std::nullopt;
    }
    return noRoute(path);
}

void StoreServer::addRoutes()
{
    StoreService* s = &m_service;
    auto bind = [s](StoreReply (StoreService::*member)(const StoreRequest&)) -> Handler {
        return [s, member](const StoreRequest& request) { return (s->*member)(request); };
    };
    // Bodies are read only for callers the route would answer, and only the
    // upload's may be large; a sign-in's or sign-up's is a few short texts.
    const Admission account{Token::any, std::min(accountBodyBytes, m_limits.smallBodyBytes)};
    route(Method::post, "/api/signUpUsingEmail", bind(&StoreService::signUp), Pool::accounts, account);
    route(Method::post, "/api/signInUsingEmail", bind(&StoreService::signIn), Pool::accounts, account);
    route(Method::get, "/rest/program", bind(&StoreService::programs));
    route(Method::post, "/rest/program", bind(&StoreService::postProgram), Pool::writes, {Token::session});
    route(Method::get, "/rest/programRecommendation", bind(&StoreService::recommendations));
    route(Method::post, "/rest/programBinary", bind(&StoreService::uploadBinary), Pool::writes,
          {Token::session, m_limits.bodyBytes});
    route(Method::get, "/rest/programBinary", bind(&StoreService::binaryUrl));
    route(Method::get, "/rest/user", bind(&StoreService::users));
    route(Method::get, "/snippet", bind(&StoreService::snippetPage));
    routeWithKey("/files/", bind(&StoreService::file));
    routeWithKey("/images/", bind(&StoreService::image));
}

} // namespace quillmarsh
