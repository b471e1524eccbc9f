#include "RawHttpConnection.h"
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include "core/Program.h"
#include "service/StoreDatabase.h"
#include "service/StoreRepository.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <future>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class StoreStorageTest : public StoreFixture {
protected:
    // A document of about `bytes` bytes.
    static QByteArray document(qsizetype bytes, const QString& title = QStringLiteral("Stored"))
    {
        Program program;
        program.title = title;
        program.description = QString(bytes, QLatin1Char('x'));
        return program.toData();
    }
    HttpReply upload(const QByteArray& token, const QByteArray& document)
    {
        return httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, document,
                           "application/octet-stream");
    }
    // SQLite's plan for a statement on the store's database, a step a line.
    QString sqlitePlan(const QString& statement) const
    {
        QString details;
        {
            QSqlDatabase db = databaseBesideTheStore(QStringLiteral("planner"));
            EXPECT_TRUE(db.open());
            QSqlQuery query(db);
            EXPECT_TRUE(query.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + statement));
            while (query.next())
                details += query.value(3).toString() + QLatin1Char('\n');
            query = QSqlQuery();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("planner"));
        return details;
    }
    HttpReply createEntry(const QByteArray& token, const HttpReply& uploaded, const QString& uuid = {})
    {
        QJsonObject body{{"programTitle", "Stored"},
                         {"programDescription", ""},
                         {"programIcon", "brain.head.profile"},
                         {"programDownloadKey", uploaded.data().toObject().value("downloadKey")}};
        if (!uuid.isEmpty())
            body.insert("programUuid", uuid);
        return postJson(QStringLiteral("/rest/program"), body, token);
    }
};

TEST_P(StoreStorageTest, PublishedDocumentsCountAgainstTheStorageQuota)
{
    const QByteArray doc = document(100000);
    restartWith({"--storage-quota", QString::number(2 * doc.size() + doc.size() / 2)});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray eve = signedInUser(QStringLiteral("eve@example.org"));

    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(createEntry(ada, upload(ada, doc)).code(), 200);
    const HttpReply refused = upload(ada, doc);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.code(), 413);
    EXPECT_TRUE(refused.errorMessage().contains("storage quota")) << refused.errorMessage().toStdString();
    // Nothing of the refused upload was kept, and another account has its own quota.
    EXPECT_EQ(upload(ada, document(10)).code(), 200);
    EXPECT_EQ(upload(eve, doc).code(), 200);
}

TEST_P(StoreStorageTest, AnUpdateThatReplacesItsDocumentFreesTheOldOne)
{
    const QByteArray doc = document(100000);
    restartWith({"--storage-quota", QString::number(2 * doc.size() + doc.size() / 2)});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));

    const QString uuid = createEntry(ada, upload(ada, doc)).data().toObject().value("programUuid").toString();
    for (int i = 0; i < 4; ++i) {
        const HttpReply uploaded = upload(ada, doc);
        ASSERT_EQ(uploaded.code(), 200) << i << uploaded.body.toStdString();
        ASSERT_EQ(createEntry(ada, uploaded, uuid).code(), 200);
    }
}

TEST_P(StoreStorageTest, ReplacedVersionsThatNoDownloadReadsAreFreedAfterAShortGrace)
{
    restartWith({"--publishes-per-account", "100"});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray doc = document(300000);
    HttpReply current = upload(ada, doc);
    const QString uuid = createEntry(ada, current).data().toObject().value("programUuid").toString();
    for (int i = 0; i < 8; ++i) {
        const QString replaced = current.data().toObject().value("downloadKey").toString();
        current = upload(ada, doc);
        ASSERT_EQ(createEntry(ada, current, uuid).code(), 200) << i;
        // No new download gets it.
        EXPECT_EQ(get(QStringLiteral("/files/") + replaced).status, 404);
    }
    // Nothing of them is kept, retired or not, and no request set it off.
    WAIT_FOR(valueOnDatabase("SELECT COUNT(*) FROM binaries").toInt() == 1
             && valueOnDatabase("SELECT COUNT(*) FROM retired_binaries").toInt() == 0);
    EXPECT_EQ(valueOnDatabase("SELECT COUNT(*) FROM binary_reads").toInt(), 0);
}

