// The store under a low descriptor limit: what it holds for itself (every
// thread's database connections, its listening socket, its spool folder) is
// counted before clients get the rest, so a busy store refuses the excess with
// 503 and never fails a request for want of a descriptor.
#include "RawHttpConnection.h"
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

using namespace quillmarsh::test;

namespace {

// Clients spread over several loopback addresses, each under its own connection cap.
std::string clientAddress(std::size_t i)
{
    return "127.0.0." + std::to_string(2 + i % 8);
}

class StoreDescriptorTest : public StoreFixture {
protected:
    quint16 port() const { return quint16(m_store->baseUrl().port()); }
    std::string request(const std::string& method, const std::string& target, const std::string& body = {}) const
    {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + anonymous().toStdString()
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Opens idle connections (at most `most`), each answered before the next,
    // until the store refuses one with 503; answers its number, or -1.
    // Another status fails the test.
    int fillWithIdleConnections(int most, std::vector<std::unique_ptr<RawHttpConnection>>& idle) const
    {
        for (std::size_t i = 0; i < std::size_t(most); ++i) {
            auto connection = std::make_unique<RawHttpConnection>(port(), clientAddress(i));
            connection->send(request("GET", "/rest/program?limit=0"));
            const int status = connection->read(30s).status;
            EXPECT_TRUE(status == 200 || status == 503) << "connection " << i << " got " << status;
            if (status != 200)
                return status == 503 ? int(i) : -1;
            idle.push_back(std::move(connection));
        }
        return -1;
    }
};

// On SQLite, where every thread holds several descriptors (on PostgreSQL one
// socket, and the test cluster takes 100 connections in all).
class StoreDescriptorLoadTest : public StoreDescriptorTest {};

} // namespace

TEST_P(StoreDescriptorLoadTest, AFullStoreRefusesWith503AndNeverFailsASignInForWantOfDescriptors)
{
    m_options.descriptorLimit = 1024;
    restartWith({"--read-threads", "48", "--sign-in-queue", "8", "--idle-timeout", "600", "--write-timeout", "600",
                 "--sign-in-attempts-per-address", "100000", "--sign-in-attempts-per-email", "100000"});
    ASSERT_TRUE(m_store->isRunning()) << m_store->errorText().toStdString();
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const HttpReply uploaded = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token,
                                           randomTextDocument(2 * 1024 * 1024), "application/octet-stream");
    ASSERT_EQ(uploaded.code(), 200) << uploaded.body.left(300).toStdString();
    const std::string target = "/files/" + uploaded.data().toObject().value("downloadKey").toString().toStdString();

    // Connections for sign-ins, open before the store fills up.
    constexpr int signIns = 24;
    std::vector<std::unique_ptr<RawHttpConnection>> signInConnections;
    for (int i = 0; i < signIns; ++i)
        signInConnections.push_back(std::make_unique<RawHttpConnection>(port(), clientAddress(std::size_t(i))));

    // Downloads whose readers take only the header, their pieces read by many read threads.
    std::vector<std::unique_ptr<PacedDownload>> downloads;
    for (std::size_t i = 0; i < 64; ++i) {
        downloads.push_back(std::make_unique<PacedDownload>(port(), target, clientAddress(i)));
        ASSERT_EQ(downloads.back()->readHeader(30s), 200) << i;
    }
    // Uploads that stop sending past what memory holds: each holds a body's file.
    const std::string uploadHeader = "POST /rest/programBinary HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
        + token.toStdString() + "\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawHttpConnection>> uploads;
    for (std::size_t i = 0; i < 16; ++i) {
        uploads.push_back(std::make_unique<RawHttpConnection>(port(), clientAddress(i)));
        ASSERT_TRUE(uploads.back()->send(uploadHeader + std::string(200 * 1024, 'x')));
    }

    // Idle connections until the store refuses one: each is answered, or refused with 503.
    std::vector<std::unique_ptr<RawHttpConnection>> idle;
    const int refusedAt = fillWithIdleConnections(1100, idle);
    ASSERT_GE(refusedAt, 0) << "the store never refused a connection";
    // Past the budget new connections are still answered, with 503. What a
    // download that ended meanwhile let go is taken first, as by any client.
    for (int i = 0; i < 4; ++i)
        EXPECT_GE(fillWithIdleConnections(256, idle), 0) << "the store took every connection past its budget";

    // Every sign-in at once, on as many account threads: answered, or refused
    // as past the queue of sign-ins (429) or the store's capacity (503).
    const std::string body = R"({"email":"ada@example.org","password":"correct horse"})";
    for (auto& connection : signInConnections)
        ASSERT_TRUE(connection->send(request("POST", "/api/signInUsingEmail", body)));
    int signedIn = 0;
    for (std::size_t i = 0; i < signInConnections.size(); ++i) {
        const auto reply = signInConnections[i]->read(60s);
        EXPECT_TRUE(reply.status == 200 || reply.status == 429 || reply.status == 503)
            << i << ": " << reply.status << " " << reply.body;
        signedIn += reply.status == 200;
    }
    EXPECT_GT(signedIn, 0);
    // The downloads go on to their end meanwhile, every piece read.
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(downloads[i]->readAll(256 * 1024, 0ms)) << i;
}

