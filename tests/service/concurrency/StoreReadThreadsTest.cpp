// The read threads on PostgreSQL, where every read runs on them and may wait
// on another program's lock: a read whose caller has gone gives its thread
// back, one client's waiting reads hold only its share of them, and searches
// of any number of networks leave threads to sign-ins and listings.
#include "../RawHttpConnection.h"
#include "../StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;
using namespace std::chrono_literals;

namespace {

class StoreReadThreadsTest : public StoreFixture {
protected:
    quint16 port() const { return quint16(m_store->baseUrl().port()); }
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
        "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
        " AND query LIKE '%SELECT %FROM programs p%ORDER BY p.created_at%'");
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
        EXPECT_FALSE(m_store->errorsSoFar().contains("statement failed"));
        EXPECT_TRUE(outside.rollback());
        outside.close();
    }
    QSqlDatabase::removeDatabase(lockName);
    // The store reads the entries again once the lock has gone.
    EXPECT_EQ(get(QStringLiteral("/rest/program?limit=40&start=0&searchText=lamp")).code(), 200);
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
        WAIT_FOR(valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"))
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
    const QString waiting = QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                           " AND datname = current_database()");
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

} // namespace