TEST_P(StoreStorageTest, OldUnpublishedUploadsAreRemovedWithoutARequestToSetItOff)
{
    // More than one step's worth of documents: the retirement takes 64 at a
    // time, the removal 16.
    restartWith({"--unpublished-lifetime", "5"});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(upload(ada, document(1000)).code(), 200) << i;
    // The lifetime, the sweep's period, the grace and the pauses between
    // removals alone take about 13 s: waited for well past that.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return valueOnDatabase("SELECT COUNT(*) FROM binaries").toInt() == 0
                   && valueOnDatabase("SELECT COUNT(*) FROM retired_binaries").toInt() == 0;
        },
        180000));
}

TEST_P(StoreStorageTest, PublishesPastTheLimitPerAccountAreRefused)
{
    restartWith({"--publishes-per-account", "3", "--publish-window", "600"});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray eve = signedInUser(QStringLiteral("eve@example.org"));

    // Creates and updates alike.
    const QString uuid = createEntry(ada, upload(ada, document(10))).data().toObject().value("programUuid").toString();
    EXPECT_EQ(createEntry(ada, upload(ada, document(10)), uuid).code(), 200);
    EXPECT_EQ(createEntry(ada, upload(ada, document(10))).code(), 200);
    const HttpReply refused = createEntry(ada, upload(ada, document(10)));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.code(), 429);
    EXPECT_EQ(refused.errorMessage(), "too many publishes, try again later");
    EXPECT_EQ(createEntry(eve, upload(eve, document(10))).code(), 200);

    const QJsonArray listed = get(QStringLiteral("/rest/program")).data().toArray();
    EXPECT_EQ(listed.size(), 3);
}

// Another program holding the write lock (SQLite: BEGIN IMMEDIATE;
// PostgreSQL: the table of holds locked against writes) while the
// housekeeping has something to write: the store still stops at once.
TEST_P(StoreStorageTest, AnIdleStoreStopsAtOnceWhileAnotherProgramHoldsTheWriteLock)
{
    // An expired hold for the housekeeping to forget: its statement meets the
    // lock. A round may forget it before the lock is taken; then once more.
    std::optional<OutsideWriteLock> lock;
    for (int attempt = 0; attempt < 20 && !lock; ++attempt) {
        valueOnDatabase("INSERT INTO binary_reads (read_id, download_key, held_until) VALUES ('gone', 'none', 1)");
        lock.emplace(*this, QStringLiteral("binary_reads"));
        if (valueOnDatabase("SELECT COUNT(*) FROM binary_reads WHERE read_id = 'gone'").toInt() == 0)
            lock.reset();
    }
    ASSERT_TRUE(lock);
    // A round of the housekeeping has met the lock (and says so).
    WAIT_FOR(m_store->errorsSoFar().contains("did not finish"));
    QElapsedTimer stopping;
    stopping.start();
    m_store->stop();
    // Far below a busy time-out, far above a stop that does not wait.
    EXPECT_LT(stopping.elapsed(), 10000);
}

// Uploads that wait for another program's write lock when the store is told
// to stop: it exits soon all the same, and every upload it acknowledged, before
// the lock or during it, is kept.
TEST_P(StoreStorageTest, AStopDoesNotWaitForAnotherProgramsLockAndKeepsEveryAcknowledgedUpload)
{
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    QStringList acknowledged;
    for (int i = 0; i < 2; ++i) {
        const HttpReply uploaded = upload(ada, document(1000));
        ASSERT_EQ(uploaded.code(), 200);
        acknowledged << uploaded.data().toObject().value("downloadKey").toString();
    }
    {
        const OutsideWriteLock lock(*this, QStringLiteral("binaries"));
        // As many as the client keeps connections to one host, all sent whole.
        constexpr int inFlight = 6;
        QNetworkAccessManager manager;
        std::vector<std::unique_ptr<QNetworkReply>> replies;
        std::vector<bool> sent(inFlight, false);
        for (int i = 0; i < inFlight; ++i) {
            QNetworkRequest request(url(QStringLiteral("/rest/programBinary")));
            request.setRawHeader("Authorization", ada);
            request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
            request.setTransferTimeout(120000);
            replies.emplace_back(manager.post(request, document(1000 + i)));
            QObject::connect(replies.back().get(), &QNetworkReply::uploadProgress, [&sent, i](qint64 done, qint64 total) {
                if (total > 0 && done == total)
                    sent[i] = true;
            });
        }
        WAIT_FOR(std::all_of(sent.begin(), sent.end(), [](bool whole) { return whole; }));
        if (GetParam() == StoreEngine::postgresql) {
            WAIT_FOR(valueOnDatabase("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'").toInt() > 0);
        }

        // Far below SQLite's busy time-out; PostgreSQL's lock never lapses by itself.
        ASSERT_TRUE(m_store->terminate(20000)) << "the store did not exit while the lock was held";
        EXPECT_TRUE(m_store->exitedCleanly());
        WAIT_FOR(std::all_of(replies.begin(), replies.end(), [](const auto& reply) { return reply->isFinished(); }));
        for (const auto& reply : replies) {
            const QJsonObject json = QJsonDocument::fromJson(reply->readAll()).object();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status == 200 && json.value("code").toInt() == 200)
                acknowledged << json.value("data").toObject().value("downloadKey").toString();
        }
    }
    for (const QString& key : std::as_const(acknowledged))
        EXPECT_EQ(valueOnDatabase("SELECT COUNT(*) FROM binaries WHERE download_key = ?", {key}).toInt(), 1)
            << key.toStdString();
}

