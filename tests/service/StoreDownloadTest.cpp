// Downloads sent a piece at a time from the database: the bytes are the
// document's whatever its size and however slowly they are read, a document
// replaced meanwhile never yields a mix of two versions, and the time limit is
// on progress, not on the whole reply.
#include "RawHttpConnection.h"
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include "core/Program.h"

#include <QSqlDatabase>
#include <QSqlQuery>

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

    // Runs one statement on the store's database beside the store.
    void runOnDatabase(const QString& sql, const QVariantList& values)
    {
        {
            QSqlDatabase db = databaseBesideTheStore("beside-the-store");
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            ASSERT_TRUE(query.prepare(sql));
            for (const QVariant& value : values)
                query.addBindValue(value);
            EXPECT_TRUE(query.exec()) << sql.toStdString();
            EXPECT_EQ(query.numRowsAffected(), 1);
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

INSTANTIATE_TEST_SUITE_P(Engines, StoreDownloadTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);
