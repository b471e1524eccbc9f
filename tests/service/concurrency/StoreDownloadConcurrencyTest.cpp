// Many readers of one large document at once, each at its own slow pace,
// while other client keys ask for it and go: every reader gets the whole
// document, and nobody's download takes room from another's.
#include "../RawHttpConnection.h"
#include "../PublishSupport.h"
#include "../StoreTestSupport.h"
#include "support/GtestWait.h"

#include "core/Program.h"

#include <QRandomGenerator>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace quillmarsh::test;

namespace {

class StoreDownloadConcurrencyTest : public StoreFixture {};

} // namespace

TEST_P(StoreDownloadConcurrencyTest, SlowReadersOfOneDocumentAllFinishWhileOtherKeysAskForItAndGo)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    Program program;
    program.title = QStringLiteral("Popular");
    program.description = randomLetters(2 * 1024 * 1024);
    const QByteArray data = program.toData();
    const HttpReply upload = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, data,
                                         "application/octet-stream");
    const std::string key = upload.data().toObject().value("downloadKey").toString().toStdString();
    ASSERT_FALSE(key.empty()) << upload.body.left(300).toStdString();
    const std::string target = "/files/" + key;
    const quint16 port = quint16(m_store->baseUrl().port());

    // 16 readers from 8 addresses, each reading 64 KiB at a time with a pause
    // between (and a small socket buffer), so each holds its download a while.
    constexpr int readers = 16;
    std::atomic<int> running{readers};
    std::vector<std::unique_ptr<PacedDownload>> downloads;
    for (int i = 0; i < readers; ++i)
        downloads.push_back(std::make_unique<PacedDownload>(port, target, "127.0.0." + std::to_string(2 + i % 8)));
    std::vector<int> statuses(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] {
            statuses[std::size_t(i)] = downloads[std::size_t(i)]->readHeader();
            if (statuses[std::size_t(i)] == 200)
                downloads[std::size_t(i)]->readAll(64 * 1024, 20ms);
            --running;
        });

    // Meanwhile other keys ask for it, take the status line and go, until every reader is done.
    int asked = 0;
    int answered = 0;
    while (running.load() > 0 || asked < 32) {
        RawHttpConnection caller(port, "127.0.1." + std::to_string(1 + asked % 64));
        if (caller.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n"))
            answered += caller.readStatus() == 200;
        ++asked;
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(statuses, std::vector<int>(readers, 200));
    for (int i = 0; i < readers; ++i)
        EXPECT_TRUE(downloads[std::size_t(i)]->body() == data.toStdString())
            << "reader " << i << ": " << downloads[std::size_t(i)]->body().size() << " of " << data.size() << " bytes";
    EXPECT_EQ(answered, asked);
    EXPECT_TRUE(m_store->isRunning());
}

TEST_P(StoreDownloadConcurrencyTest, DownloadsOverlappingReplacementsEachGetTheVersionTheyBeganWithWhole)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const quint16 port = quint16(m_store->baseUrl().port());
    const auto uploadVersion = [&](int version) {
        Program program;
        program.title = QStringLiteral("Version %1").arg(version);
        // Many times what the sockets' buffers take (a reader's is small), and
        // read slowly, so that most of it is still to be read when the next
        // version is published. (A large document's upload costs seconds a
        // megabyte under ThreadSanitizer on PostgreSQL.)
        program.description = randomLetters(2 * 1024 * 1024 + version * 1000);
        const QByteArray data = program.toData();
        const HttpReply reply = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, data,
                                            "application/octet-stream");
        EXPECT_EQ(reply.code(), 200) << reply.body.left(300).toStdString();
        return std::make_pair(reply.data().toObject().value("downloadKey").toString(), data);
    };
    // Readers begin downloads of whichever version is current and read them
    // slowly while the owner publishes new versions, uploaded beforehand.
    constexpr int versions = 4;
    constexpr int readers = 4;
    std::vector<std::pair<QString, QByteArray>> published;
    for (int v = 0; v < versions; ++v)
        published.push_back(uploadVersion(v));
    const QString uuid = publishDownloadKey(m_store->baseUrl(), token, published[0].first, {});
    std::atomic<int> current{0};
    std::atomic<bool> replacing{true};
    std::vector<std::vector<std::pair<int, std::string>>> got(readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&, r] {
            while (replacing.load()) {
                const int version = current.load();
                const std::string key = published[std::size_t(version)].first.toStdString();
                PacedDownload download(port, "/files/" + key, "127.0.0." + std::to_string(2 + r));
                if (download.readHeader() != 200)
                    continue; // replaced between the look and the request
                download.readAll(64 * 1024, 20ms);
                got[std::size_t(r)].emplace_back(version, download.body());
            }
        });
    for (int v = 1; v < versions; ++v) {
        std::this_thread::sleep_for(400ms);
        publishDownloadKey(m_store->baseUrl(), token, published[std::size_t(v)].first, uuid);
        current = v;
    }
    std::this_thread::sleep_for(150ms);
    replacing = false;
    for (std::thread& thread : threads)
        thread.join();
    int downloads = 0;
    for (int r = 0; r < readers; ++r)
        for (const auto& [version, body] : got[std::size_t(r)]) {
            ++downloads;
            EXPECT_TRUE(body == published[std::size_t(version)].second.toStdString())
                << "reader " << r << ", version " << version << ": " << body.size() << " bytes";
        }
    EXPECT_GE(downloads, readers);
    EXPECT_TRUE(m_store->isRunning());
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreDownloadConcurrencyTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);