// The uploads no entry points at are kept apart, whoever changes the entries
// (an operator's DELETE too), so that the sweep of old ones reads no published
// document; a database from before is given them from what it stores.
TEST_P(StoreStorageTest, UnpublishedUploadsAreKeptApartForTheSweepAlsoInAnOlderDatabase)
{
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const auto uploaded = [&] { return upload(ada, document(100)).data().toObject().value("downloadKey").toString(); };
    const QString first = uploaded();
    const QString second = uploaded();
    const QString never = uploaded();
    const QString uuid = createEntry(ada, upload(ada, document(100))).data().toObject().value("programUuid").toString();
    // The entry's own upload above, then `first`, then `second` (`first` replaced).
    for (const QString& key : {first, second}) {
        const QJsonObject body{{"programTitle", "Stored"}, {"programDescription", ""}, {"programIcon", "brain.head.profile"},
                               {"programDownloadKey", key}, {"programUuid", uuid}};
        ASSERT_EQ(postJson(QStringLiteral("/rest/program"), body, ada).code(), 200);
    }
    // In one statement: what differs between the table and what it stands for.
    const auto mismatches = [&] {
        return valueOnDatabase(
                   "SELECT (SELECT COUNT(*) FROM unpublished_uploads u WHERE NOT EXISTS (SELECT 1 FROM binaries b"
                   " WHERE b.download_key = u.download_key AND b.created_at = u.created_at))"
                   " + (SELECT COUNT(*) FROM binaries b WHERE NOT EXISTS (SELECT 1 FROM programs p WHERE"
                   " p.download_key = b.download_key) AND NOT EXISTS (SELECT 1 FROM unpublished_uploads u"
                   " WHERE u.download_key = b.download_key))"
                   " + (SELECT COUNT(*) FROM unpublished_uploads u JOIN programs p ON p.download_key = u.download_key)")
            .toInt();
    };
    const auto keptApart = [&](const QString& key) {
        return valueOnDatabase("SELECT COUNT(*) FROM unpublished_uploads WHERE download_key = ?", {key}).toInt() == 1;
    };
    EXPECT_EQ(mismatches(), 0);
    EXPECT_TRUE(keptApart(never));
    EXPECT_FALSE(keptApart(second));
    valueOnDatabase("DELETE FROM programs WHERE program_uuid = ?", {uuid});
    EXPECT_EQ(mismatches(), 0);
    EXPECT_TRUE(keptApart(second));

    m_store->stop();
    const bool sqlite = GetParam() == StoreEngine::sqlite;
    {
        // Not prepared: PostgreSQL prepares no DROP.
        QSqlDatabase db = databaseBesideTheStore(QStringLiteral("older"));
        ASSERT_TRUE(db.open());
        const std::vector<const char*> older = sqlite
            ? std::vector<const char*>{"DROP TRIGGER binaries_unpublished_insert", "DROP TRIGGER binaries_unpublished_delete",
                                       "DROP TRIGGER programs_unpublished_insert", "DROP TRIGGER programs_unpublished_update",
                                       "DROP TRIGGER programs_unpublished_delete", "DROP TABLE unpublished_uploads"}
            : std::vector<const char*>{"DROP FUNCTION binary_stored CASCADE", "DROP FUNCTION program_keyed CASCADE",
                                       "DROP TABLE unpublished_uploads"};
        for (const char* statement : older)
            EXPECT_TRUE(QSqlQuery(db).exec(QString::fromLatin1(statement))) << statement;
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("older"));
    startStore();
    EXPECT_EQ(mismatches(), 0);
    EXPECT_TRUE(keptApart(never));
    EXPECT_TRUE(keptApart(second));

    if (sqlite) {
        const QString plan = sqlitePlan(QStringLiteral("SELECT download_key FROM unpublished_uploads WHERE created_at < 5"));
        EXPECT_TRUE(plan.contains(QStringLiteral("INDEX unpublished_uploads_created"))) << plan.toStdString();
    }
}

