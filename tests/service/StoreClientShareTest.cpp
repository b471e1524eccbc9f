// What one client can make the store hold, and for how long: replies it does
// not read, bodies it does not finish, chat messages it does not end, and the
// share of the disk for bodies one address may take from the others.
#include "RawHttpConnection.h"
#include "SpooledFiles.h"
#include "StoreTestSupport.h"
#include "support/GtestWait.h"
#include "support/Sanitizers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QTest>
#include <memory>
#include <vector>

using namespace quillmarsh::test;

namespace {

namespace websocket = boost::beast::websocket;

// AddressSanitizer keeps freed memory in its quarantine (256 MiB), so there the
// store's resident memory tells nothing of what it holds; the normal build
// checks those bounds.
constexpr bool residentMemoryTells =
#ifdef QUILLMARSH_UNDER_ASAN
    false;
#else
    true;
#endif

// Resident memory of a process in KiB, from /proc (-1 when it cannot be read):
// all of it, or with `field` "RssAnon:" only what is not a mapped file's.
qint64 residentKiB(qint64 pid, const QByteArray& field = "VmRSS:")
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

class StoreClientShareTest : public StoreFixture {
protected:
    quint16 port() const { return quint16(m_store->baseUrl().port()); }
    std::string post(const std::string& path, const QByteArray& authorization, std::size_t length) const
    {
        std::string head = "POST " + path + " HTTP/1.1\r\nHost: h\r\n";
        if (!authorization.isEmpty())
            head += "Authorization: " + authorization.toStdString() + "\r\n";
        return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    // Uploads a document of about `bytes` bytes (text that does not compress); answers its key.
    QString uploadDocument(const QByteArray& token, int bytes)
    {
        const HttpReply reply = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token,
                                            randomTextDocument(bytes), "application/octet-stream");
        EXPECT_EQ(reply.code(), 200) << reply.body.left(300).toStdString();
        return reply.data().toObject().value("downloadKey").toString();
    }
    // Adds `count` readers to `readers`, the i-th sending `requests[i % size]`, that
    // take the status line and nothing more; counts those answered 200 and 503.
    void addReaders(std::vector<std::unique_ptr<RawHttpConnection>>& readers, int count,
                    const std::vector<std::string>& requests, int& served, int& refused)
    {
        for (int i = 0; i < count; ++i) {
            readers.push_back(std::make_unique<RawHttpConnection>(port()));
            ASSERT_TRUE(readers.back()->send(requests[std::size_t(i) % requests.size()]));
            const int status = readers.back()->readStatus();
            served += status == 200;
            refused += status == 503;
        }
    }
};

} // namespace

