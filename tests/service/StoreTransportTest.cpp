// The store's transport against hostile and careless clients: sizes, time-outs,
// connection counts, pipelining, and reads while writes wait for the database.
#include "RawHttpConnection.h"
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include "core/Program.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QWebSocket>
#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>

using namespace quillmarsh::test;

namespace {

class StoreTransportTest : public StoreFixture {
protected:
    quint16 port() const { return quint16(m_store->baseUrl().port()); }
    std::string getRequest(const std::string& target) const
    {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + anonymous().toStdString()
            + "\r\n\r\n";
    }
};

// Replies as (status, rows of a listing or -1), to compare a sequence at a glance.
std::pair<int, int> summary(const RawHttpConnection::Reply& reply)
{
    const QJsonValue data = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object().value("data");
    return {reply.status, data.isArray() ? int(data.toArray().size()) : -1};
}

} // namespace

TEST_P(StoreTransportTest, PipelinedRequestsAreAnsweredInRequestOrder)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(publish(token, QStringLiteral("entry %1").arg(i)).code(), 200);

    // Requests of different weight and outcome, all in one write.
    const std::vector<std::pair<std::string, std::pair<int, int>>> cases = {
        {"/rest/program?limit=3", {200, 3}}, {"/rest/program?limit=0", {200, 0}},
        {"/nowhere", {404, -1}},             {"/rest/program?limit=many", {400, -1}},
        {"/rest/program?limit=1", {200, 1}}, {"/rest/programRecommendation", {200, 0}},
        {"/rest/program?limit=2", {200, 2}},
    };
    std::string batch;
    std::vector<std::pair<int, int>> expected;
    for (int i = 0; i < 21; ++i) {
        const auto& [target, outcome] = cases[std::size_t(i) % cases.size()];
        batch += getRequest(target);
        expected.push_back(outcome);
    }
    RawHttpConnection connection(port());
    ASSERT_TRUE(connection.send(batch));
    std::vector<std::pair<int, int>> answered;
    for (std::size_t i = 0; i < expected.size(); ++i)
        answered.push_back(summary(connection.read()));
    EXPECT_EQ(answered, expected);
}

TEST_P(StoreTransportTest, RequestsArrivingWhileOneIsHandledAreAnsweredAfterIt)
{
    // A slow password check keeps the first request in hand while the rest arrive.
    restartWith({"--hash-cost", "moderate"});
    signedInUser(QStringLiteral("ada@example.org"));
    const std::string body = R"({"email":"ada@example.org","password":"correct horse"})";
    const std::string signIn = "POST /api/signInUsingEmail HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
        + anonymous().toStdString() + "\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string list = getRequest("/rest/program?limit=1");

    RawHttpConnection connection(port());
    ASSERT_TRUE(connection.send(signIn));
    // One whole request and one cut inside its header, then the rest of it.
    ASSERT_TRUE(connection.send(list + list.substr(0, 12)));
    ASSERT_TRUE(connection.send(list.substr(12)));
    const RawHttpConnection::Reply signedIn = connection.read(120s);
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_EQ(summary(connection.read()), std::make_pair(200, 0));
    EXPECT_EQ(summary(connection.read()), std::make_pair(200, 0));

    // A client that ends its sending side after the request still reads the reply.
    RawHttpConnection halfClosed(port());
    ASSERT_TRUE(halfClosed.send(list));
    halfClosed.finishSending();
    EXPECT_EQ(summary(halfClosed.readFinal()), std::make_pair(200, 0));
    EXPECT_TRUE(halfClosed.closedWithin(30s));
}

TEST_P(StoreTransportTest, AHeadRequestIsAnsweredWithTheHeaderOfAGetAndNoBody)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(publish(token, QStringLiteral("entry")).code(), 200);
    Program program;
    program.title = QStringLiteral("Headed");
    const HttpReply upload = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, program.toData(),
                                         "application/octet-stream");
    const std::string key = upload.data().toObject().value("downloadKey").toString().toStdString();
    ASSERT_FALSE(key.empty()) << upload.body.toStdString();
    const std::string authorization = anonymous().toStdString();
    const std::string targets[] = {
        "/files/" + key, "/files/nothing", "/rest/program?limit=5", "/api/signInUsingEmail", "/nowhere",
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        RawHttpConnection get(port());
        ASSERT_TRUE(get.send("GET " + target + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + authorization + "\r\n\r\n"));
        const RawHttpConnection::Reply full = get.read();
        ASSERT_NE(full.status, 0);
        // A HEAD and a GET on one connection: a body after the HEAD's header
        // would be read as the next reply.
        RawHttpConnection head(port());
        ASSERT_TRUE(head.send("HEAD " + target + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + authorization + "\r\n\r\n"
                              + getRequest("/rest/program?limit=0")));
        const RawHttpConnection::Reply headed = head.readHeadReply();
        EXPECT_EQ(headed.status, full.status);
        EXPECT_EQ(headed.headers.count("Content-Length") ? headed.headers.at("Content-Length") : "none",
                  std::to_string(full.body.size()));
        EXPECT_EQ(headed.headers.count("Allow") ? headed.headers.at("Allow") : "none",
                  target == "/api/signInUsingEmail" ? "POST" : "none");
        EXPECT_EQ(summary(head.read()), std::make_pair(200, 0));
    }
}