// The statement that forgets expired holds finds them by an index.
TEST_P(StoreStorageTest, TheExpiryOfHoldsUsesAnIndex)
{
    if (GetParam() == StoreEngine::sqlite) {
        const QString plan = sqlitePlan(QStringLiteral("DELETE FROM binary_reads WHERE held_until < 5"));
        EXPECT_TRUE(plan.contains(QStringLiteral("INDEX binary_reads_until"))) << plan.toStdString();
        return;
    }
    EXPECT_EQ(valueOnDatabase(QStringLiteral("SELECT indexdef FROM pg_indexes WHERE indexname = 'binary_reads_until'"))
                  .toString(),
              QStringLiteral("CREATE INDEX binary_reads_until ON public.binary_reads USING btree (held_until)"));
}

// A database from before holds named their process gets the column, and
// its index. The holds an older store wrote name none: they stay to their
// end, when the housekeeping forgets them, and no process's stop takes them;
// the process's own go with it.
TEST_P(StoreStorageTest, AnOlderDatabasesHoldsLapseAtTheirEndAndAStopGivesBackOnlyItsOwn)
{
    m_store->stop();
    {
        // Statements run unprepared: PostgreSQL prepares no DDL.
        QSqlDatabase db = databaseBesideTheStore(QStringLiteral("older"));
        ASSERT_TRUE(db.open());
        for (const char* statement :
             {"DROP INDEX binary_reads_process_key", "ALTER TABLE binary_reads DROP COLUMN process_id",
              "UPDATE schema_version SET version = 3",
              "INSERT INTO binary_reads (read_id, download_key, held_until) VALUES"
              " ('0f6c2a9e-3c1d-4f7a-9b1e-5d2c8a7e4b10 lasting', 'lasting', 9000000000000),"
              " ('0f6c2a9e-3c1d-4f7a-9b1e-5d2c8a7e4b10 ended', 'ended', 1)"})
            EXPECT_TRUE(QSqlQuery(db).exec(QString::fromLatin1(statement))) << statement;
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("older"));
    startStore();
    EXPECT_EQ(valueOnDatabase("SELECT MAX(version) FROM schema_version").toInt(), StoreDatabase::schemaVersion);
    if (GetParam() == StoreEngine::sqlite) {
        const QString plan = sqlitePlan(QStringLiteral("DELETE FROM binary_reads WHERE process_id = 'p'"));
        EXPECT_TRUE(plan.contains(QStringLiteral("INDEX binary_reads_process_key"))) << plan.toStdString();
    } else {
        EXPECT_EQ(valueOnDatabase("SELECT indexdef FROM pg_indexes WHERE indexname = 'binary_reads_process_key'").toString(),
                  QStringLiteral("CREATE UNIQUE INDEX binary_reads_process_key ON public.binary_reads"
                                 " USING btree (process_id, download_key)"));
    }
    const auto holds = [&](const QString& key) {
        return valueOnDatabase("SELECT COUNT(*) FROM binary_reads WHERE download_key = ?", {key}).toInt();
    };
    WAIT_FOR(holds(QStringLiteral("ended")) == 0);

    // A download of a replaced version: this process holds it.
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray data = randomTextDocument(4 * 1024 * 1024);
    const HttpReply uploaded = upload(ada, data);
    const QString key = uploaded.data().toObject().value("downloadKey").toString();
    const QString uuid = createEntry(ada, uploaded).data().toObject().value("programUuid").toString();
    PacedDownload download(quint16(m_store->baseUrl().port()), "/files/" + key.toStdString());
    ASSERT_EQ(download.readHeader(), 200);
    ASSERT_TRUE(download.readSome(256 * 1024));
    ASSERT_EQ(createEntry(ada, upload(ada, document(100)), uuid).code(), 200);
    WAIT_FOR(valueOnDatabase("SELECT COUNT(*) FROM binary_reads h JOIN store_processes s ON s.process_id = h.process_id"
                             " WHERE h.download_key = ?",
                             {key})
                 .toInt()
             == 1);

    m_store->stop();
    ASSERT_TRUE(m_store->exitedCleanly());
    EXPECT_EQ(holds(key), 0);
    EXPECT_EQ(holds(QStringLiteral("lasting")), 1);
}

