// Downloads sent a piece at a time from the database: the bytes are the
// document's whatever its size and however slowly they are read, a document
// replaced meanwhile never yields a mix of two versions, and the time limit is
// on progress, not on the whole reply. An open download holds no snapshot, no
// database connection and no old version past its end.
#include "RawHttpConnection.h"
#include "PublishSupport.h"
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include "core/Program.h"
#include "service/StoreDatabase.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace quillmarsh::test;

namespace {

class StoreDownloadTest : public StoreFixture {
protected:
    quint16 port() const { return quint16(m_store->baseUrl().port()); }

    // A document of exactly `bytes` bytes (text that does not compress), uploaded; answers its key and bytes.
    std::pair<QString, QByteArray> upload(const QByteArray& token, int bytes)
    {
        Program program;
        program.title = QStringLiteral("Large");
        program.description = randomLetters(std::max(0, bytes - int(program.toData().size())));
        QByteArray data = program.toData();
        program.description += randomLetters(std::max(0, bytes - int(data.size())));
        data = program.toData();
        EXPECT_EQ(data.size(), bytes);
        const HttpReply reply = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, data,
                                            "application/octet-stream");
        EXPECT_EQ(reply.code(), 200) << reply.body.left(300).toStdString();
        return {reply.data().toObject().value("downloadKey").toString(), data};
    }

    // Uploads `data` as a document; answers its key.
    QString uploadDocument(const QByteArray& token, const QByteArray& data)
    {
        const HttpReply reply = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, data,
                                            "application/octet-stream");
        EXPECT_EQ(reply.code(), 200) << reply.body.left(300).toStdString();
        return reply.data().toObject().value("downloadKey").toString();
    }

    // Descriptors the store process holds open.
    qsizetype storeDescriptors() const
    {
        return QDir(QStringLiteral("/proc/%1/fd").arg(m_store->processId())).count() - 2;
    }

    // A document of the same words `times` times over: it compresses.
    static QByteArray repetitiveDocument(int times)
    {
        Program program;
        program.title = QStringLiteral("Repetitive");
        program.description = QStringLiteral("the same words again and again ").repeated(times);
        return program.toData();
    }

    // Uploads `data` and stores it compressed, as an older store kept it (on
    // PostgreSQL, written while no store runs); the store is stopped. Answers its key.
    QString keptCompressedAsAnOlderStoreDid(const QByteArray& data)
    {
        const QString key = uploadDocument(signedInUser(QStringLiteral("ada@example.org")), data);
        m_store.reset();
        runOnDatabase(QStringLiteral("ALTER TABLE binaries ALTER COLUMN body SET STORAGE EXTENDED"), {}, -1);
        runOnDatabase(QStringLiteral("UPDATE binaries SET body = body || ''::bytea WHERE download_key = ?"), {key});
        runOnDatabase(QStringLiteral("ALTER TABLE binaries ALTER COLUMN body SET STORAGE EXTERNAL"), {}, -1);
        EXPECT_TRUE(compressed(key));
        return key;
    }

    bool compressed(const QString& key) const
    {
        return valueOnDatabase(QStringLiteral("SELECT COALESCE(pg_column_compression(body), 'none') FROM binaries"
                                              " WHERE download_key = ?"),
                               {key})
                   .toString()
               != QStringLiteral("none");
    }

    // Another program's lock on the row of a document, held while this lives.
    class OutsideRowLock {
    public:
        OutsideRowLock(const StoreDownloadTest& test, const QString& key)
            : m_db(test.databaseBesideTheStore(QStringLiteral("row-lock")))
        {
            QSqlQuery lock(m_db);
            m_held = m_db.open() && m_db.transaction()
                     && lock.prepare(QStringLiteral("SELECT 1 FROM binaries WHERE download_key = ? FOR UPDATE"));
            lock.addBindValue(key);
            m_held = m_held && lock.exec() && lock.next();
        }
        ~OutsideRowLock() { release(); }
        OutsideRowLock(const OutsideRowLock&) = delete;
        OutsideRowLock& operator=(const OutsideRowLock&) = delete;
        bool held() const { return m_held; }
        void release()
        {
            if (!m_db.isOpen())
                return;
            m_db.rollback();
            m_db.close();
            m_db = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("row-lock"));
        }

    private:
        QSqlDatabase m_db;
        bool m_held = false;
    };

    // Runs one statement on the store's database beside the store; it changes `rows` rows (-1: any).
    void runOnDatabase(const QString& sql, const QVariantList& values, int rows = 1)
    {
        {
            QSqlDatabase db = databaseBesideTheStore("beside-the-store");
            EXPECT_TRUE(db.open());
            {
                QSqlQuery query(db);
                // Statements without values (a schema change) are not prepared: PostgreSQL prepares no DDL.
                if (values.isEmpty()) {
                    EXPECT_TRUE(query.exec(sql)) << sql.toStdString();
                } else {
                    EXPECT_TRUE(query.prepare(sql));
                    for (const QVariant& value : values)
                        query.addBindValue(value);
                    EXPECT_TRUE(query.exec()) << sql.toStdString();
                }
                if (rows >= 0) {
                    EXPECT_EQ(query.numRowsAffected(), rows);
                }
            }
            db.close();
        }
        QSqlDatabase::removeDatabase("beside-the-store");
    }
};

} // namespace