// Many read threads (a large machine's default) hold much of a low limit;
// once idle connections fill the rest, a request on a new connection is
// refused with 503 as it is accepted. A client that sends its body after its
// header (as the application's does) is still sending when the refusal comes:
// the store reads what it sends, so that closing does not reset the
// connection before the client has read its refusal.
TEST_P(StoreDescriptorLoadTest, PastTheBudgetARequestWhoseBodyFollowsItsHeaderStillReadsItsRefusal)
{
    m_options.descriptorLimit = 1024;
    restartWith({"--read-threads", "64", "--idle-timeout", "600", "--header-timeout", "600", "--write-timeout", "600",
                 "--sign-in-attempts-per-address", "100000"});
    ASSERT_TRUE(m_store->isRunning()) << m_store->errorText().toStdString();
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    std::vector<std::unique_ptr<RawHttpConnection>> idle;
    ASSERT_GE(fillWithIdleConnections(1024, idle), 0) << "the store never refused a connection";

    struct Case {
        const char* name;
        std::string head;
        std::string body;
    };
    const std::string signIn = R"({"email":"ada@example.org","password":"correct horse"})";
    const std::string upload = randomTextDocument(200 * 1024).toStdString();
    const Case cases[] = {
        {"sign-in", "POST /api/signInUsingEmail HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                        + anonymous().toStdString() + "\r\nContent-Length: " + std::to_string(signIn.size()) + "\r\n\r\n",
         signIn},
        {"upload", "POST /rest/programBinary HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token.toStdString()
                       + "\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n",
         upload},
    };
    for (const Case& sent : cases) {
        RawHttpConnection connection(port(), "127.0.1.1");
        ASSERT_TRUE(connection.send(sent.head)) << sent.name;
        // The refusal is written and the store's side ended before the body goes.
        ASSERT_TRUE(connection.peerFinishedSendingWithin(30s)) << sent.name;
        EXPECT_TRUE(connection.send(sent.body)) << sent.name << ": the connection was reset under the body";
        const auto reply = connection.read(30s);
        EXPECT_EQ(reply.status, 503) << sent.name << ": " << reply.body;
        EXPECT_NE(reply.body.find("too many connections"), std::string::npos) << sent.name << ": " << reply.body;
    }
}

TEST_P(StoreDescriptorTest, AStoreWhoseLimitCannotHoldItsOwnThreadsRefusesToStartAndNamesWhatLetsItStart)
{
    m_store.reset();
    // Each SQLite thread holds a few descriptors; a PostgreSQL thread one (and
    // the connections named must fit the test cluster's 100).
    m_options.descriptorLimit = GetParam() == StoreEngine::sqlite ? 1024 : 160;
    m_options.extraArguments = {"--read-threads", "256"};
    m_store = std::make_unique<StoreProcess>(m_options);
    EXPECT_FALSE(m_store->isRunning());
    const std::string error = m_store->errorText().toStdString();
    EXPECT_NE(error.find("descriptor limit of " + std::to_string(m_options.descriptorLimit)), std::string::npos) << error;
    EXPECT_NE(error.find("ulimit -n"), std::string::npos) << error;
    const std::string option = "--database-connections ";
    const std::size_t named = error.find(option);
    ASSERT_NE(named, std::string::npos) << error;

    // The same store with the connections it names starts, read threads and all.
    m_options.extraArguments = {"--read-threads", "256", "--database-connections",
                                QString::number(std::atoi(error.c_str() + named + option.size()))};
    m_store = std::make_unique<StoreProcess>(m_options);
    EXPECT_TRUE(m_store->isRunning()) << m_options.extraArguments.join(' ').toStdString() << ": "
                                      << m_store->errorText().toStdString();
}

// The descriptors the store holds for itself, counted at start, are what it
// really holds with every thread's connections open and every event loop
// made: idle connections fill the rest, each answered until the first 503,
// with no descriptor of the budget left unused but those kept for brief needs.
TEST_P(StoreDescriptorTest, TheReserveIsWhatTheStoreReallyHoldsAndIdleConnectionsFillTheRest)
{
    constexpr int limit = 400;
    // Kept for brief needs (a connection being refused, a name being
    // resolved), and for refused connections reading their clients' last bytes.
    constexpr int passing = 16 + 32;
    m_options.descriptorLimit = limit;
    restartWith({"--read-threads", "3", "--database-connections", "6", "--idle-timeout", "600",
                 "--sign-in-attempts-per-address", "100000"});
    ASSERT_TRUE(m_store->isRunning()) << m_store->errorText().toStdString();
    // Every kind of request first, so whatever a thread opens on first use is open.
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(publish(token, QStringLiteral("Counted")).code(), 200);
    // A body past what memory holds goes to a file; the document comes back in pieces.
    const HttpReply uploaded = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token,
                                           randomTextDocument(512 * 1024), "application/octet-stream");
    ASSERT_EQ(uploaded.code(), 200) << uploaded.body.left(300).toStdString();
    const HttpReply downloaded =
        get(QStringLiteral("/files/") + uploaded.data().toObject().value("downloadKey").toString());
    ASSERT_EQ(downloaded.status, 200);
    ASSERT_GT(downloaded.body.size(), 512 * 1024);
    ASSERT_EQ(get(QStringLiteral("/rest/program?limit=5")).status, 200);
    ASSERT_EQ(get(QStringLiteral("/rest/program?limit=5&searchText=counted")).status, 200);

    std::vector<std::unique_ptr<RawHttpConnection>> idle;
    const int refusedAt = fillWithIdleConnections(limit, idle);
    ASSERT_GT(refusedAt, 0) << "the store never refused a connection";
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(m_store->processId()));
    const int open = int(descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    // What the store holds is what it counted, give or take a descriptor or
    // two that come and go (a connection being refused, one a test client let go).
    EXPECT_NEAR(open, limit - passing, 2) << refusedAt << " connections";
    // Every idle connection is still served.
    for (std::size_t i = 0; i < idle.size(); i += 16) {
        ASSERT_TRUE(idle[i]->send(request("GET", "/rest/program?limit=0")));
        EXPECT_EQ(idle[i]->read(30s).status, 200) << i;
    }
}

