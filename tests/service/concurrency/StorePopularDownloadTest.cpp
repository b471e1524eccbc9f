// Callers of one document at the same time share one read of it, one copy and
// one place in the buffer cap, however many they are and wherever they come from.
#include "../RawHttpConnection.h"
#include "../StoreTestSupport.h"
#include "support/Sanitizers.h"

#include "core/Program.h"

#include <QFile>
#include <QRandomGenerator>
#include <memory>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;
using namespace std::chrono_literals;

namespace {

// Under a sanitizer the store's resident memory tells nothing of what it holds.
constexpr bool residentMemoryTells =
#if defined(QUILLMARSH_UNDER_ASAN) || defined(__SANITIZE_THREAD__)
    false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    false;
#else
    true;
#endif
#else
    true;
#endif

// Resident memory of a process that is not a mapped file's, in KiB (-1 when it cannot be read).
qint64 anonymousKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

class StorePopularDownloadTest : public StoreFixture {};

} // namespace

TEST_P(StorePopularDownloadTest, EveryCallerOfADocumentAskedForAtOnceIsServed)
{
    restartWith({"--max-body-bytes", "17M", "--write-timeout", "30"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Just under 16 MiB of text that does not compress: the default cap holds
    // eight copies, and one client's share two.
    Program program;
    program.title = QStringLiteral("Popular");
    QString text(16 * 1024 * 1024 - 16 * 1024, Qt::Uninitialized);
    for (QChar& c : text)
        c = QChar(u'a' + QRandomGenerator::global()->bounded(26));
    program.description = text;
    const HttpReply upload = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, program.toData(),
                                         "application/octet-stream");
    const std::string key = upload.data().toObject().value("downloadKey").toString().toStdString();
    ASSERT_FALSE(key.empty()) << upload.body.left(300).toStdString();
    const qint64 before = anonymousKiB(m_store->processId());
    ASSERT_GT(before, 0);

    // 48 callers from 8 addresses, all asking before any reads its reply
    // (each takes the status line and nothing more).
    const std::string request = "GET /files/" + key + " HTTP/1.1\r\nHost: h\r\n\r\n";
    std::vector<std::unique_ptr<RawHttpConnection>> callers;
    for (int i = 0; i < 48; ++i)
        callers.push_back(std::make_unique<RawHttpConnection>(quint16(m_store->baseUrl().port()),
                                                              "127.0.0." + std::to_string(2 + i % 8)));
    for (const auto& caller : callers)
        ASSERT_TRUE(caller->send(request));
    std::vector<int> statuses;
    for (const auto& caller : callers)
        statuses.push_back(caller->readStatus(60s));
    EXPECT_EQ(statuses, std::vector<int>(48, 200));
    // One copy, not one per caller.
    const qint64 grown = anonymousKiB(m_store->processId()) - before;
    RecordProperty("grownKiB", std::to_string(grown));
    if (residentMemoryTells) {
        EXPECT_LT(grown, (16 + 32) * 1024) << "KiB";
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StorePopularDownloadTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);