TEST_P(StoreDownloadTest, ADownloadIsExactlyTheDocumentsBytesWhateverItsSize)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Around the size read whole and the size of a piece sent at once.
    for (const int size : {600, 64 * 1024, 64 * 1024 + 1, 3 * 64 * 1024 - 5, 3 * 1024 * 1024 + 7}) {
        SCOPED_TRACE(size);
        const auto document = upload(token, size);
        const QString& key = document.first;
        const QByteArray& data = document.second;
        ASSERT_FALSE(key.isEmpty());
        const HttpReply whole = httpRequest("GET", url(QStringLiteral("/files/") + key));
        EXPECT_EQ(whole.status, 200);
        EXPECT_TRUE(whole.body == data) << whole.body.size() << " bytes";

        // Read slowly through a small window: the same bytes.
        PacedDownload slow(port(), "/files/" + key.toStdString());
        ASSERT_EQ(slow.readHeader(), 200);
        EXPECT_EQ(slow.contentLength(), size);
        EXPECT_TRUE(slow.readAll(16 * 1024, 1ms));
        EXPECT_TRUE(slow.body() == data.toStdString());

        // HEAD: the length, no body.
        RawHttpConnection head(port());
        ASSERT_TRUE(head.send("HEAD /files/" + key.toStdString() + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        const auto reply = head.readHeadReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.headers.at("Content-Length"), std::to_string(size));
    }
    EXPECT_EQ(get(QStringLiteral("/files/nothing-here")).status, 404);
}

TEST_P(StoreDownloadTest, ADocumentReplacedDuringItsDownloadIsNeverSentAsAMixOfTwoVersions)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Larger than what the sockets' buffers take at once (the reader's is
    // small, the store's grows to 4 MiB at most), so much of it is still in
    // the database when it is replaced.
    const int size = 6 * 1024 * 1024;
    const auto document = upload(token, size);
    const QString& key = document.first;
    const QByteArray& before = document.second;
    ASSERT_FALSE(key.isEmpty());
    PacedDownload download(port(), "/files/" + key.toStdString());
    ASSERT_EQ(download.readHeader(), 200);
    ASSERT_TRUE(download.readSome(256 * 1024));

    // Other bytes of the same length in the same row.
    QByteArray after = before;
    for (qsizetype i = 0; i < after.size(); ++i)
        after[i] = char(after[i] == 'a' ? 'b' : 'a');
    runOnDatabase(QStringLiteral("UPDATE binaries SET body = ? WHERE download_key = ?"), {after, key});

    ASSERT_TRUE(download.readToEnd(60s));
    const std::string& got = download.body();
    // The version the download began with, whole; or a reply cut short that is a part of it.
    if (download.whole())
        EXPECT_TRUE(got == before.toStdString());
    else
        EXPECT_TRUE(before.toStdString().compare(0, got.size(), got) == 0) << got.size() << " bytes, mixed";
    // The next download is the new version.
    EXPECT_TRUE(httpRequest("GET", url(QStringLiteral("/files/") + key)).body == after);
}

