// Request bodies past a connection's small buffer go to files as they arrive:
// large and slow uploads finish beside many clients holding unfinished ones,
// bodies are cut only when they stop coming on, and their files are bounded
// and gone once their request ends, however it ends.
#include "../RawHttpConnection.h"
#include "../SpooledFiles.h"
#include "../StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <memory>
#include <vector>

using namespace quillmarsh::test;

namespace {

class StoreBodySpoolTest : public StoreFixture {
protected:
    QString spoolFolder() const { return QDir(m_folder.path()).filePath(QStringLiteral("request-bodies")); }

    // Files of request bodies the store holds, and their bytes.
    int spooledFiles() const { return test::spooledFiles(m_store->processId(), spoolFolder()).count; }
    qint64 spooledBytes() const { return test::spooledFiles(m_store->processId(), spoolFolder()).bytes; }

    quint16 port() const { return quint16(m_store->baseUrl().port()); }
};

// `forwardedFor`: the client a trusted proxy names.
std::string bodyHead(const std::string& path, const QByteArray& authorization, std::size_t length,
                     const std::string& forwardedFor = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + authorization.toStdString()
        + (forwardedFor.empty() ? std::string() : "\r\nX-Forwarded-For: " + forwardedFor)
        + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sends `bytes` in pieces of `piece` bytes, one per `interval`: a client on a slow link.
bool sendPaced(RawHttpConnection& connection, const QByteArray& bytes, qsizetype piece, std::chrono::milliseconds interval)
{
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        if (!connection.send(bytes.mid(at, piece).toStdString()))
            return false;
        QThread::msleep(std::uint64_t(interval.count()));
    }
    return true;
}

} // namespace