// A hold is one row per process and document, renewed in place, whose key
// names neither. Upgraded from the schema before, the holds written by the
// two versions before stay (those of the older one name no process) and
// their stores, still running beside this one, renew theirs by that key.
TEST_P(StoreStorageTest, AHoldIsRenewedInPlaceOneRowPerProcessAndDocumentBesideTheVersionsBefore)
{
    m_store->stop();
    const QString before = QStringLiteral("0f6c2a9e-3c1d-4f7a-9b1e-5d2c8a7e4b10");
    const QString older = QStringLiteral("7a1d5e30-92c4-4b8e-a6f1-3e0b9d2c5f47");
    {
        // The schema before: holds found by their key and by process alone.
        QSqlDatabase db = databaseBesideTheStore(QStringLiteral("older"));
        ASSERT_TRUE(db.open());
        for (const QString& statement :
             {QStringLiteral("DROP INDEX binary_reads_process_key"),
              QStringLiteral("CREATE INDEX binary_reads_process ON binary_reads (process_id)"),
              QStringLiteral("INSERT INTO binary_reads (read_id, download_key, held_until, process_id) VALUES"
                             " ('%1 held', 'held', 5000, '%1')").arg(before),
              QStringLiteral("INSERT INTO binary_reads (read_id, download_key, held_until) VALUES"
                             " ('%1 held', 'held', 9000000000000), ('%2 held', 'held', 9000000000000)")
                  .arg(older, before.left(35) + QLatin1Char('1'))})
            EXPECT_TRUE(QSqlQuery(db).exec(statement)) << statement.toStdString();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("older"));

    StoreDatabase database(m_options.databaseUrl.isEmpty() ? DatabaseSettings::sqlite(m_options.dataDirectory)
                                                           : DatabaseSettings::fromUrl(m_options.databaseUrl));
    database.prepareSchema();
    StoreRepository repository(database);
    const auto holdOf = [&](const QString& process) {
        QSqlQuery q = database.run(QStringLiteral("SELECT read_id, held_until FROM binary_reads"
                                                  " WHERE process_id = ? AND download_key = 'held'"),
                                   {process});
        std::pair<QString, qint64> hold;
        if (q.next())
            hold = {q.value(0).toString(), q.value(1).toLongLong()};
        EXPECT_FALSE(q.next()) << "two holds of " << process.toStdString();
        return hold;
    };
    const auto holds = [&] {
        QSqlQuery q = database.run(QStringLiteral("SELECT COUNT(*) FROM binary_reads WHERE download_key = 'held'"));
        return q.next() ? q.value(0).toInt() : -1;
    };
    EXPECT_EQ(holds(), 3);

    // This version's renewal of a hold written before the upgrade: in place.
    const QList<StoreRepository::Hold> held{{QStringLiteral("held"), std::chrono::minutes(10)}};
    repository.recordHolds(before, held);
    EXPECT_EQ(holds(), 3);
    EXPECT_EQ(holdOf(before).first, before + QStringLiteral(" held"));
    EXPECT_GT(holdOf(before).second, 5000);

    // A process of this version: one row, its key its own, renewed in place.
    const QString process = QStringLiteral("c3e8b1f2-5a6d-4e7c-8b9a-0d1e2f3a4b5c");
    repository.recordHolds(process, held);
    const auto [key, until] = holdOf(process);
    EXPECT_FALSE(key.contains(process)) << key.toStdString();
    EXPECT_FALSE(key.contains(QLatin1Char(' '))) << key.toStdString();
    repository.recordHolds(process, held);
    EXPECT_EQ(holdOf(process).first, key);
    EXPECT_GE(holdOf(process).second, until);
    EXPECT_EQ(holds(), 4);

    // The stores of the versions before renew theirs by their key, as they did.
    database.run(QStringLiteral("INSERT INTO binary_reads (read_id, download_key, held_until, process_id) VALUES"
                                " (?, 'held', 7000, ?) ON CONFLICT (read_id) DO UPDATE SET held_until = excluded.held_until"),
                 {before + QStringLiteral(" held"), before});
    database.run(QStringLiteral("INSERT INTO binary_reads (read_id, download_key, held_until) VALUES"
                                " (?, 'held', 8000) ON CONFLICT (read_id) DO UPDATE SET held_until = excluded.held_until"),
                 {older + QStringLiteral(" held")});
    EXPECT_EQ(holds(), 4);
    EXPECT_EQ(holdOf(before).second, 7000);

    // Giving back takes this process's hold alone.
    repository.releaseHolds(process);
    EXPECT_EQ(holds(), 3);
    EXPECT_EQ(holdOf(process).first, QString());
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreStorageTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);