TEST_P(StoreDownloadTest, ASlowReaderFinishesWhileAStalledOneIsClosed)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const int size = 6 * 1024 * 1024;
    const auto document = upload(token, size);
    const QString& key = document.first;
    const QByteArray& data = document.second;
    ASSERT_FALSE(key.isEmpty());
    // One connection per address: the stalled reader's address gets another
    // only once the store has closed the first. (Set once the document is up:
    // a request's connection is counted until the store has seen it close.)
    restartWith({"--write-timeout", "8", "--connections-per-address", "1"});
    const std::string target = "/files/" + key.toStdString();

    PacedDownload stalled(port(), target, "127.0.0.7");
    ASSERT_EQ(stalled.readHeader(), 200);

    // 64 KiB every 100 ms: longer than a write time-out in all, and far from
    // one without progress however busy the machine (a sanitizer tree on a
    // loaded machine has stalled for seconds).
    PacedDownload slow(port(), target, "127.0.0.8");
    ASSERT_EQ(slow.readHeader(), 200);
    EXPECT_TRUE(slow.readAll(64 * 1024, 100ms)) << slow.body().size() << " of " << size << " bytes";
    EXPECT_TRUE(slow.body() == data.toStdString());

    // The stalled reader's connection ends, and with it its hold on its address.
    const auto addressFree = [&] {
        RawHttpConnection again(port(), "127.0.0.7");
        return again.send("GET /snippet?id=none HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            && again.read().status == 404;
    };
    WAIT_FOR(addressFree());
    EXPECT_TRUE(stalled.readToEnd(30s));
    EXPECT_FALSE(stalled.whole()) << "a reader that read nothing got the whole document";
}

TEST_P(StoreDownloadTest, AReplacedDocumentIsKeptWholeForItsDownloadsNeverCountedInItsOwnersStorageAndFreedAfterThem)
{
    restartWith({"--storage-quota", QString::number(6 * 1024 * 1024)});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const auto oldDocument = upload(token, 4 * 1024 * 1024);
    const QString& oldKey = oldDocument.first;
    const QByteArray& before = oldDocument.second;
    const QString uuid = publishDownloadKey(m_store->baseUrl(), token, oldKey);
    PacedDownload download(port(), "/files/" + oldKey.toStdString());
    ASSERT_EQ(download.readHeader(), 200);
    ASSERT_TRUE(download.readSome(256 * 1024));

    // The owner publishes a new version: new downloads of the old key find nothing.
    const auto newDocument = upload(token, 1024 * 1024);
    const QString& newKey = newDocument.first;
    const QByteArray& after = newDocument.second;
    publishDownloadKey(m_store->baseUrl(), token, newKey, uuid);
    EXPECT_EQ(get(QStringLiteral("/files/") + oldKey).status, 404);
    EXPECT_TRUE(get(QStringLiteral("/files/") + newKey).body == after);
    const auto count = [&](const char* table, const QString& key) {
        return valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE download_key = ?").arg(table), {key})
            .toInt();
    };
    // The housekeeping holds it for the download under way.
    WAIT_FOR(count("binary_reads", oldKey) == 1);

    // Kept for someone else's download, it is not its owner's: 1 MiB and 1.5 more fit the 6.
    const QByteArray more = randomTextDocument(1536 * 1024);
    const auto uploadMore = [&] {
        return httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, more, "application/octet-stream");
    };
    EXPECT_EQ(uploadMore().status, 200);

    // A version replaced after it, which nobody reads, goes once its grace
    // has passed; the hold keeps this one past its own.
    const auto passingDocument = upload(token, 100 * 1024);
    const QString& passing = passingDocument.first;
    const QString passingUuid = publishDownloadKey(m_store->baseUrl(), token, passing);
    publishDownloadKey(m_store->baseUrl(), token, upload(token, 100 * 1024).first, passingUuid);
    WAIT_FOR(count("binaries", passing) == 0);
    EXPECT_EQ(count("binaries", oldKey), 1);
    ASSERT_TRUE(download.readAll(64 * 1024, 0ms)) << download.body().size() << " bytes";
    EXPECT_TRUE(download.body() == before.toStdString());

    // Once its download has ended it goes, with no request to set it off, and its hold with it.
    WAIT_FOR(count("binaries", oldKey) == 0 && count("retired_binaries", oldKey) == 0
             && count("binary_reads", oldKey) == 0);
    EXPECT_TRUE(get(QStringLiteral("/files/") + newKey).body == after);
}

