// The read threads on PostgreSQL, where every read runs on them and may wait
// on another program's lock: a read whose caller has gone gives its thread
// back, one client's waiting reads hold only its share of them, and searches
// of any number of networks leave threads to sign-ins and listings.
#include "../RawHttpConnection.h"
#include "../StoreTestSupport.h"
#include "service/StoreDatabase.h"
#include "support/GtestWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillmarsh::test;

namespace {

// Statements of the store's database waiting for a lock, counted by their
// ungranted lock requests: a backend's wait event is blank while it checks
// for a deadlock a second into its wait, so a count of wait events can miss it.
#define LOCK_WAITERS                                                                                                   \
    "SELECT COUNT(*) FROM pg_stat_activity a WHERE a.datname = current_database()"                                     \
    " AND EXISTS (SELECT 1 FROM pg_locks l WHERE l.pid = a.pid AND NOT l.granted)"

class StoreReadThreadsTest : public StoreFixture {
protected:
    quint16 port() const { return quint16(m_store->baseUrl().port()); }
    // Whether the store logged a statement cancelled for its caller as a
    // failure. Only that: the housekeeping's own statements give up on the
    // test's lock after a moment, and do when a slow run holds it past a round.
    bool cancelLoggedAsFailure() { return m_store->errorsSoFar().contains("canceling statement due to user request"); }
};

// A TCP relay on 127.0.0.1 in front of the cluster's Unix socket. Every
// connection passes, but one that opens with a cancel request (16 bytes:
// length 16, code 80877102, the backend's id and key) is held unsent until
// release(), as a slow network would hold it.
class CancelHoldingRelay {
public:
    explicit CancelHoldingRelay(const QString& socketPath) : m_socketPath(socketPath.toStdString())
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 64) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept(); });
    }
    ~CancelHoldingRelay()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
            for (int socket : m_sockets)
                ::shutdown(socket, SHUT_RDWR);
        }
        m_changed.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (std::thread& thread : m_threads)
            thread.join();
        ::close(m_listener);
    }
    CancelHoldingRelay(const CancelHoldingRelay&) = delete;
    CancelHoldingRelay& operator=(const CancelHoldingRelay&) = delete;

    quint16 port() const { return m_port; }
    // Cancel requests that have arrived, held or passed.
    int cancels() const { return m_cancels.load(); }
    // Lets the held cancels, and those to come, through.
    void release()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    void accept()
    {
        for (;;) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            const std::lock_guard lock(m_mutex);
            if (client < 0 || m_stopping) {
                if (client >= 0)
                    ::close(client);
                return;
            }
            m_sockets.push_back(client);
            m_threads.emplace_back([this, client] { relay(client); });
        }
    }

    static bool readFully(int socket, unsigned char* into, std::size_t bytes)
    {
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t got = ::recv(socket, into + done, bytes - done, 0);
            if (got <= 0)
                return false;
            done += std::size_t(got);
        }
        return true;
    }
    static bool writeFully(int socket, const unsigned char* from, std::size_t bytes)
    {
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t sent = ::send(socket, from + done, bytes - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += std::size_t(sent);
        }
        return true;
    }

    void relay(int client)
    {
        unsigned char first[8];
        int server = -1;
        if (readFully(client, first, sizeof first)) {
            const auto word = [&](int at) {
                return quint32(first[at]) << 24 | quint32(first[at + 1]) << 16 | quint32(first[at + 2]) << 8
                    | quint32(first[at + 3]);
            };
            if (word(0) == 16 && word(4) == 80877102) {
                ++m_cancels;
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_released || m_stopping; });
            }
            server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, m_socketPath.c_str(), sizeof address.sun_path - 1);
            {
                const std::lock_guard lock(m_mutex);
                m_sockets.push_back(server);
                if (m_stopping)
                    ::shutdown(server, SHUT_RDWR);
            }
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                && writeFully(server, first, sizeof first))
                pump(client, server);
        }
        const std::lock_guard lock(m_mutex);
        for (int socket : {client, server}) {
            if (socket >= 0) {
                m_sockets.remove(socket);
                ::close(socket);
            }
        }
    }

    // Until either side ends.
    static void pump(int client, int server)
    {
        unsigned char buffer[64 * 1024];
        pollfd sides[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (::poll(sides, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (!sides[i].revents)
                    continue;
                const ssize_t got = ::recv(sides[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0 || !writeFully(sides[1 - i].fd, buffer, std::size_t(got)))
                    return;
            }
        }
    }

    std::string m_socketPath;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<int> m_cancels = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    bool m_stopping = false;
    std::list<int> m_sockets;
    std::thread m_acceptor;
    std::vector<std::thread> m_threads;
};

// Another program holds a lock on the entries, so a search waits on it with
// its statement running and the one read thread taken. Once its caller hangs
// up, the statement is cancelled (no error logged for it) and the thread is
// free for the next request while the lock is still held.
TEST_P(StoreReadThreadsTest, ASearchWhoseCallerHasGoneIsCancelledAndItsReadThreadFreed)
{
    restartWith({"--read-threads", "1"});
    const QString lockName = QStringLiteral("entries-lock");
    const QString searchesWaiting = QStringLiteral(
        LOCK_WAITERS " AND a.query LIKE '%SELECT %FROM programs p%ORDER BY p.created_at%'");
    {
        QSqlDatabase outside = databaseBesideTheStore(lockName);
        ASSERT_TRUE(outside.open());
        ASSERT_TRUE(outside.transaction());
        ASSERT_TRUE(QSqlQuery(outside).exec(QStringLiteral("LOCK TABLE programs IN ACCESS EXCLUSIVE MODE")));

        RawHttpConnection search(port());
        ASSERT_TRUE(search.send("GET /rest/program?limit=40&start=0&searchText=lamp HTTP/1.1\r\nHost: h\r\n"
                                "Authorization: " + anonymous().toStdString() + "\r\n\r\n"));
        WAIT_FOR(valueOnDatabase(searchesWaiting).toInt() == 1);
        search.close();
        WAIT_FOR(valueOnDatabase(searchesWaiting).toInt() == 0);

        const HttpReply users = get(QStringLiteral("/rest/user?localId=nobody"));
        EXPECT_EQ(users.code(), 200) << users.body.toStdString();
        EXPECT_EQ(users.data().toArray().size(), 0);
        EXPECT_FALSE(cancelLoggedAsFailure());
        EXPECT_TRUE(outside.rollback());
        outside.close();
    }
    QSqlDatabase::removeDatabase(lockName);
    // The store reads the entries again once the lock has gone.
    EXPECT_EQ(get(QStringLiteral("/rest/program?limit=40&start=0&searchText=lamp")).code(), 200);
}

// The store reaches its database through a relay that holds cancel requests.
// Another program locks the entries, a search waits on the lock, and its
// caller hangs up: the search's cancel is held on its way.
class StoreHeldCancelTest : public StoreReadThreadsTest {
protected:
    static constexpr const char* searchesWaiting =
        LOCK_WAITERS " AND a.query LIKE '%SELECT %FROM programs p%ORDER BY p.created_at%'";

    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // The relay's threads run in this process when it starts the store,
        // and ThreadSanitizer ends a threaded process's child that starts
        // threads; the cancels' own threads live in the store, not here.
        GTEST_SKIP() << "the relay holding cancels is not run under ThreadSanitizer";
#endif
        StoreReadThreadsTest::SetUp();
    }

    void holdASearchsCancel(int readThreads)
    {
        const DatabaseSettings cluster = DatabaseSettings::fromUrl(m_options.databaseUrl);
        m_relay = std::make_unique<CancelHoldingRelay>(
            QStringLiteral("%1/.s.PGSQL.%2").arg(cluster.host).arg(cluster.port));
        ASSERT_NE(m_relay->port(), 0);
        m_options.databaseUrl = QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
                                    .arg(cluster.user)
                                    .arg(m_relay->port())
                                    .arg(cluster.name);
        restartWith({"--read-threads", QString::number(readThreads)});
        m_outside = databaseBesideTheStore(QStringLiteral("entries-lock"));
        ASSERT_TRUE(m_outside.open());
        ASSERT_TRUE(m_outside.transaction());
        ASSERT_TRUE(QSqlQuery(m_outside).exec(QStringLiteral("LOCK TABLE programs IN ACCESS EXCLUSIVE MODE")));

        RawHttpConnection search(port());
        ASSERT_TRUE(search.send("GET /rest/program?limit=40&start=0&searchText=lamp HTTP/1.1\r\nHost: h\r\n"
                                "Authorization: " + anonymous().toStdString() + "\r\n\r\n"));
        WAIT_FOR(valueOnDatabase(searchesWaiting).toInt() == 1);
        search.close();
        WAIT_FOR(m_relay->cancels() == 1);
    }

    void TearDown() override
    {
        StoreReadThreadsTest::TearDown();
        if (m_outside.isOpen()) {
            m_outside.rollback();
            m_outside.close();
        }
        m_outside = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("entries-lock"));
        // The store stops while its connections still pass.
        m_store.reset();
        m_relay.reset();
    }

    RawHttpConnection::Reply users()
    {
        RawHttpConnection other(port(), "127.0.0.2");
        EXPECT_TRUE(other.send("GET /rest/user?localId=nobody HTTP/1.1\r\nHost: h\r\nAuthorization: "
                               + anonymous().toStdString() + "\r\n\r\n"));
        return other.read(60s);
    }

    std::unique_ptr<CancelHoldingRelay> m_relay;
    QSqlDatabase m_outside;
};