TEST_P(StoreClientShareTest, DownloadsThatAreNotReadHoldNoCopyOfTheirDocuments)
{
    restartWith({"--write-timeout", "5"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString key = uploadDocument(token, 6 * 1024 * 1024);
    ASSERT_FALSE(key.isEmpty());
    const std::string request = "GET /files/" + key.toStdString() + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    // Memory not a mapped file's: the read connections map the database, and
    // the pages of it that each connection touches count towards the whole
    // resident size once per mapping, though they are the page cache, no copy.
    const qint64 before = residentKiB(m_store->processId(), "RssAnon:");
    ASSERT_GT(before, 0);

    // 64 readers that take the header of their reply and nothing more: each
    // holds a connection's window, not the 6 MiB document (384 MiB in all).
    // (Reading leaves some freed memory with the allocator of each thread.)
    std::vector<std::unique_ptr<RawHttpConnection>> readers;
    int served = 0;
    int refused = 0;
    addReaders(readers, 64, {request}, served, refused);
    EXPECT_EQ(served, 64);
    EXPECT_EQ(refused, 0);
    const qint64 grown = residentKiB(m_store->processId(), "RssAnon:") - before;
    RecordProperty("grownKiB", std::to_string(grown));
    if (residentMemoryTells) {
        EXPECT_LT(grown, 48 * 1024) << "KiB";
    }

    // A reader that reads nothing is cut off by the write deadline, and gives its connection back.
    for (const auto& reader : readers)
        EXPECT_TRUE(reader->closedWithin(30s));
    readers.clear();
    const HttpReply whole = httpRequest("GET", url(QStringLiteral("/files/") + key));
    EXPECT_EQ(whole.status, 200);
    EXPECT_GT(whole.body.size(), 6 * 1024 * 1024);

    // Different documents, more than a reader holds at once: all sent.
    const QString keys[] = {key, uploadDocument(token, 6 * 1024 * 1024), uploadDocument(token, 6 * 1024 * 1024)};
    std::vector<int> statuses;
    for (const QString& each : keys) {
        readers.push_back(std::make_unique<RawHttpConnection>(port()));
        ASSERT_TRUE(readers.back()->send("GET /files/" + each.toStdString() + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        statuses.push_back(readers.back()->readStatus());
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
}

// A listing is written from memory: a reader that takes none of it holds
// its whole body (4 MiB here), so such replies are bounded per network.
TEST_P(StoreClientShareTest, ListingsThatAreNotReadHoldOnlyTheirNetworksShareOfMemory)
{
    restartWith({"--reply-unread-bytes-per-network", "16M"});
    // 500 entries of 8,000 characters: a 500-row listing of about 4 MiB.
    {
        QSqlDatabase db = databaseBesideTheStore(QStringLiteral("listing-seed"));
        ASSERT_TRUE(db.open());
        QSqlQuery seed(db);
        ASSERT_TRUE(seed.exec(QStringLiteral(
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 500)"
            " INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
            " title_folded, description_folded, created_at, updated_at)"
            " SELECT 'u' || i, 'o', 'Lamp ' || i, d, '', 'k' || i, 'lamp ' || i, d, i, i"
            " FROM s, (SELECT replace(hex(zeroblob(4000)), '0', 'a') AS d)")))
            << seed.lastError().text().toStdString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("listing-seed"));
    // Built once, and kept: what follows is what replies hold, not their making.
    ASSERT_EQ(get(QStringLiteral("/rest/program?limit=500")).data().toArray().size(), 500);
    const qint64 before = residentKiB(m_store->processId(), "RssAnon:");

    // 24 readers that take the status line and nothing more: 96 MiB if all
    // were held; the network's 16 MiB hold at most four.
    std::vector<std::unique_ptr<RawHttpConnection>> readers;
    int served = 0;
    int refused = 0;
    const std::string request = "GET /rest/program?limit=500 HTTP/1.1\r\nHost: h\r\nAuthorization: "
                                + anonymous().toStdString() + "\r\n\r\n";
    addReaders(readers, 24, {request}, served, refused);
    EXPECT_GE(served, 1);
    EXPECT_LE(served, 4);
    EXPECT_EQ(served + refused, 24);
    RecordProperty("grownKiB", std::to_string(residentKiB(m_store->processId(), "RssAnon:") - before));

    // Once they are gone, another reader of the network is served whole.
    readers.clear();
    WAIT_FOR(get(QStringLiteral("/rest/program?limit=500")).data().toArray().size() == 500);
}

// Right after a change, readers that come at once for a large first page wait
// for one build of it: each building its own copy (twice the page's size while
// it is written) left that much with the allocator of every thread that did.
TEST_P(StoreClientShareTest, ReadersOfAChangedListingWaitForOneBuildOfIt)
{
    restartWith({"--reply-unread-bytes-per-network", "16M"});
    const auto beside = [&](const QString& sql) {
        QSqlDatabase db = databaseBesideTheStore(QStringLiteral("listing-change"));
        EXPECT_TRUE(db.open());
        QSqlQuery query(db);
        EXPECT_TRUE(query.exec(sql)) << query.lastError().text().toStdString();
        const qint64 value = query.next() ? query.value(0).toLongLong() : 0;
        query.finish();
        db.close();
        return value;
    };
    beside(QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 500)"
                          " INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
                          " title_folded, description_folded, created_at, updated_at)"
                          " SELECT 'u' || i, 'o', 'Lamp ' || i, d, '', 'k' || i, 'lamp ' || i, d, i, i"
                          " FROM s, (SELECT replace(hex(zeroblob(4000)), '0', 'a') AS d)"));
    // The housekeeping indexes what was written beside the store, each entry a
    // change of the listing. Under AddressSanitizer on a busy machine that
    // takes longer than a usual wait: the bound only catches a hang.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return beside(QStringLiteral("SELECT COUNT(*) FROM search_texts_changed")) == 0; }, 600000));
    ASSERT_EQ(get(QStringLiteral("/rest/program?limit=500")).data().toArray().size(), 500);
    beside(QStringLiteral("UPDATE listing_version SET version = version + 1"));
    QSqlDatabase::removeDatabase(QStringLiteral("listing-change"));
    const qint64 before = residentKiB(m_store->processId(), "RssAnon:");
    ASSERT_GT(before, 0);

    // All asked before any is read.
    std::vector<std::unique_ptr<RawHttpConnection>> readers;
    const std::string request = "GET /rest/program?limit=500 HTTP/1.1\r\nHost: h\r\nAuthorization: "
                                + anonymous().toStdString() + "\r\n\r\n";
    for (int i = 0; i < 24; ++i) {
        readers.push_back(std::make_unique<RawHttpConnection>(port()));
        ASSERT_TRUE(readers.back()->send(request));
    }
    int answered = 0;
    for (const auto& reader : readers) {
        const int status = reader->readStatus();
        answered += status == 200 || status == 503;
    }
    EXPECT_EQ(answered, 24);
    const qint64 grown = residentKiB(m_store->processId(), "RssAnon:") - before;
    RecordProperty("grownKiB", std::to_string(grown));
    if (residentMemoryTells) {
        EXPECT_LT(grown, 20 * 1024) << "KiB";
    }
}

TEST_P(StoreClientShareTest, OneAddressHoldsOnlyItsShareOfTheDiskForBodies)
{
    restartWith({"--max-body-bytes", "2M", "--spool-bytes", "8M", "--spool-bytes-per-client", "2M"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Five bodies from 127.0.0.2, all but their last byte sent: 6 MiB if all were held.
    std::vector<std::unique_ptr<RawHttpConnection>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<RawHttpConnection>(port(), "127.0.0.2"));
        ASSERT_TRUE(held.back()->send(post("/rest/programBinary", token, 1200 * 1024 + 1)));
        held.back()->send(std::string(1200 * 1024, ' '));
        if (i == 0) { // the first is held before the others ask
            WAIT_FOR(spooledFiles(m_store->processId(), m_folder.filePath("request-bodies")).bytes == 1200 * 1024);
        }
    }
    int refused = 0;
    for (int i = 1; i < 5; ++i)
        refused += held[std::size_t(i)]->read(30s).status == 429;
    EXPECT_EQ(refused, 4);

    // Another address (and account) still has the rest of the disk.
    const HttpReply other = httpRequest("POST", url(QStringLiteral("/rest/programBinary")),
                                        signedInUser(QStringLiteral("bo@example.org")),
                                        QByteArray(1200 * 1024, ' '), "application/octet-stream");
    EXPECT_EQ(other.status, 400) << other.body.toStdString();
    // And the first body, finished, is handled.
    held[0]->send(" ");
    EXPECT_EQ(held[0]->read(30s).status, 400);
}

TEST_P(StoreClientShareTest, BodiesAreReadOnlyFromCallersTheRouteAnswersAndWithinTheRouteLimit)
{
    restartWith({"--max-small-body-bytes", "64K", "--body-timeout", "60"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    struct Case {
        const char* what;
        std::string head;
        int status;
        qint64 code;
    };
    const Case cases[] = {
        {"upload without a token", post("/rest/programBinary", {}, 1024 * 1024), 401, 4010001},
        {"upload with a signed-out token", post("/rest/programBinary", anonymous(), 1024 * 1024), 401, 4010001},
        {"upload with a made-up token", post("/rest/programBinary", "made-up", 1024 * 1024), 401, 4010001},
        {"entry with a signed-out token", post("/rest/program", anonymous(), 1000), 401, 4010001},
        {"sign-in without a token", post("/api/signInUsingEmail", {}, 1000), 401, 4010001},
        {"large sign-in", post("/api/signInUsingEmail", anonymous(), 65 * 1024), 413, 413},
        {"large sign-up", post("/api/signUpUsingEmail", anonymous(), 65 * 1024), 413, 413},
        // A few short texts: far less than other small bodies.
        {"sign-in of 9 KiB", post("/api/signInUsingEmail", anonymous(), 9 * 1024), 413, 413},
        {"sign-up of 9 KiB", post("/api/signUpUsingEmail", anonymous(), 9 * 1024), 413, 413},
        {"large entry", post("/rest/program", token, 65 * 1024), 413, 413},
        {"body of a listing", "GET /rest/program HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n", 413, 413},
        {"large body to no route", post("/nowhere", token, 65 * 1024), 404, 404},
        {"body to no route", post("/nothing/here", {}, 1000), 404, 404},
        {"body to a path that takes only GET", post("/rest/user", token, 1000), 405, 405},
        {"PUT of a body", "PUT /rest/program HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n", 405, 405},
        {"DELETE of a chunked body", "DELETE /nowhere HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         404, 404},
    };
    for (const Case& c : cases) {
        // Only the header is sent: the answer cannot wait for the body.
        RawHttpConnection connection(port());
        ASSERT_TRUE(connection.send(c.head)) << c.what;
        const auto reply = connection.read(20s);
        EXPECT_EQ(reply.status, c.status) << c.what;
        const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
        EXPECT_EQ(envelope.value("code").toInteger(), c.code) << c.what;
        EXPECT_TRUE(connection.closedWithin(30s)) << c.what;
    }

    // A signed-in upload larger than the small limit is read and handled.
    RawHttpConnection upload(port());
    ASSERT_TRUE(upload.send(post("/rest/programBinary", token, 100 * 1024)));
    ASSERT_TRUE(upload.send(std::string(100 * 1024, ' ')));
    EXPECT_EQ(upload.read().status, 400);
}

TEST_P(StoreClientShareTest, BodiesOfCallersWithoutASessionLeaveUploadsAndDownloadsServed)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString key = uploadDocument(token, 200 * 1000);
    ASSERT_FALSE(key.isEmpty());

    // Four addresses, four connections each, every one holding all but the
    // last byte of a small body.
    const std::size_t length = 256 * 1024;
    const std::string heads[] = {
        post("/nothing/here", {}, length),
        post("/api/signInUsingEmail", anonymous(), length),
        "GET /rest/program HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n",
        post("/api/signUpUsingEmail", anonymous(), length),
    };
    std::vector<std::unique_ptr<RawHttpConnection>> held;
    for (int address = 2; address <= 5; ++address) {
        for (const std::string& head : heads) {
            held.push_back(std::make_unique<RawHttpConnection>(port(), "127.0.0." + std::to_string(address)));
            ASSERT_TRUE(held.back()->send(head));
            held.back()->send(std::string(length - 1, ' '));
            WAIT_FOR(held.back()->unreadByPeer() <= 0);
        }
    }

    // Another user's uploads and downloads still have room.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(uploadDocument(token, 200 * 1000).isEmpty()) << i;
    for (int i = 0; i < 3; ++i) {
        const HttpReply download = httpRequest("GET", url(QStringLiteral("/files/") + key));
        EXPECT_EQ(download.status, 200) << i << download.body.left(200).toStdString();
        EXPECT_GT(download.body.size(), 200 * 1000) << i;
    }
    // The bodies to no route were refused before they were read, and thrown away.
    int noRoute = 0;
    for (std::size_t i = 0; i < held.size(); i += std::size(heads))
        noRoute += held[i]->read(5s).status == 404;
    EXPECT_EQ(noRoute, 4);
}

TEST_P(StoreClientShareTest, UnfinishedSignedOutBodiesOfOneAddressLeaveOthersSigningIn)
{
    // Four unfinished signed-out bodies of one address.
    const std::size_t length = 200 * 1000;
    signedInUser(QStringLiteral("ada@example.org"));
    std::vector<std::unique_ptr<RawHttpConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawHttpConnection>(port(), "127.0.0.2"));
        ASSERT_TRUE(held.back()->send("GET /rest/program HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length)
                                      + "\r\n\r\n"));
        held.back()->send(std::string(length - 1, ' '));
        WAIT_FOR(held.back()->unreadByPeer() <= 0);
    }

    // Another user still signs in.
    const std::string body = R"({"email":"ada@example.org","password":"correct horse"})";
    RawHttpConnection other(port(), "127.0.0.3");
    ASSERT_TRUE(other.send(post("/api/signInUsingEmail", anonymous(), body.size()) + body));
    const auto reply = other.read(30s);
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_P(StoreClientShareTest, ASignInOrSignUpWhoseClientEndsItsSendingSideIsAnswered)
{
    signedInUser(QStringLiteral("ada@example.org"));
    struct Case {
        const char* version;
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"HTTP/1.1", "/api/signInUsingEmail", R"({"email":"ada@example.org","password":"correct horse"})"},
        {"HTTP/1.0", "/api/signInUsingEmail", R"({"email":"ada@example.org","password":"correct horse"})"},
        {"HTTP/1.1", "/api/signUpUsingEmail", R"({"email":"bob@example.org","displayName":"B","password":"correct horse"})"},
        {"HTTP/1.0", "/api/signUpUsingEmail", R"({"email":"cy@example.org","displayName":"C","password":"correct horse"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.path);
        std::string head = post(c.path, anonymous(), c.body.size());
        head.replace(head.find("HTTP/1.1"), 8, c.version);
        RawHttpConnection connection(port());
        ASSERT_TRUE(connection.send(head + c.body));
        connection.finishSending();
        const auto reply = connection.readFinal(60s);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
        EXPECT_EQ(envelope.value("code").toInteger(), 200) << reply.body;
        if (std::string_view(c.path) == "/api/signInUsingEmail") {
            EXPECT_FALSE(envelope.value("data").toObject().value("token").toString().isEmpty()) << reply.body;
        }
        EXPECT_TRUE(connection.closedWithin(30s));
    }
}

TEST_P(StoreClientShareTest, UnfinishedChatMessagesHaveADeadline)
{
    // A message begun must end within the body time-out.
    restartWith({"--body-timeout", "1"});
    UnfinishedChatMessage slow(port(), anonymous().toStdString());
    ASSERT_TRUE(slow.sendPart(1024));
    EXPECT_NE(slow.closeCodeWithin(20s), -1);
}

TEST_P(StoreClientShareTest, BehindATrustedProxyWhatARequestHoldsCountsForTheClientItNames)
{
    // Connections from 127.0.0.1 are the proxy's. One client's disk for bodies: 2 MiB.
    restartWith({"--trusted-proxy", "127.0.0.1", "--max-body-bytes", "2M", "--spool-bytes-per-client", "2M"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const auto forwarded = [](int client) { return "192.0.2." + std::to_string(client); };

    // One client's unfinished chat messages.
    std::vector<std::unique_ptr<UnfinishedChatMessage>> sockets;
    for (int i = 0; i < 8; ++i) {
        sockets.push_back(std::make_unique<UnfinishedChatMessage>(port(), anonymous().toStdString(), "127.0.0.1",
                                                                  forwarded(9)));
        ASSERT_TRUE(sockets.back()->sendPart(128 * 1024));
    }
    QTest::qWait(1000); // for the store to read them
    // Another client signs in through the proxy.
    const std::string body = R"({"email":"ada@example.org","password":"correct horse"})";
    RawHttpConnection signIn(port());
    ASSERT_TRUE(signIn.send("POST /api/signInUsingEmail HTTP/1.1\r\nHost: h\r\nAuthorization: " + anonymous().toStdString()
                            + "\r\nX-Forwarded-For: " + forwarded(10) + "\r\nContent-Length: "
                            + std::to_string(body.size()) + "\r\n\r\n" + body));
    const auto signedIn = signIn.read(30s);
    EXPECT_EQ(signedIn.status, 200) << signedIn.body;

    // Four clients (each its own account) each hold all but the last byte of
    // a 1.5 MiB upload: three times one client's disk for bodies, all read.
    const std::size_t length = 1536 * 1024;
    std::vector<std::unique_ptr<RawHttpConnection>> uploads;
    for (int client = 1; client <= 4; ++client) {
        const QByteArray account =
            client == 1 ? token : signedInUser(QStringLiteral("user%1@example.org").arg(client));
        uploads.push_back(std::make_unique<RawHttpConnection>(port()));
        ASSERT_TRUE(uploads.back()->send("POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: "
                                         + account.toStdString() + "\r\nX-Forwarded-For: " + forwarded(client)
                                         + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"));
        uploads.back()->send(std::string(length - 1, ' '));
        WAIT_FOR(uploads.back()->unreadByPeer() <= 0);
    }
    std::vector<int> statuses;
    for (const auto& upload : uploads) {
        upload->send(" ");
        statuses.push_back(upload->read(30s).status);
    }
    // Read whole and handled: not a document.
    EXPECT_EQ(statuses, std::vector<int>(4, 400));
    // The chat client's sockets are open still: a close, had there been one,
    // would be waiting to be read by now.
    for (const auto& socket : sockets) {
        EXPECT_TRUE(socket->sendPart(1));
        EXPECT_EQ(socket->closeCodeWithin(200ms), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreClientShareTest, ::testing::Values(StoreEngine::sqlite), engineName);

// Where the engine reads the document.
class StoreIdleDownloadTest : public StoreClientShareTest {};

TEST_P(StoreIdleDownloadTest, ReadersThatReadNothingOfLargeDocumentsHoldNoCopyOfThem)
{
    restartWith({"--max-body-bytes", "17M", "--write-timeout", "20"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Two documents of just under 16 MiB.
    const int size = 16 * 1024 * 1024 - 16 * 1024;
    const QString keys[] = {uploadDocument(token, size), uploadDocument(token, size)};
    ASSERT_FALSE(keys[0].isEmpty());
    ASSERT_FALSE(keys[1].isEmpty());
    // Pages still in SQLite's log are read into each connection's page cache;
    // once the log is all copied back they are the file's. (A log copied back
    // and started over by the next write keeps its 16 MiB: its size says nothing.)
    if (GetParam() == StoreEngine::sqlite) {
        {
            QSqlDatabase db = databaseBesideTheStore(QStringLiteral("log-copied-back"));
            ASSERT_TRUE(db.open());
            QSqlQuery checkpoint(db);
            // A passive checkpoint waits for nobody; it answers busy, frames, frames copied.
            const auto copiedBack = [&] {
                const bool all = checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"))
                                 && checkpoint.next() && checkpoint.value(0).toInt() == 0
                                 && checkpoint.value(1).toInt() == checkpoint.value(2).toInt();
                checkpoint.finish();
                return all;
            };
            WAIT_FOR(copiedBack());
        }
        QSqlDatabase::removeDatabase(QStringLiteral("log-copied-back"));
    }
    // Memory of the process's own: the database file's pages it maps are the
    // system's file cache, shared and given back under pressure, not a copy.
    const qint64 before = residentKiB(m_store->processId(), "RssAnon:");
    ASSERT_GT(before, 0);

    // 24 readers of two documents that take the status line and nothing more.
    std::vector<std::unique_ptr<RawHttpConnection>> readers;
    int served = 0;
    int refused = 0;
    std::vector<std::string> requests;
    for (const QString& key : keys)
        requests.push_back("GET /files/" + key.toStdString() + " HTTP/1.1\r\nHost: h\r\n\r\n");
    addReaders(readers, 24, requests, served, refused);
    EXPECT_EQ(served, 24);
    // A window per connection, less than one of the documents in all.
    const qint64 grown = residentKiB(m_store->processId(), "RssAnon:") - before;
    RecordProperty("grownKiB", std::to_string(grown));
    if (residentMemoryTells) {
        EXPECT_LT(grown, 16 * 1024) << "KiB";
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreIdleDownloadTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);