TEST_P(StoreDownloadTest, DownloadsWriteNothingSoAnotherProgramsWriteLockHoldsUpNone)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const auto document = upload(token, 1024 * 1024);
    const QString& key = document.first;
    const QByteArray& data = document.second;
    const auto replacedDocument = upload(token, 8 * 1024 * 1024);
    const QString& replacedKey = replacedDocument.first;
    const QByteArray& replaced = replacedDocument.second;
    const QString uuid = publishDownloadKey(m_store->baseUrl(), token, replacedKey);
    PacedDownload reading(port(), "/files/" + replacedKey.toStdString());
    ASSERT_EQ(reading.readHeader(), 200);
    ASSERT_TRUE(reading.readSome(256 * 1024));
    publishDownloadKey(m_store->baseUrl(), token, upload(token, 100 * 1024).first, uuid);
    WAIT_FOR(valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM binary_reads WHERE download_key = ?"), {replacedKey})
                 .toInt()
             == 1);

    // Another program takes the write lock and keeps it while every read below is answered.
    const OutsideWriteLock lock(*this, QStringLiteral("binaries, retired_binaries, binary_reads"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(get(QStringLiteral("/files/") + key).body == data) << i;
    RawHttpConnection head(port());
    ASSERT_TRUE(head.send("HEAD /files/" + key.toStdString() + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto headReply = head.readHeadReply();
    EXPECT_EQ(headReply.status, 200);
    EXPECT_EQ(headReply.headers.at("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(get(QStringLiteral("/rest/program")).code(), 200);
    PacedDownload paced(port(), "/files/" + key.toStdString());
    ASSERT_EQ(paced.readHeader(), 200);
    EXPECT_TRUE(paced.readAll(64 * 1024, 0ms) && paced.body() == data.toStdString());
    // The replaced version's download goes on to its end, its hold unchanged.
    EXPECT_TRUE(reading.readAll(64 * 1024, 0ms) && reading.body() == replaced.toStdString())
        << reading.body().size() << " bytes";
}

TEST_P(StoreDownloadTest, ReplacedVersionsKeptForOneNetworksDownloadsAreBoundedOldestFirst)
{
    restartWith({"--kept-bytes-per-network", "12M"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const int size = 8 * 1024 * 1024;
    const auto firstDocument = upload(token, size);
    const QString& first = firstDocument.first;
    const QByteArray& firstData = firstDocument.second;
    const auto secondDocument = upload(token, size);
    const QString& second = secondDocument.first;
    const QByteArray& secondData = secondDocument.second;
    const QString firstUuid = publishDownloadKey(m_store->baseUrl(), token, first);
    const QString secondUuid = publishDownloadKey(m_store->baseUrl(), token, second);
    // Two downloads from one network, and one of the first from another.
    const auto open = [&](const QString& key, const char* from) {
        auto download = std::make_unique<PacedDownload>(port(), "/files/" + key.toStdString(), from);
        EXPECT_EQ(download->readHeader(), 200);
        EXPECT_TRUE(download->readSome(64 * 1024));
        return download;
    };
    const auto firstHere = open(first, "127.0.0.2");
    const auto secondHere = open(second, "127.0.0.2");
    const auto firstElsewhere = open(first, "127.0.0.3");
    const auto holds = [&](const QString& key) {
        return valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM binary_reads WHERE download_key = ?"), {key})
            .toInt();
    };

    // Both replaced, the first first: 16 MiB kept for 127.0.0.2 passes its 12.
    publishDownloadKey(m_store->baseUrl(), token, upload(token, 1000).first, firstUuid);
    WAIT_FOR(holds(first) == 1);
    publishDownloadKey(m_store->baseUrl(), token, upload(token, 1000).first, secondUuid);
    WAIT_FOR(holds(second) == 1);

    // That network's oldest kept version is given up: its download of it ends
    // early, a part of it; the other network's goes on, as does the newer one.
    EXPECT_TRUE(firstHere->readToEnd(30s));
    EXPECT_FALSE(firstHere->whole());
    EXPECT_TRUE(firstData.toStdString().compare(0, firstHere->body().size(), firstHere->body()) == 0);
    EXPECT_TRUE(secondHere->readAll(64 * 1024, 0ms) && secondHere->body() == secondData.toStdString());
    EXPECT_TRUE(firstElsewhere->readAll(64 * 1024, 0ms) && firstElsewhere->body() == firstData.toStdString());
}

TEST_P(StoreDownloadTest, OneAccountsReplacedVersionsReadFromManyAddressesNeverEndAnotherUsersDownload)
{
    // The first downloads read nothing while 26 MiB more are uploaded: on a
    // slow machine longer than the store lets a reply make no progress.
    restartWith({"--kept-bytes", "20M", "--write-timeout", "600"});
    const QByteArray stranger = signedInUser(QStringLiteral("stranger@example.org"));
    const QByteArray owner = signedInUser(QStringLiteral("owner@example.org"));
    const auto open = [&](const QString& key, const std::string& from) {
        auto download = std::make_unique<PacedDownload>(port(), "/files/" + key.toStdString(), from);
        EXPECT_EQ(download->readHeader(), 200);
        EXPECT_TRUE(download->readSome(64 * 1024));
        return download;
    };
    // The stranger's two versions of 8 MiB, each read slowly from three addresses of its own.
    struct Read {
        QString key;
        QString uuid;
        QByteArray data;
        std::vector<std::unique_ptr<PacedDownload>> downloads;
    };
    std::vector<Read> strangers(2);
    for (std::size_t v = 0; v < strangers.size(); ++v) {
        Read& read = strangers[v];
        std::tie(read.key, read.data) = upload(stranger, 8 * 1024 * 1024);
        read.uuid = publishDownloadKey(m_store->baseUrl(), stranger, read.key);
        for (std::size_t n = 0; n < 3; ++n)
            read.downloads.push_back(open(read.key, "127.0.0." + std::to_string(2 + 3 * v + n)));
    }
    // A user reading someone else's document of 10 MiB.
    const auto theirDocument = upload(owner, 10 * 1024 * 1024);
    const QString& theirs = theirDocument.first;
    const QByteArray& theirData = theirDocument.second;
    const QString theirUuid = publishDownloadKey(m_store->baseUrl(), owner, theirs);
    const auto user = open(theirs, "127.0.0.20");

    // All three replaced, the user's last: 26 MiB kept, past the 20.
    for (const Read& read : strangers)
        publishDownloadKey(m_store->baseUrl(), stranger, upload(stranger, 1000).first, read.uuid);
    publishDownloadKey(m_store->baseUrl(), owner, upload(owner, 1000).first, theirUuid);
    const auto held = [&](const QString& key) {
        return valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM binary_reads WHERE download_key = ?"), {key})
                   .toInt()
               == 1;
    };
    WAIT_FOR(held(theirs) && held(strangers[1].key));

    // The stranger, keeping 16 MiB over its addresses, gives up its oldest
    // version; the user, keeping 10, reads on to the end.
    EXPECT_TRUE(user->readAll(64 * 1024, 0ms)) << user->body().size() << " bytes";
    EXPECT_TRUE(user->body() == theirData.toStdString());
    for (const auto& download : strangers[0].downloads) {
        EXPECT_TRUE(download->readToEnd(30s));
        EXPECT_FALSE(download->whole());
        EXPECT_TRUE(strangers[0].data.toStdString().compare(0, download->body().size(), download->body()) == 0);
    }
    for (const auto& download : strangers[1].downloads)
        EXPECT_TRUE(download->readAll(64 * 1024, 0ms) && download->body() == strangers[1].data.toStdString());
}

TEST_P(StoreDownloadTest, AnOutsideReaderHoldsUpNoWriteAndTheLogIsGivenBackOnceItLetsGo)
{
    if (GetParam() != StoreEngine::sqlite)
        GTEST_SKIP() << "SQLite's write-ahead log";
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString log = m_folder.path() + QStringLiteral("/store.sqlite-wal");
    {
        // Another program's read transaction on the store's file, left open
        // (a shell in BEGIN; SELECT, a report, a backup).
        QSqlDatabase reader = databaseBesideTheStore(QStringLiteral("outside-reader"));
        ASSERT_TRUE(reader.open());
        ASSERT_TRUE(reader.transaction());
        QSqlQuery read(reader);
        ASSERT_TRUE(read.exec(QStringLiteral("SELECT COUNT(*) FROM users")) && read.next());

        // Writes well past the log's limit of 16 MiB, and another user's
        // sign-up and sign-in: each succeeds (one that waited for the reader
        // would fail once the store's busy time-out ran out).
        for (int i = 0; i < 7; ++i)
            ASSERT_FALSE(upload(token, 3 * 1024 * 1024).first.isEmpty()) << "upload " << i;
        ASSERT_FALSE(signedInUser(QStringLiteral("bob@example.org")).isEmpty());
        EXPECT_GT(QFileInfo(log).size(), 16 * 1024 * 1024) << "the reader did not hold the log";

        read.finish();
        ASSERT_TRUE(reader.commit());
        reader.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("outside-reader"));
    // Given back once the reader has let go, without another write: truncated,
    // or, had a write of the housekeeping's started it over first, cut to 16 MiB.
    WAIT_FOR(QFileInfo(log).size() <= 16 * 1024 * 1024);
}

TEST_P(StoreDownloadTest, TheLogIsCutBackWhileADownloadIsOpen)
{
    if (GetParam() != StoreEngine::sqlite)
        GTEST_SKIP() << "SQLite's write-ahead log";
    // The download reads nothing while 30 MiB are uploaded: on a slow machine
    // longer than the store lets a reply make no progress.
    restartWith({"--write-timeout", "600"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const auto document = upload(token, 4 * 1024 * 1024);
    const QString& key = document.first;
    const QByteArray& data = document.second;
    PacedDownload download(port(), "/files/" + key.toStdString());
    ASSERT_EQ(download.readHeader(), 200);
    ASSERT_TRUE(download.readSome(256 * 1024));

    // 30 MiB written while the download is open; the log is cut back past 16 MiB.
    const QString log = m_folder.path() + QStringLiteral("/store.sqlite-wal");
    qint64 largest = 0;
    for (int i = 0; i < 10; ++i) {
        upload(token, 3 * 1024 * 1024);
        largest = std::max(largest, QFileInfo(log).size());
    }
    EXPECT_LT(largest, 21 * 1024 * 1024);
    ASSERT_TRUE(download.readAll(64 * 1024, 0ms));
    EXPECT_TRUE(download.body() == data.toStdString());
}

TEST_P(StoreDownloadTest, OpenDownloadsHoldNoDatabaseConnectionOfTheirOwn)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Larger than what the sockets' buffers take (the readers' are small, the
    // store's grow to 4 MiB at most), so that each download is under way.
    const auto document = upload(token, 6 * 1024 * 1024);
    const QString& key = document.first;
    const QByteArray& data = document.second;
    const std::string target = "/files/" + key.toStdString();
    ASSERT_TRUE(get(QStringLiteral("/files/") + key).body == data);
    const qsizetype before = storeDescriptors();

    // Each open download holds its socket; the pieces are read on the read
    // threads' own connections, which are as many as those threads, however
    // many downloads there are.
    constexpr int downloads = 32;
    constexpr int readThreadsDescriptors = 32;
    std::vector<std::unique_ptr<PacedDownload>> open;
    for (int i = 0; i < downloads; ++i) {
        open.push_back(std::make_unique<PacedDownload>(port(), target, "127.0.0." + std::to_string(2 + i % 8)));
        ASSERT_EQ(open.back()->readHeader(), 200);
        ASSERT_TRUE(open.back()->readSome(64 * 1024));
    }
    EXPECT_LE(storeDescriptors(), before + downloads + readThreadsDescriptors);
    // Read side by side, each as fast as it can: none waits for another past a time-out.
    std::vector<std::thread> readers;
    std::vector<char> whole(downloads, 0);
    for (int i = 0; i < downloads; ++i)
        readers.emplace_back([&, i] {
            PacedDownload& each = *open[std::size_t(i)];
            whole[std::size_t(i)] = each.readAll(64 * 1024, 0ms) && each.body() == data.toStdString();
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(whole, std::vector<char>(downloads, 1));
    open.clear();
    WAIT_FOR(storeDescriptors() <= before + readThreadsDescriptors);
}

TEST_P(StoreDownloadTest, ADocumentAnOlderStoreKeptCompressedIsServedWithoutAWriteAndRewrittenUncompressedBesideTheRequests)
{
    if (GetParam() != StoreEngine::postgresql)
        GTEST_SKIP() << "SQLite does not compress";
    const QByteArray data = repetitiveDocument(100000);
    QString key;
    ASSERT_NO_FATAL_FAILURE(key = keptCompressedAsAnOlderStoreDid(data));
    {
        // Another program keeps the row locked: a download that wrote it would wait.
        const OutsideRowLock lock(*this, key);
        ASSERT_TRUE(lock.held());
        startStore();
        EXPECT_TRUE(get(QStringLiteral("/files/") + key).body == data);
        PacedDownload paced(port(), "/files/" + key.toStdString());
        ASSERT_EQ(paced.readHeader(), 200);
        EXPECT_TRUE(paced.readAll(64 * 1024, 0ms) && paced.body() == data.toStdString());
    }
    // Written again by the housekeeping once the row is free.
    WAIT_FOR(!compressed(key));
    PacedDownload again(port(), "/files/" + key.toStdString());
    ASSERT_EQ(again.readHeader(), 200);
    EXPECT_TRUE(again.readAll(64 * 1024, 0ms) && again.body() == data.toStdString());
}

TEST_P(StoreDownloadTest, WritingAgainUncompressedWhatAnOlderStoreKeptCompressedCutsNoDownloadOfAnyProcess)
{
    if (GetParam() != StoreEngine::postgresql)
        GTEST_SKIP() << "SQLite does not compress";
    // More than the sockets' buffers take: the downloads are under way when it is written again.
    const QByteArray data = repetitiveDocument(400000);
    QString key;
    ASSERT_NO_FATAL_FAILURE(key = keptCompressedAsAnOlderStoreDid(data));
    OutsideRowLock lock(*this, key);
    ASSERT_TRUE(lock.held());
    // Two processes, each with a download of it under way, while the lock keeps it compressed.
    startStore();
    StoreProcess other(m_options);
    ASSERT_FALSE(other.baseUrl().isEmpty()) << other.errorText().toStdString();
    const std::string target = "/files/" + key.toStdString();
    PacedDownload here(port(), target);
    PacedDownload there(quint16(other.baseUrl().port()), target);
    for (PacedDownload* download : {&here, &there}) {
        ASSERT_EQ(download->readHeader(), 200);
        ASSERT_TRUE(download->readSome(256 * 1024));
    }
    lock.release();
    WAIT_FOR(!compressed(key));
    for (PacedDownload* download : {&here, &there})
        EXPECT_TRUE(download->readAll(64 * 1024, 0ms) && download->body() == data.toStdString())
            << download->body().size() << " bytes";
}

// The store's own connections leave the log to the housekeeping: a commit
// that makes it longer than SQLite's own checkpoints would start at copies
// nothing into the database, and the housekeeping's checkpoint does.
TEST(StoreLogTest, ACommitNeverCheckpointsTheLog)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    StoreDatabase database(DatabaseSettings::sqlite(folder.path()));
    database.prepareSchema();
    const QString file = folder.filePath(QStringLiteral("store.sqlite"));
    const qint64 before = QFileInfo(file).size();
    const qint64 bytes = 8 * 1024 * 1024;
    database.run(QStringLiteral("INSERT INTO images (image_key, content_type, body) VALUES (?, ?, ?)"),
                 {QStringLiteral("large"), QStringLiteral("image/png"), QByteArray(bytes, 'x')});
    EXPECT_LT(QFileInfo(file).size(), before + bytes / 8) << "the commit checkpointed the log";
    EXPECT_GT(database.logBytes(), bytes);
    database.checkpointLog();
    EXPECT_GT(QFileInfo(file).size(), before + bytes);
}

// A log grown four limits long while another program kept a read open, all
// of it copied back since (by a checkpoint of another connection, as the
// housekeeping's passive one does).
class StoreLogGiveBackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        database.prepareSchema();
        database.run(QStringLiteral("INSERT INTO images (image_key, content_type, body) VALUES (?, ?, ?)"),
                     {QStringLiteral("large"), QStringLiteral("image/png"), QByteArray(grown, 'x')});
        ASSERT_GT(database.logBytes(), grown);
        {
            QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("copier"));
            other.setDatabaseName(folder.filePath(QStringLiteral("store.sqlite")));
            ASSERT_TRUE(other.open());
            QSqlQuery copy(other);
            ASSERT_TRUE(copy.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")) && copy.next());
            ASSERT_EQ(copy.value(1).toInt(), copy.value(2).toInt()) << "not all of the log was copied back";
        }
        QSqlDatabase::removeDatabase(QStringLiteral("copier"));
    }
    void writeAsARequest(const QString& key)
    {
        database.run(QStringLiteral("INSERT INTO images (image_key, content_type, body) VALUES (?, ?, ?)"),
                     {key, QStringLiteral("image/png"), QByteArray(100, 'y')});
    }

    static constexpr qint64 grown = 4 * StoreDatabase::logLimitBytes;
    QTemporaryDir folder;
    StoreDatabase database{DatabaseSettings::sqlite(folder.path())};
};

// The write that starts the log over would hold the write lock while the
// file shrinks (about a second a gigabyte): a request's never cuts it.
TEST_F(StoreLogGiveBackTest, ARequestsWriteNeverCutsTheLog)
{
    const qint64 before = database.logBytes();
    writeAsARequest(QStringLiteral("small"));
    EXPECT_GE(database.logBytes(), before);
}

// The housekeeping cuts the log back to its limit a step at a time, and
// cuts nothing while a request writes: here a request's transaction that
// has read and not written yet, which a cut would also make fail (its
// snapshot gone with the log).
TEST_F(StoreLogGiveBackTest, TheHousekeepingCutsTheLogAStepAtATimeWhileNoRequestWrites)
{
    std::promise<void> read;
    std::promise<void> goOn;
    std::shared_future<void> wentOn = goOn.get_future().share();
    std::promise<QString> committed;
    std::thread request([&] {
        try {
            database.inTransaction([&] {
                database.run(QStringLiteral("SELECT COUNT(*) FROM images"));
                read.set_value();
                wentOn.wait();
                writeAsARequest(QStringLiteral("during"));
            });
            committed.set_value({});
        } catch (const std::exception& error) {
            committed.set_value(QString::fromUtf8(error.what()));
        }
    });
    read.get_future().wait();
    const qint64 before = database.logBytes();
    database.checkpointLog();
    const qint64 during = database.logBytes();
    goOn.set_value();
    const QString failure = committed.get_future().get();
    request.join();
    EXPECT_EQ(during, before) << "cut while a request's transaction was under way";
    EXPECT_EQ(failure.toStdString(), "");

    qint64 size = database.logBytes();
    int steps = 0;
    while (size > StoreDatabase::logLimitBytes && steps < 16) {
        database.checkpointLog();
        const qint64 now = database.logBytes();
        EXPECT_LE(size - now, StoreDatabase::logStepBytes) << "step " << steps;
        size = now;
        ++steps;
    }
    EXPECT_LE(size, StoreDatabase::logLimitBytes);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreDownloadTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);