// Another thread's statements start while the cancel is held; once it
// passes, the search stops.
TEST_P(StoreHeldCancelTest, AnotherClientsRequestIsAnsweredWhileACancelIsHeldOnItsWay)
{
    // Of three read threads one is kept for sign-ins' look-ups, one holds the
    // search: the request is read on the third.
    holdASearchsCancel(3);
    const RawHttpConnection::Reply reply = users();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(reply.body))["code"].toInt(), 200) << reply.body;
    // The search still waits: its cancel has not passed.
    EXPECT_EQ(valueOnDatabase(searchesWaiting).toInt(), 1);
    m_relay->release();
    WAIT_FOR(valueOnDatabase(searchesWaiting).toInt() == 0);
    EXPECT_FALSE(cancelLoggedAsFailure());
}

// The search ends by itself with its cancel still held: the next statement
// of its connection waits for that cancel only for a while, then runs on a
// connection opened anew, which the cancel cannot reach.
TEST_P(StoreHeldCancelTest, ACancelHeldOnItsWayHoldsUpItsOwnConnectionOnlyForAWhile)
{
    holdASearchsCancel(1);
    ASSERT_TRUE(m_outside.rollback());
    m_outside.close();
    WAIT_FOR(valueOnDatabase(searchesWaiting).toInt() == 0);
    const RawHttpConnection::Reply reply = users();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(reply.body))["code"].toInt(), 200) << reply.body;
    WAIT_FOR(m_store->errorsSoFar().contains("its connection is opened anew"));
    // Released now, the cancel finds nothing of the store's to cancel.
    m_relay->release();
    EXPECT_EQ(get(QStringLiteral("/rest/program?limit=40&start=0&searchText=lamp")).code(), 200);
    EXPECT_EQ(users().status, 200);
}