TEST_P(StoreTransportTest, RequestsPastASizeLimitAreRefusedBeforeTheyAreRead)
{
    restartWith({"--max-body-bytes", "64K", "--max-header-bytes", "4K"});
    const std::string authorization = "Authorization: " + anonymous().toStdString() + "\r\n";
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    struct Case {
        const char* what;
        std::string head;
        std::string body;
        int status;
    };
    std::string chunked;
    for (int i = 0; i < 20; ++i)
        chunked += "2000\r\n" + std::string(0x2000, 'x') + "\r\n";
    const Case cases[] = {
        // Refused on the declared length: the body is never sent.
        {"declared body", "POST /rest/programBinary HTTP/1.1\r\nHost: h\r\n" + authorization
                              + "Content-Length: 104857600\r\n\r\n",
         "", 413},
        {"chunked body", "POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: " + token.toStdString()
                             + "\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunked, 413},
        {"header block", "GET /rest/program HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(8000, 'f') + "\r\n\r\n",
         "", 431},
        // A route that takes no body refuses one of more than a few bytes, anonymous or not.
        {"declared body of a GET", "GET /rest/program HTTP/1.1\r\nHost: h\r\n" + authorization
                                       + "Content-Length: 1000\r\n\r\n",
         "", 413},
        {"chunked body of a GET", "GET /files/nothing HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunked, 413},
    };
    for (const Case& c : cases) {
        RawHttpConnection connection(port());
        ASSERT_TRUE(connection.send(c.head)) << c.what;
        if (!c.body.empty())
            connection.send(c.body); // may fail once the store has refused and closed
        const auto reply = connection.read();
        EXPECT_EQ(reply.status, c.status) << c.what;
        const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
        EXPECT_EQ(envelope.value("code").toInteger(), c.status) << c.what;
        EXPECT_FALSE(envelope.value("error").toObject().value("message").toString().isEmpty()) << c.what;
        EXPECT_TRUE(connection.closedWithin(30s)) << c.what;
    }
    // Within the limits all is well.
    EXPECT_EQ(get(QStringLiteral("/rest/program")).code(), 200);
}

TEST_P(StoreTransportTest, BytesOfUnansweredRequestsHaveOneCapOverAllConnections)
{
    restartWith({"--max-body-bytes", "1M", "--spool-bytes", "2M"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    auto upload = [&](std::size_t length) {
        return "POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: " + token.toStdString()
            + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // A declared length holds nothing until its bytes come: more bodies may
    // be announced than the disk for bodies could hold...
    std::vector<std::unique_ptr<RawHttpConnection>> declared;
    for (int i = 0; i < 4; ++i) {
        declared.push_back(std::make_unique<RawHttpConnection>(port()));
        ASSERT_TRUE(declared.back()->send(upload(1024 * 1024)));
        ASSERT_EQ(declared.back()->read().status, 100) << "upload " << i;
    }
    // ...but the bytes that arrive count: once a body nearly whole is held,
    // one that does not fit beside it is refused.
    ASSERT_TRUE(declared[0]->send(std::string(900 * 1024, ' ')));
    ASSERT_TRUE(declared[1]->send(std::string(900 * 1024, ' ')));
    // Only once the store holds them: a body racing them could make one of them the one refused.
    WAIT_FOR(declared[0]->unreadByPeer() == 0 && declared[1]->unreadByPeer() == 0);
    auto upload700K = [&] {
        return httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, QByteArray(700 * 1024, ' '),
                           "application/octet-stream");
    };
    WAIT_EQ(upload700K().status, 507);
    // Small requests without a body still pass.
    EXPECT_EQ(get(QStringLiteral("/rest/program")).code(), 200);

    // A client that gives up gives its share back.
    declared.clear();
    WAIT_EQ(upload700K().status, 400);
}

TEST_P(StoreTransportTest, ARefusedClientThatKeepsSendingIsDroppedAfterOneGraceTime)
{
    restartWith({"--max-body-bytes", "1K"});
    RawHttpConnection connection(port());
    ASSERT_TRUE(connection.send("POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n"));
    // A byte every 100 ms for 60 s: each arrives well within any per-read time-out.
    const std::string dribble(600, 'x');
    EXPECT_LT(connection.trickle(dribble, 100ms), dribble.size());
}

TEST_P(StoreTransportTest, IdleAndSlowConnectionsAreClosed)
{
    restartWith({"--idle-timeout", "1", "--header-timeout", "1", "--body-timeout", "1"});
    const std::string authorization = "Authorization: " + anonymous().toStdString() + "\r\n";
    struct Case {
        const char* what;
        std::string sent;
    };
    const Case cases[] = {
        {"nothing sent", ""},
        {"after a reply", getRequest("/rest/program?limit=0")},
        {"half a header", "GET /rest/program HTTP/1.1\r\nHost: h\r\n"},
        {"half a body", "POST /rest/program HTTP/1.1\r\nHost: h\r\n" + authorization + "Content-Length: 100\r\n\r\n{\"a\":"},
    };
    for (const Case& c : cases) {
        RawHttpConnection connection(port());
        if (!c.sent.empty()) {
            ASSERT_TRUE(connection.send(c.sent)) << c.what;
        }
        if (c.sent.find("limit=0") != std::string::npos) {
            EXPECT_EQ(connection.read().status, 200);
        }
        EXPECT_TRUE(connection.closedWithin(30s)) << c.what;
    }
    // A header trickled a byte at a time has one deadline for the whole block.
    RawHttpConnection slow(port());
    const std::string header = "GET /rest/program HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
    const std::size_t sent = slow.trickle(header, 100ms);
    EXPECT_LT(sent, header.size());
}

TEST_P(StoreTransportTest, ConnectionsHaveACapPerAddressAndInAll)
{
    struct Case {
        QStringList options;
        int cap;
        const char* refusal;
    };
    const Case cases[] = {
        {{"--connections-per-address", "4"}, 4, "too many connections from this address"},
        {{"--max-connections", "3"}, 3, "the store has too many connections"},
        // A trusted proxy carries many clients' connections: only the total bounds it.
        {{"--connections-per-address", "2", "--max-connections", "4", "--trusted-proxy", "127.0.0.1"}, 4,
         "the store has too many connections"},
    };
    for (const Case& c : cases) {
        restartWith(c.options);
        std::vector<std::unique_ptr<RawHttpConnection>> open;
        for (int i = 0; i < c.cap; ++i) {
            open.push_back(std::make_unique<RawHttpConnection>(port()));
            ASSERT_TRUE(open.back()->send(getRequest("/rest/program?limit=0")));
            ASSERT_EQ(open.back()->read().status, 200);
        }
        RawHttpConnection over(port());
        over.send(getRequest("/rest/program?limit=0"));
        const auto refused = over.read();
        EXPECT_EQ(refused.status, 503) << c.refusal;
        EXPECT_NE(refused.body.find(c.refusal), std::string::npos) << refused.body;
        EXPECT_TRUE(over.closedWithin(30s)) << c.refusal;

        open.pop_back();
        // The slot comes back once the store has seen the close.
        WAIT_FOR([&] {
            RawHttpConnection again(port());
            again.send(getRequest("/rest/program?limit=0"));
            return again.read().status == 200;
        }());
    }
}

TEST_P(StoreTransportTest, TheDescriptorLimitIsRaisedToTheHardLimit)
{
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 1024)
        GTEST_SKIP() << "the hard limit is too low to lower the soft one";
    // The store inherits a low soft limit, as from a default login shell.
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    restartStore();
    setrlimit(RLIMIT_NOFILE, &original);

    std::ifstream limits("/proc/" + std::to_string(m_store->processId()) + "/limits");
    std::string line;
    std::string soft;
    std::string hard;
    while (std::getline(limits, line))
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            fields >> soft >> hard;
        }
    EXPECT_EQ(soft, hard);
    EXPECT_EQ(soft, std::to_string(original.rlim_max));
}

TEST_P(StoreTransportTest, UnreadDownloadsHoldOnlyTheirConnectionWhileListingsAndSignInsAreServed)
{
    // A low limit, so that the budget left past the store's own descriptors is soon taken.
    m_options.descriptorLimit = 1024;
    // The idle connections wait while the rest are opened, and the readers
    // read nothing while the rest are served: on a slow machine longer than
    // the store lets a connection idle or a reply stall.
    restartWith({"--write-timeout", "600", "--idle-timeout", "3600", "--read-threads", "4", "--sign-in-queue", "1"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const HttpReply uploaded = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token,
                                           randomTextDocument(6 * 1024 * 1024), "application/octet-stream");
    ASSERT_EQ(uploaded.code(), 200) << uploaded.body.left(300).toStdString();
    const std::string target = "/files/" + uploaded.data().toObject().value("downloadKey").toString().toStdString();
    const auto from = [](std::size_t i) { return "127.0.0." + std::to_string(2 + i % 8); };

    // Connections that hold nothing more, until the store refuses one: the budget.
    std::size_t budget = 0;
    {
        std::vector<std::unique_ptr<RawHttpConnection>> idle;
        for (int status = 200; status == 200 && idle.size() < 4000;) {
            idle.push_back(std::make_unique<RawHttpConnection>(port(), from(idle.size())));
            idle.back()->send(getRequest("/rest/program?limit=0"));
            status = idle.back()->read().status;
            ASSERT_TRUE(status == 200 || status == 503) << status;
        }
        budget = idle.size() - 1;
    }

    // Readers that take the header of their reply and nothing more hold their
    // connection only (each piece is read through a read thread's connection):
    // as many of them are served, the last few once the idle ones have gone.
    std::vector<std::unique_ptr<PacedDownload>> readers;
    for (int refused = 0; readers.size() < budget - 4;) {
        auto reader = std::make_unique<PacedDownload>(port(), target, from(readers.size()));
        const int status = reader->readHeader(120s);
        ASSERT_TRUE(status == 200 || status == 503) << status;
        if (status == 200) {
            readers.push_back(std::move(reader));
            continue;
        }
        ASSERT_LT(++refused, 500) << readers.size() << " of " << budget << " readers served";
        QTest::qWait(20);
    }

    // Listings, sign-ins and downloads are answered meanwhile.
    for (int i = 0; i < 3; ++i) {
        const HttpReply listing = get(QStringLiteral("/rest/program"));
        EXPECT_EQ(listing.code(), 200) << i << listing.body.left(200).toStdString();
        const HttpReply signIn = postJson(QStringLiteral("/api/signInUsingEmail"),
                                          {{"email", "ada@example.org"}, {"password", "correct horse"}}, anonymous());
        EXPECT_EQ(signIn.code(), 200) << i << signIn.body.left(200).toStdString();
        EXPECT_EQ(httpRequest("GET", url(QString::fromStdString(target))).status, 200) << i;
    }
}

TEST_P(StoreTransportTest, ListingsDoNotWaitForWritesHeldByTheDatabaseLock)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(publish(token, QStringLiteral("before the lock")).code(), 200);

    // Another process holds the write lock: every write of the store waits for it.
    QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
    locker.setDatabaseName(m_folder.filePath(QStringLiteral("store.sqlite")));
    ASSERT_TRUE(locker.open());
    QSqlQuery(locker).exec(QStringLiteral("PRAGMA busy_timeout=30000"));
    ASSERT_TRUE(QSqlQuery(locker).exec(QStringLiteral("BEGIN IMMEDIATE")));

    // More waiting writes than the store has threads.
    const int writers = 4 * std::max(4, QThread::idealThreadCount());
    std::vector<std::unique_ptr<RawHttpConnection>> uploads;
    const std::string body = Program().toData().toStdString();
    const std::string document = "POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: " + token.toStdString()
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < writers; ++i) {
        uploads.push_back(std::make_unique<RawHttpConnection>(port()));
        ASSERT_TRUE(uploads.back()->send(document));
    }
    // The listing is answered while the lock is still held.
    RawHttpConnection listing(port());
    ASSERT_TRUE(listing.send(getRequest("/rest/program")));
    const auto reply = listing.read(20s);
    EXPECT_EQ(summary(reply), std::make_pair(200, 1));

    QSqlQuery(locker).exec(QStringLiteral("ROLLBACK"));
    locker.close();
    locker = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    for (auto& upload : uploads)
        EXPECT_EQ(upload->read(60s).status, 200);
}

INSTANTIATE_TEST_SUITE_P(SQLite, StoreTransportTest, ::testing::Values(StoreEngine::sqlite), engineName);