// The database connections a process opens stay within what it was given,
// however many sign-ins come at once: the threads that hash passwords hold none.
class StoreConnectionTest : public StoreDescriptorTest {
protected:
    // Those of the store started since `since` (the server's clock): a stopped
    // store's connections stay listed for a moment while their backends end.
    int databaseConnections(const QString& since) const
    {
        return valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity"
                                              " WHERE datname = current_database() AND pid <> pg_backend_pid()"
                                              " AND backend_start >= '%1'::timestamptz").arg(since))
            .toInt();
    }
};

TEST_P(StoreConnectionTest, ASignInStormNeverPassesTheDatabaseConnectionsGiven)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The default: a read thread per core (at least 4), a write thread per two (at least 2), the housekeeping's.
    const int byDefault = int(std::max(4u, cores) + std::max(2u, cores / 2) + 1);
    for (const int given : {0, 5}) {
        QStringList arguments{"--sign-in-queue", "64", "--sign-in-wait", "600", "--sign-in-attempts-per-address",
                              "100000", "--sign-in-attempts-per-email", "100000"};
        if (given > 0)
            arguments << "--database-connections" << QString::number(given);
        const QString since = valueOnDatabase(QStringLiteral("SELECT clock_timestamp()::text")).toString();
        restartWith(arguments);
        ASSERT_TRUE(m_store->isRunning()) << m_store->errorText().toStdString();
        const int bound = given > 0 ? given : byDefault;
        signedInUser(QStringLiteral("ada%1@example.org").arg(given));
        const std::string body = "{\"email\":\"ada" + std::to_string(given) + "@example.org\",\"password\":\"correct horse\"}";
        std::vector<std::unique_ptr<RawHttpConnection>> signIns;
        for (std::size_t i = 0; i < 48; ++i) {
            signIns.push_back(std::make_unique<RawHttpConnection>(port(), clientAddress(i)));
            ASSERT_TRUE(signIns.back()->send(request("POST", "/api/signInUsingEmail", body)));
        }
        int most = databaseConnections(since);
        int signedIn = 0;
        for (std::size_t i = 0; i < signIns.size(); ++i) {
            const auto reply = signIns[i]->read(60s);
            EXPECT_TRUE(reply.status == 200 || reply.status == 429) << i << ": " << reply.status << " " << reply.body;
            signedIn += reply.status == 200;
            if (i % 8 == 0)
                most = std::max(most, databaseConnections(since));
        }
        most = std::max(most, databaseConnections(since));
        EXPECT_GT(signedIn, 0) << given;
        EXPECT_LE(most, bound) << "given " << given;
    }
}

// The count of database connections the store logs at start is what it has
// open: on SQLite each serving thread's two (its file open once each).
TEST_P(StoreDescriptorTest, TheStartLogStatesTheDatabaseConnectionsOpen)
{
    static const QRegularExpression stated(QStringLiteral("(\\d+) database connections open"));
    QRegularExpressionMatch match;
    WAIT_FOR((match = stated.match(QString::fromUtf8(m_store->errorsSoFar()))).hasMatch());
    int open = 0;
    if (GetParam() == StoreEngine::sqlite) {
        const QString database = QDir(m_folder.path()).filePath(QStringLiteral("store.sqlite"));
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(m_store->processId()));
        for (const QString& descriptor : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            open += QFile::symLinkTarget(descriptors.filePath(descriptor)) == QFileInfo(database).canonicalFilePath();
    } else {
        open = valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity"
                                              " WHERE datname = current_database() AND pid <> pg_backend_pid()"))
                   .toInt();
    }
    EXPECT_EQ(match.captured(1).toInt(), open);
}

INSTANTIATE_TEST_SUITE_P(SQLite, StoreDescriptorLoadTest, ::testing::Values(StoreEngine::sqlite), engineName);
INSTANTIATE_TEST_SUITE_P(PostgreSQL, StoreConnectionTest, ::testing::Values(StoreEngine::postgresql), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, StoreDescriptorTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);