// Another program locks the documents' table: one client's downloads wait on
// the lock each on the read thread it got. They hold only that client's
// share of the threads, so another client's listing is answered meanwhile;
// once the lock goes, every download is served.
TEST_P(StoreReadThreadsTest, OneClientsWaitingReadsLeaveAnotherClientsListingServed)
{
    restartWith({"--read-threads", "4"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const HttpReply upload = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token,
                                         randomTextDocument(64 * 1024), "application/octet-stream");
    const QString key = upload.data().toObject().value(QStringLiteral("downloadKey")).toString();
    ASSERT_FALSE(key.isEmpty()) << upload.body.left(300).toStdString();
    const QString lockName = QStringLiteral("documents-lock");
    {
        QSqlDatabase outside = databaseBesideTheStore(lockName);
        ASSERT_TRUE(outside.open());
        ASSERT_TRUE(outside.transaction());
        ASSERT_TRUE(QSqlQuery(outside).exec(QStringLiteral("LOCK TABLE binaries IN ACCESS EXCLUSIVE MODE")));

        std::vector<std::unique_ptr<RawHttpConnection>> downloads;
        for (int i = 0; i < 8; ++i) {
            downloads.push_back(std::make_unique<RawHttpConnection>(port()));
            ASSERT_TRUE(downloads.back()->send("GET /files/" + key.toStdString() + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        }
        // Every download is queued for a read thread, and one waits on the lock.
        WAIT_FOR(std::all_of(downloads.begin(), downloads.end(), [](const auto& d) { return d->allReadByPeer(); }));
        WAIT_FOR(valueOnDatabase(QStringLiteral(LOCK_WAITERS))
                     .toInt() > 0);

        RawHttpConnection other(port(), "127.0.0.2");
        ASSERT_TRUE(other.send("GET /rest/program?limit=40&start=0 HTTP/1.1\r\nHost: h\r\nAuthorization: "
                               + anonymous().toStdString() + "\r\n\r\n"));
        const RawHttpConnection::Reply listing = other.read(30s);
        EXPECT_EQ(listing.status, 200) << listing.body;
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(listing.body))["code"].toInt(), 200);

        EXPECT_TRUE(outside.rollback());
        outside.close();
        for (const auto& download : downloads) {
            const RawHttpConnection::Reply reply = download->read(30s);
            EXPECT_EQ(reply.status, 200);
            EXPECT_GT(reply.body.size(), std::size_t(64 * 1024)) << "bytes";
        }
    }
    QSqlDatabase::removeDatabase(lockName);
}

// Every network keeps more searches in flight than there are read threads,
// each waiting on another program's lock on the entries with its statement
// running. Together they hold only the searches' part of the threads, however
// many networks there are: a sign-in and a listing are answered while every
// search the store started still waits, and no more have started meanwhile.
TEST_P(StoreReadThreadsTest, ASignInAndAListingAreAnsweredWhileSearchesOfManyNetworksHoldTheirThreads)
{
    restartWith({"--read-threads", "8", "--sign-in-attempts-per-address", "100000"});
    signedInUser(QStringLiteral("ada@example.org"));
    const std::string listing = "GET /rest/program?limit=40&start=0 HTTP/1.1\r\nHost: h\r\nAuthorization: "
        + anonymous().toStdString() + "\r\n\r\n";
    // Built now and kept: answered without reading the locked entries.
    ASSERT_EQ(get(QStringLiteral("/rest/program?limit=40&start=0")).code(), 200);
    // Statements of the store waiting for a lock; the outside one holds it.
    const QString waiting = QStringLiteral(LOCK_WAITERS " AND a.query NOT LIKE '%search_texts_changed%'");
    // The most searches at once with 8 read threads: one is kept for
    // sign-ins and checks of tokens, and a quarter for other reads.
    constexpr int searchThreads = 5;
    for (const int networks : {4, 16}) {
        const QString lockName = QStringLiteral("entries-lock-%1").arg(networks);
        {
            QSqlDatabase outside = databaseBesideTheStore(lockName);
            ASSERT_TRUE(outside.open());
            ASSERT_TRUE(outside.transaction());
            ASSERT_TRUE(QSqlQuery(outside).exec(QStringLiteral("LOCK TABLE programs IN ACCESS EXCLUSIVE MODE")));

            std::vector<std::unique_ptr<RawHttpConnection>> searches;
            for (int each = 0; each < 8; ++each) {
                for (int network = 0; network < networks; ++network) {
                    searches.push_back(
                        std::make_unique<RawHttpConnection>(port(), "127.0.0." + std::to_string(10 + network)));
                    // Each text its own, so none is answered from a kept page.
                    ASSERT_TRUE(searches.back()->send(
                        "GET /rest/program?limit=40&start=0&searchText=lamp" + std::to_string(network) + "x"
                        + std::to_string(each) + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + anonymous().toStdString()
                        + "\r\n\r\n"));
                }
            }
            WAIT_FOR(valueOnDatabase(waiting).toInt() == searchThreads);

            RawHttpConnection signIn(port(), "127.0.0.200");
            const std::string body = R"({"email":"ada@example.org","password":"correct horse"})";
            ASSERT_TRUE(signIn.send("POST /api/signInUsingEmail HTTP/1.1\r\nHost: h\r\nAuthorization: "
                                    + anonymous().toStdString() + "\r\nContent-Length: " + std::to_string(body.size())
                                    + "\r\n\r\n" + body));
            const RawHttpConnection::Reply signedIn = signIn.read(120s);
            EXPECT_EQ(signedIn.status, 200) << networks << " networks: " << signedIn.body;
            RawHttpConnection other(port(), "127.0.0.201");
            ASSERT_TRUE(other.send(listing));
            const RawHttpConnection::Reply listed = other.read(120s);
            EXPECT_EQ(listed.status, 200) << networks << " networks: " << listed.body;
            // The searches hold their threads still: none has ended, none more started.
            EXPECT_EQ(valueOnDatabase(waiting).toInt(), searchThreads) << networks << " networks";

            EXPECT_TRUE(outside.rollback());
            outside.close();
            for (const auto& search : searches)
                EXPECT_EQ(search->read(120s).status, 200) << networks << " networks";
        }
        QSqlDatabase::removeDatabase(lockName);
    }
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, StoreReadThreadsTest, ::testing::Values(StoreEngine::postgresql), engineName);
INSTANTIATE_TEST_SUITE_P(PostgreSQL, StoreHeldCancelTest, ::testing::Values(StoreEngine::postgresql), engineName);

} // namespace
