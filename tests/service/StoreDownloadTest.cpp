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

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;
using namespace std::chrono_literals;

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

    // Runs one statement on the store's database beside the store; it changes `rows` rows (-1: any).
    void runOnDatabase(const QString& sql, const QVariantList& values, int rows = 1)
    {
        {
            QSqlDatabase db = databaseBesideTheStore("beside-the-store");
            EXPECT_TRUE(db.open());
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
        const auto [key, data] = upload(token, size);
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
    // Larger than what the sockets' buffers take at once, so most of it is
    // still in the database when it is replaced.
    const int size = 12 * 1024 * 1024;
    const auto [key, before] = upload(token, size);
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
    // One connection per address: the stalled reader's address gets another
    // only once the store has closed the first.
    restartWith({"--write-timeout", "2", "--connections-per-address", "1"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const int size = 6 * 1024 * 1024;
    const auto [key, data] = upload(token, size);
    ASSERT_FALSE(key.isEmpty());
    const std::string target = "/files/" + key.toStdString();

    PacedDownload stalled(port(), target, "127.0.0.7");
    ASSERT_EQ(stalled.readHeader(), 200);

    // 64 KiB every 50 ms: several write time-outs long in all, never one without progress.
    PacedDownload slow(port(), target, "127.0.0.8");
    ASSERT_EQ(slow.readHeader(), 200);
    EXPECT_TRUE(slow.readAll(64 * 1024, 50ms)) << slow.body().size() << " of " << size << " bytes";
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

TEST_P(StoreDownloadTest, AReplacedDocumentIsKeptWholeForItsDownloadsCountedInItsOwnersStorageAndFreedAfterThem)
{
    restartWith({"--storage-quota", QString::number(6 * 1024 * 1024)});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const auto [oldKey, before] = upload(token, 4 * 1024 * 1024);
    const QString uuid = publishDownloadKey(m_store->baseUrl(), token, oldKey);
    PacedDownload download(port(), "/files/" + oldKey.toStdString());
    ASSERT_EQ(download.readHeader(), 200);
    ASSERT_TRUE(download.readSome(256 * 1024));

    // The owner publishes a new version: new downloads of the old key find nothing.
    const auto [newKey, after] = upload(token, 1024 * 1024);
    publishDownloadKey(m_store->baseUrl(), token, newKey, uuid);
    EXPECT_EQ(get(QStringLiteral("/files/") + oldKey).status, 404);
    EXPECT_TRUE(get(QStringLiteral("/files/") + newKey).body == after);

    // The old version, kept for the download, counts in its owner's storage: 5 MiB and 1.5 more pass the 6.
    const QByteArray more = randomTextDocument(1536 * 1024);
    const auto uploadMore = [&] {
        return httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, more, "application/octet-stream");
    };
    EXPECT_EQ(uploadMore().status, 413);
    ASSERT_TRUE(download.readAll(64 * 1024, 0ms)) << download.body().size() << " bytes";
    EXPECT_TRUE(download.body() == before.toStdString());

    // Once its download has ended it goes, with no request to set it off, and its bytes with it.
    const auto count = [&, key = oldKey](const char* table) {
        return valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE download_key = ?").arg(table), {key})
            .toInt();
    };
    WAIT_FOR(count("binaries") == 0 && count("retired_binaries") == 0 && count("binary_reads") == 0);
    EXPECT_EQ(uploadMore().status, 200);
    EXPECT_TRUE(get(QStringLiteral("/files/") + newKey).body == after);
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
        // sign-up and sign-in: each answered before the store's busy time-out
        // of 30 s could have run out once.
        const auto answeredInTime = [](const std::function<void()>& request) {
            QElapsedTimer elapsed;
            elapsed.start();
            request();
            return elapsed.elapsed() < 30000;
        };
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(answeredInTime([&] { upload(token, 3 * 1024 * 1024); })) << "upload " << i;
        ASSERT_TRUE(answeredInTime([&] { signedInUser(QStringLiteral("bob@example.org")); }));
        EXPECT_GT(QFileInfo(log).size(), 16 * 1024 * 1024) << "the reader did not hold the log";

        read.finish();
        ASSERT_TRUE(reader.commit());
        reader.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("outside-reader"));
    // Given back once the reader has let go, without another write.
    WAIT_FOR(QFileInfo(log).size() == 0);
}

TEST_P(StoreDownloadTest, TheLogIsCutBackWhileADownloadIsOpen)
{
    if (GetParam() != StoreEngine::sqlite)
        GTEST_SKIP() << "SQLite's write-ahead log";
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const auto [key, data] = upload(token, 4 * 1024 * 1024);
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
    // Larger than what the sockets' buffers take, so that each download is under way.
    const auto [key, data] = upload(token, 12 * 1024 * 1024);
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
    for (auto& each : open)
        EXPECT_TRUE(each->readAll(64 * 1024, 0ms) && each->body() == data.toStdString());
    open.clear();
    WAIT_FOR(storeDescriptors() <= before + readThreadsDescriptors);
}

TEST_P(StoreDownloadTest, ADocumentAnOlderStoreKeptCompressedIsRewrittenUncompressedOnItsFirstDownload)
{
    if (GetParam() != StoreEngine::postgresql)
        GTEST_SKIP() << "SQLite does not compress";
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    Program program;
    program.title = QStringLiteral("Repetitive");
    program.description = QStringLiteral("the same words again and again ").repeated(100000);
    const QByteArray data = program.toData();
    const QString key = uploadDocument(token, data);

    // As an older store kept it: compressed.
    runOnDatabase(QStringLiteral("ALTER TABLE binaries ALTER COLUMN body SET STORAGE EXTENDED"), {}, -1);
    runOnDatabase(QStringLiteral("UPDATE binaries SET body = body || ''::bytea WHERE download_key = ?"), {key});
    runOnDatabase(QStringLiteral("ALTER TABLE binaries ALTER COLUMN body SET STORAGE EXTERNAL"), {}, -1);
    const QString compression =
        QStringLiteral("SELECT COALESCE(pg_column_compression(body), 'none') FROM binaries WHERE download_key = ?");
    ASSERT_NE(valueOnDatabase(compression, {key}).toString(), QStringLiteral("none"));

    EXPECT_TRUE(get(QStringLiteral("/files/") + key).body == data);
    EXPECT_EQ(valueOnDatabase(compression, {key}).toString(), QStringLiteral("none"));
    PacedDownload again(port(), "/files/" + key.toStdString());
    ASSERT_EQ(again.readHeader(), 200);
    EXPECT_TRUE(again.readAll(64 * 1024, 0ms) && again.body() == data.toStdString());
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreDownloadTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);