// Counted in memory, whatever the engine.
class StoreUploadsPerAddressTest : public StoreStorageTest {};

TEST_P(StoreUploadsPerAddressTest, OneAddressUploadsABoundedAmountOverAllItsAccounts)
{
    restartWith({"--upload-bytes-per-address", "250K", "--upload-window", "600"});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray bob = signedInUser(QStringLiteral("bob@example.org"));
    const QByteArray doc = document(100000);

    EXPECT_EQ(upload(ada, doc).code(), 200);
    EXPECT_EQ(upload(bob, doc).code(), 200);
    for (const QByteArray& token : {ada, bob}) {
        const HttpReply refused = upload(token, doc);
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(refused.code(), 429);
        EXPECT_EQ(refused.errorMessage(), "too many uploads from this address, try again later");
    }
    // What is left of the allowance still takes a small document.
    EXPECT_EQ(upload(bob, document(10)).code(), 200);

    // Another address has an allowance of its own.
    RawHttpConnection other(quint16(m_store->baseUrl().port()), "127.0.0.2");
    ASSERT_TRUE(other.send("POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: " + ada.toStdString()
                           + "\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc.toStdString()));
    const auto reply = other.read();
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_P(StoreUploadsPerAddressTest, TheSlash64sOfOneIPv6NetworkShareOneAllowance)
{
    restartWith({"--upload-bytes-per-address", "250K", "--upload-window", "600", "--trusted-proxy", "127.0.0.1"});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray doc = document(100000);
    const auto uploadFrom = [&](const std::string& client) {
        RawHttpConnection proxy(quint16(m_store->baseUrl().port()));
        EXPECT_TRUE(proxy.send("POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: " + ada.toStdString()
                               + "\r\nX-Forwarded-For: " + client + "\r\nContent-Length: "
                               + std::to_string(doc.size()) + "\r\n\r\n" + doc.toStdString()));
        return proxy.read().status;
    };
    // Each upload from a /64 of its own, all of one /48: two fit its allowance.
    EXPECT_EQ(uploadFrom("2001:db8:1:1::1"), 200);
    EXPECT_EQ(uploadFrom("2001:db8:1:2::1"), 200);
    for (const char* client : {"2001:db8:1:3::1", "2001:db8:1:ffff::9"})
        EXPECT_EQ(uploadFrom(client), 429) << client;
    // Another /48, and an IPv4 address, have allowances of their own.
    EXPECT_EQ(uploadFrom("2001:db8:2:1::1"), 200);
    EXPECT_EQ(uploadFrom("198.51.100.7"), 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreUploadsPerAddressTest, ::testing::Values(StoreEngine::sqlite), engineName);

// SQLite's write-ahead log, which only the housekeeping checkpoints.
class StoreLogBoundTest : public StoreStorageTest {};

// Requests write while a removal round goes on for many steps: the log is
// checkpointed between them, and stays near its bound instead of growing by
// everything written during the round.
TEST_P(StoreLogBoundTest, TheLogStaysNearItsBoundDuringALongRound)
{
    restartWith({"--upload-quota", "1000M", "--storage-quota", "1000M"});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    // Retired long ago and read by no one: removed one a step, thousands of steps.
    constexpr int retired = 3000;
    {
        QSqlDatabase db = databaseBesideTheStore(QStringLiteral("retired"));
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(db.transaction());
        QSqlQuery binary(db);
        binary.prepare(QStringLiteral("INSERT INTO binaries (download_key, owner, body, created_at) VALUES (?, 'x', 'x', 1)"));
        QSqlQuery retirement(db);
        retirement.prepare(QStringLiteral(
            "INSERT INTO retired_binaries (download_key, retired_at, retired_until) VALUES (?, 1, 1)"));
        for (int i = 0; i < retired; ++i) {
            const QString key = QStringLiteral("retired-%1").arg(i);
            binary.addBindValue(key);
            retirement.addBindValue(key);
            ASSERT_TRUE(binary.exec() && retirement.exec());
        }
        ASSERT_TRUE(db.commit());
        binary = QSqlQuery();
        retirement = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("retired"));
    const auto left = [&] { return valueOnDatabase("SELECT COUNT(*) FROM retired_binaries").toInt(); };
    WAIT_FOR(left() < retired);

    // Four times the bound written during the round.
    const QByteArray doc = randomTextDocument(2 * 1024 * 1024);
    const QString log = QDir(m_folder.path()).filePath(QStringLiteral("store.sqlite-wal"));
    qint64 largest = 0;
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(upload(ada, doc).code(), 200) << i;
        largest = std::max(largest, QFileInfo(log).size());
    }
    ASSERT_GT(left(), 0) << "the round ended before the writes did";
    EXPECT_LT(largest, 32 * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreLogBoundTest, ::testing::Values(StoreEngine::sqlite), engineName);

// The database's own disk, as small as a full one is: a tmpfs of its own.
class StoreFullDiskTest : public StoreStorageTest {
protected:
    void TearDown() override
    {
        StoreStorageTest::TearDown();
        // The store goes before its disk does.
        m_store.reset();
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {m_disk});
    }
    bool mountSmallDisk(const QString& size)
    {
        m_disk = m_folder.filePath(QStringLiteral("disk"));
        QDir().mkpath(m_disk);
        m_mounted = QProcess::execute(QStringLiteral("mount"),
                                      {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", m_disk}) == 0;
        return m_mounted;
    }

    QString m_disk;
    bool m_mounted = false;
};

TEST_P(StoreFullDiskTest, AFullDiskIsAnsweredWithAnEnvelopeAndTheStoreServesOn)
{
    if (!mountSmallDisk(QStringLiteral("2m")))
        GTEST_SKIP() << "a tmpfs cannot be mounted here (mounting needs root)";
    m_options.dataDirectory = m_disk;
    // No reserve: the disk itself runs full.
    restartWith({"--disk-reserve", "1"});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(createEntry(ada, upload(ada, document(10))).code(), 200);

    HttpReply refused;
    for (int i = 0; i < 40 && refused.status == 0; ++i) {
        const HttpReply reply = upload(ada, document(100000));
        if (reply.code() != 200)
            refused = reply;
    }
    EXPECT_EQ(refused.status, 507) << refused.body.toStdString();
    EXPECT_EQ(refused.code(), 507);
    EXPECT_EQ(refused.errorMessage(), "the store has no room left for this; try again later");

    // What is stored is still served.
    const QJsonArray listed = get(QStringLiteral("/rest/program")).data().toArray();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.at(0).toObject().value("programTitle").toString(), "Stored");
    EXPECT_TRUE(m_store->isRunning());
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreFullDiskTest, ::testing::Values(StoreEngine::sqlite), engineName);

// The disk of the database's files, SQLite's data folder or the folder named
// for PostgreSQL, filled by another program to below the store's reserve.
class StoreDiskReserveTest : public StoreFullDiskTest {};

TEST_P(StoreDiskReserveTest, UploadsAndPublishesThatWouldEatIntoTheReserveAreRefusedBeforeTheyWrite)
{
    if (!mountSmallDisk(QStringLiteral("64m")))
        GTEST_SKIP() << "a tmpfs cannot be mounted here (mounting needs root)";
    QStringList arguments{"--disk-reserve", "16M"};
    if (GetParam() == StoreEngine::sqlite)
        m_options.dataDirectory = m_disk;
    else
        arguments << "--database-folder" << m_disk;
    restartWith(arguments);
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const HttpReply kept = upload(ada, document(100000));
    ASSERT_EQ(kept.code(), 200) << kept.body.toStdString();

    // Down to 8 MiB free: room for the writes, not for the reserve.
    QFile ballast(QDir(m_disk).filePath(QStringLiteral("ballast")));
    ASSERT_TRUE(ballast.open(QIODevice::WriteOnly));
    const QByteArray block(1024 * 1024, '\0');
    for (int i = 0; i < 64 && QStorageInfo(m_disk).bytesAvailable() > 8 * 1024 * 1024; ++i)
        ASSERT_EQ(ballast.write(block), block.size());
    ballast.close();

    for (const HttpReply& refused : {upload(ada, document(10)), createEntry(ada, kept)}) {
        EXPECT_EQ(refused.status, 507) << refused.body.toStdString();
        EXPECT_EQ(refused.code(), 507);
        EXPECT_EQ(refused.errorMessage(), "the store has no room left for this; try again later");
    }
    EXPECT_EQ(get(QStringLiteral("/rest/program")).data().toArray().size(), 0);

    // With room again, both go through.
    ASSERT_TRUE(ballast.remove());
    EXPECT_EQ(upload(ada, document(10)).code(), 200);
    EXPECT_EQ(createEntry(ada, kept).code(), 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreDiskReserveTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);

// Another program's connection to the store's SQLite file, whose writes wait
// for the lock and say when they first had to.
class OtherWriter {
public:
    explicit OtherWriter(const QString& file)
    {
        EXPECT_EQ(sqlite3_open_v2(QFile::encodeName(file).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_handler(m_db, &OtherWriter::waited, this);
    }
    ~OtherWriter()
    {
        if (m_thread.joinable())
            m_thread.join();
        sqlite3_close_v2(m_db);
    }
    OtherWriter(const OtherWriter&) = delete;
    OtherWriter& operator=(const OtherWriter&) = delete;

    // Writes on a thread of its own; returns once the write is done or waits for the lock.
    void writeAside(const char* sql)
    {
        m_thread = std::thread([this, sql] {
            m_result = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
            tell();
        });
        m_done.get_future().wait();
    }
    // SQLite's result of the write, once it is done.
    int result()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_result;
    }

private:
    static int waited(void* self, int count)
    {
        static_cast<OtherWriter*>(self)->tell();
        sqlite3_sleep(1);
        return count < 600000; // far past any test's time-out
    }
    void tell()
    {
        std::call_once(m_told, [this] { m_done.set_value(); });
    }

    sqlite3* m_db = nullptr;
    std::thread m_thread;
    int m_result = SQLITE_ERROR;
    std::once_flag m_told;
    std::promise<void> m_done;
};

// A transaction that reads before it writes commits, also when another
// connection writes between its read and its write: that one waits for it
// instead of leaving it a snapshot too old to write on.
TEST(StoreTransactionTest, AReadBeforeTheWriteLeavesAnotherConnectionsWriteNoWayIn)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    StoreDatabase database(DatabaseSettings::sqlite(folder.path()));
    database.prepareSchema();
    OtherWriter other(folder.filePath(QStringLiteral("store.sqlite")));
    const auto insert = QStringLiteral("INSERT INTO images (image_key, content_type, body) VALUES (?, 'image/png', 'x')");
    EXPECT_NO_THROW(database.inTransaction([&] {
        QSqlQuery read = database.run(QStringLiteral("SELECT COUNT(*) FROM images"));
        ASSERT_TRUE(read.next());
        read.finish();
        other.writeAside("INSERT INTO images (image_key, content_type, body) VALUES ('other', 'image/png', 'y')");
        database.run(insert, {QStringLiteral("own")});
    }));
    EXPECT_EQ(other.result(), SQLITE_OK);
    QSqlQuery count = database.run(QStringLiteral("SELECT COUNT(*) FROM images WHERE image_key IN ('own', 'other')"));
    ASSERT_TRUE(count.next());
    EXPECT_EQ(count.value(0).toInt(), 2);
}

} // namespace