TEST_P(StoreBodySpoolTest, ALargeUploadAtOneMegabyteASecondFinishesBesideManyKeysHoldingUnfinishedBodies)
{
    // The old buffer cap (8M) would be shared out among the 128 holders.
    // The holders send nothing more until the upload is done, however long a
    // slow build takes: a byte within each 300 s keeps them.
    restartWith({"--max-body-bytes", "17M", "--trusted-proxy", "127.0.0.1",
                 "--body-timeout", "300", "--min-body-rate", "1"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const int keys = 128;
    const std::size_t held = 192 * 1024;
    std::vector<std::unique_ptr<RawHttpConnection>> holders;
    for (int key = 0; key < keys; ++key) {
        holders.push_back(std::make_unique<RawHttpConnection>(port()));
        const std::string header = "POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: "
            + token.toStdString() + "\r\nX-Forwarded-For: 2001:db8:" + std::to_string(key)
            + "::1\r\nContent-Length: " + std::to_string(held + 1) + "\r\n\r\n";
        ASSERT_TRUE(holders.back()->send(header + std::string(held, ' ')));
    }
    // Every holder's body is on disk: the store has read what they sent.
    WAIT_EQ(spooledFiles(), keys);
    WAIT_EQ(spooledBytes(), qint64(keys * held));

    const QByteArray bytes = randomTextDocument(16 * 1024 * 1024 - 64 * 1024);
    RawHttpConnection upload(port());
    ASSERT_TRUE(upload.send("POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: " + token.toStdString()
                            + "\r\nX-Forwarded-For: 2001:db8:ffff::1\r\nContent-Length: "
                            + std::to_string(bytes.size()) + "\r\n\r\n"));
    ASSERT_TRUE(sendPaced(upload, bytes, 64 * 1024, 62ms)); // about 1 MB/s
    const auto reply = upload.read(120s);
    ASSERT_EQ(reply.status, 200) << reply.body;

    // The holders were kept all along: each body, finished, is read whole and handled.
    for (const auto& holder : holders) {
        ASSERT_TRUE(holder->send(" "));
        EXPECT_EQ(holder->read(60s).status, 400); // not a document
    }
    WAIT_EQ(spooledFiles(), 0);
}

TEST_P(StoreBodySpoolTest, ASlowBodyThatKeepsComingFinishesAndAStalledOrTooSlowOneGets408)
{
    restartWith({"--max-body-bytes", "2M", "--body-timeout", "2", "--min-body-rate", "4K"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));

    // 512 KiB at about 128 KB/s: twice the time-out, and well above the rate.
    const QByteArray bytes = randomTextDocument(512 * 1024);
    RawHttpConnection slow(port());
    ASSERT_TRUE(slow.send(bodyHead("/rest/programBinary", token, std::size_t(bytes.size()))));
    ASSERT_TRUE(sendPaced(slow, bytes, 8 * 1024, 62ms));
    const auto finished = slow.read(60s);
    EXPECT_EQ(finished.status, 200) << finished.body;

    struct Case {
        const char* what;
        // Bytes sent every 100 ms after the first 128 KiB (0: none).
        std::size_t perTenthOfASecond;
    };
    for (const Case& c : {Case{"stalled", 0}, Case{"below the rate", 64}}) {
        SCOPED_TRACE(c.what);
        RawHttpConnection cut(port());
        ASSERT_TRUE(cut.send(bodyHead("/rest/programBinary", token, 1024 * 1024) + std::string(128 * 1024, ' ')));
        WAIT_EQ(spooledFiles(), 1);
        // The client sends on at its pace until the store has cut the body.
        if (c.perTenthOfASecond > 0) {
            const std::string trickle(c.perTenthOfASecond, ' ');
            for (int i = 0; i < 300 && spooledFiles() > 0; ++i) {
                if (!cut.send(trickle))
                    break;
                QThread::msleep(100);
            }
        }
        const auto reply = cut.read(30s);
        EXPECT_EQ(reply.status, 408) << reply.body;
        WAIT_EQ(spooledFiles(), 0);
    }
}

TEST_P(StoreBodySpoolTest, ABodysFileIsGoneOnceItsRequestEndsHoweverItEnds)
{
    restartWith({"--max-body-bytes", "1M", "--body-timeout", "60"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray bytes = randomTextDocument(300 * 1024);

    {
        SCOPED_TRACE("handled");
        RawHttpConnection upload(port());
        ASSERT_TRUE(upload.send(bodyHead("/rest/programBinary", token, std::size_t(bytes.size()))
                                + bytes.left(200 * 1024).toStdString()));
        WAIT_EQ(spooledFiles(), 1);
        ASSERT_TRUE(upload.send(bytes.mid(200 * 1024).toStdString()));
        EXPECT_EQ(upload.read(60s).status, 200);
        WAIT_EQ(spooledFiles(), 0);
    }
    {
        SCOPED_TRACE("refused by its handler");
        RawHttpConnection upload(port());
        ASSERT_TRUE(upload.send(bodyHead("/rest/programBinary", token, 200 * 1024) + std::string(100 * 1024, 'x')));
        WAIT_EQ(spooledFiles(), 1);
        ASSERT_TRUE(upload.send(std::string(100 * 1024, 'x')));
        EXPECT_EQ(upload.read(60s).status, 400);
        WAIT_EQ(spooledFiles(), 0);
    }
    {
        SCOPED_TRACE("past the body limit while read (chunked)");
        RawHttpConnection upload(port());
        const auto chunk = [](std::size_t size) {
            char length[32];
            std::snprintf(length, sizeof length, "%zx\r\n", size);
            return length + std::string(size, 'x') + "\r\n";
        };
        ASSERT_TRUE(upload.send("POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: " + token.toStdString()
                                + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(512 * 1024)));
        WAIT_EQ(spooledFiles(), 1);
        upload.send(chunk(768 * 1024));
        EXPECT_EQ(upload.read(60s).status, 413);
        WAIT_EQ(spooledFiles(), 0);
    }
    {
        SCOPED_TRACE("its client hung up");
        RawHttpConnection upload(port());
        ASSERT_TRUE(upload.send(bodyHead("/rest/programBinary", token, 1000 * 1000) + std::string(300 * 1024, 'x')));
        WAIT_EQ(spooledFiles(), 1);
        upload.close();
        WAIT_EQ(spooledFiles(), 0);
    }
}

TEST_P(StoreBodySpoolTest, AKilledStoreLeavesNoBodyOnDiskAndItsFolderGoesWhenTheNextStarts)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    RawHttpConnection upload(port());
    ASSERT_TRUE(upload.send(bodyHead("/rest/programBinary", token, 1000 * 1000) + std::string(300 * 1024, 'x')));
    WAIT_EQ(spooledFiles(), 1);
    const auto folders = [this] {
        return QDir(spoolFolder()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const QStringList killed = folders();
    ASSERT_EQ(killed.size(), 1);
    m_store->kill();
    // The body had no name: nothing of it is left, only the folder and its lock.
    EXPECT_EQ(QDir(QDir(spoolFolder()).filePath(killed.value(0))).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{"lock"});
    startStore();
    const QStringList now = folders();
    ASSERT_EQ(now.size(), 1);
    EXPECT_NE(now.value(0), killed.value(0));
}

TEST_P(StoreBodySpoolTest, BodyFilesAreBoundedPerNetworkInAllAndByTheDiskReserve)
{
    restartWith({"--max-body-bytes", "8M", "--spool-bytes-per-client", "2M", "--spool-bytes", "4M"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));

    {
        SCOPED_TRACE("one client past its part");
        RawHttpConnection first(port(), "127.0.0.2");
        ASSERT_TRUE(first.send(bodyHead("/rest/programBinary", token, 4 * 1024 * 1024) + std::string(1536 * 1024, 'x')));
        WAIT_EQ(spooledBytes(), 1536 * 1024);
        // Another body of the same client: its part is claimed.
        RawHttpConnection second(port(), "127.0.0.2");
        second.send(bodyHead("/rest/programBinary", token, 4 * 1024 * 1024) + std::string(1024 * 1024, 'x'));
        EXPECT_EQ(second.read(30s).status, 429);
        first.close();
        WAIT_EQ(spooledFiles(), 0);
    }
    {
        SCOPED_TRACE("all clients past the total");
        // Each of its own account: an account's part is as large as a network's.
        const QByteArray accounts[] = {token, signedInUser(QStringLiteral("eve@example.org"))};
        std::vector<std::unique_ptr<RawHttpConnection>> holders;
        for (int key = 0; key < 2; ++key) {
            holders.push_back(std::make_unique<RawHttpConnection>(port(), "127.0.0." + std::to_string(3 + key)));
            ASSERT_TRUE(holders.back()->send(bodyHead("/rest/programBinary", accounts[key], 4 * 1024 * 1024)
                                             + std::string(1536 * 1024, 'x')));
        }
        WAIT_EQ(spooledBytes(), 2 * 1536 * 1024);
        RawHttpConnection newcomer(port(), "127.0.0.9");
        newcomer.send(bodyHead("/rest/programBinary", signedInUser(QStringLiteral("gus@example.org")), 4 * 1024 * 1024)
                      + std::string(1536 * 1024, 'x'));
        EXPECT_EQ(newcomer.read(30s).status, 507);
        // Room comes back with the holders' requests.
        holders.clear();
        WAIT_EQ(spooledFiles(), 0);
        const QByteArray bytes = randomTextDocument(1024 * 1024);
        RawHttpConnection upload(port(), "127.0.0.9");
        ASSERT_TRUE(upload.send(bodyHead("/rest/programBinary", token, std::size_t(bytes.size())) + bytes.toStdString()));
        EXPECT_EQ(upload.read(60s).status, 200);
    }
    {
        SCOPED_TRACE("the /64s of one IPv6 network share its part");
        restartWith({"--max-body-bytes", "8M", "--spool-bytes-per-client", "2M", "--trusted-proxy", "127.0.0.1"});
        const QByteArray token = signedInUser(QStringLiteral("cy@example.org"));
        RawHttpConnection first(port());
        ASSERT_TRUE(first.send(bodyHead("/rest/programBinary", token, 4 * 1024 * 1024, "2001:db8:1:1::1")
                               + std::string(1536 * 1024, 'x')));
        WAIT_EQ(spooledBytes(), 1536 * 1024);
        RawHttpConnection sameNetwork(port());
        sameNetwork.send(bodyHead("/rest/programBinary", token, 4 * 1024 * 1024, "2001:db8:1:2::1")
                         + std::string(1024 * 1024, 'x'));
        EXPECT_EQ(sameNetwork.read(30s).status, 429);
        // Another network's body (of another account) is taken beside it.
        const QByteArray bytes = randomTextDocument(1024 * 1024);
        const QByteArray another = signedInUser(QStringLiteral("fay@example.org"));
        RawHttpConnection otherNetwork(port());
        ASSERT_TRUE(otherNetwork.send(bodyHead("/rest/programBinary", another, std::size_t(bytes.size()), "2001:db8:2:1::1")
                                      + bytes.toStdString()));
        EXPECT_EQ(otherNetwork.read(60s).status, 200);
        first.close();
        WAIT_EQ(spooledFiles(), 0);
    }
    {
        SCOPED_TRACE("one account over networks, and small bodies that claim only what they hold");
        restartWith({"--max-body-bytes", "8M", "--spool-bytes-per-client", "1M"});
        const QByteArray signedIn = signedInUser(QStringLiteral("di@example.org"));
        // Eight 100 KiB bodies of one client fit in its megabyte.
        std::vector<std::unique_ptr<RawHttpConnection>> small;
        for (int i = 0; i < 8; ++i) {
            small.push_back(std::make_unique<RawHttpConnection>(port(), "127.0.0.2"));
            ASSERT_TRUE(small.back()->send(bodyHead("/rest/programBinary", signedIn, 200 * 1024)
                                           + std::string(100 * 1024, 'x')));
        }
        WAIT_EQ(spooledBytes(), 8 * 100 * 1024);
        small.clear();
        WAIT_EQ(spooledFiles(), 0);
        // The account's part is taken from one network; another network of it is refused.
        RawHttpConnection first(port(), "127.0.0.3");
        ASSERT_TRUE(first.send(bodyHead("/rest/programBinary", signedIn, 4 * 1024 * 1024) + std::string(900 * 1024, 'x')));
        WAIT_EQ(spooledBytes(), 900 * 1024);
        RawHttpConnection second(port(), "127.0.0.4");
        second.send(bodyHead("/rest/programBinary", signedIn, 4 * 1024 * 1024) + std::string(300 * 1024, 'x'));
        const auto refused = second.read(30s);
        EXPECT_EQ(refused.status, 429);
        EXPECT_NE(refused.body.find("this account"), std::string::npos) << refused.body;
        first.close();
        WAIT_EQ(spooledFiles(), 0);
    }
    {
        SCOPED_TRACE("the disk's reserve");
        restartWith({"--max-body-bytes", "8M", "--disk-reserve", "1048576M"});
        const QByteArray signedIn = signedInUser(QStringLiteral("bo@example.org"));
        RawHttpConnection upload(port());
        upload.send(bodyHead("/rest/programBinary", signedIn, 1024 * 1024) + std::string(1024 * 1024, 'x'));
        EXPECT_EQ(upload.read(30s).status, 507);
        WAIT_EQ(spooledFiles(), 0);
    }
}

TEST_P(StoreBodySpoolTest, DocumentsBeyondThoseHandledAtOnceWaitTheirTurnAndAreAllStored)
{
    // The old buffer cap (2M) held a few of these bodies at once.
    restartWith({"--max-body-bytes", "1M"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const int uploads = 32;
    std::vector<QByteArray> documents;
    std::vector<std::unique_ptr<RawHttpConnection>> callers;
    for (int i = 0; i < uploads; ++i) {
        documents.push_back(randomTextDocument(400 * 1024));
        callers.push_back(std::make_unique<RawHttpConnection>(port(), "127.0.0." + std::to_string(2 + i)));
        // All but the last byte: every body is on disk before any is handled.
        ASSERT_TRUE(callers.back()->send(bodyHead("/rest/programBinary", token, std::size_t(documents.back().size()))
                                         + documents.back().chopped(1).toStdString()));
    }
    WAIT_EQ(spooledFiles(), uploads);
    for (int i = 0; i < uploads; ++i)
        ASSERT_TRUE(callers[std::size_t(i)]->send(documents[std::size_t(i)].right(1).toStdString()));
    QStringList keys;
    for (const auto& caller : callers) {
        const auto reply = caller->read(120s);
        EXPECT_EQ(reply.status, 200) << reply.body;
        keys << QString::fromStdString(reply.body);
    }
    keys.removeDuplicates();
    EXPECT_EQ(keys.size(), uploads);
    WAIT_EQ(spooledFiles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreBodySpoolTest, ::testing::Values(StoreEngine::sqlite), engineName);
