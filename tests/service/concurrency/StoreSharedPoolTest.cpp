// Many clients at once: callers of one document asked for at once are all
// served without a copy each; and keys that fill the pool of request bodies
// between them make room for a newcomer.
#include "../RawHttpConnection.h"
#include "../StoreTestSupport.h"
#include "support/GtestWait.h"
#include "support/Sanitizers.h"

#include "core/Program.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>
#include <memory>
#include <vector>

using namespace quillmarsh::test;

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
    return processStatusKiB(pid, "RssAnon");
}

class StoreSharedPoolTest : public StoreFixture {};

std::string post(const std::string& path, const QByteArray& authorization, std::size_t length)
{
    return "POST " + path + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + authorization.toStdString()
        + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

} // namespace

TEST_P(StoreSharedPoolTest, EveryCallerOfADocumentAskedForAtOnceIsServed)
{
    restartWith({"--write-timeout", "30"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // 4 MiB of text that does not compress.
    Program program;
    program.title = QStringLiteral("Popular");
    program.description = randomLetters(4 * 1024 * 1024);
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
    // A window per caller, not a copy each (192 MiB).
    const qint64 grown = anonymousKiB(m_store->processId()) - before;
    RecordProperty("grownKiB", std::to_string(grown));
    if (residentMemoryTells) {
        EXPECT_LT(grown, 32 * 1024) << "KiB";
    }
}

// Bodies are no longer in a pool (past a small buffer they are on disk): keys
// holding them make nobody give way, and a newcomer's body is served beside all of them.
// Engine apart.
class StorePoolShareTest : public StoreSharedPoolTest {};

TEST_P(StorePoolShareTest, ANewcomerGetsAnEqualPartOfAPoolThatOtherKeysHold)
{
    enum class Held { uploads, signIns };
    struct Case {
        const char* what;
        Held held;
        int keys;
    };
    const Case cases[] = {
        {"uploads of 4 keys", Held::uploads, 4},   {"uploads of 16 keys", Held::uploads, 16},
        {"sign-ins of 4 keys", Held::signIns, 4},  {"sign-ins of 16 keys", Held::signIns, 16},
    };
    const std::size_t pool = 16 * 1024 * 1024;
    const std::size_t signedOutPool = 512 * 1024;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restartWith({"--max-body-bytes", "3M"});
        const QString email = QStringLiteral("user%1@example.org").arg(++round);
        const QByteArray token = signedInUser(email);
        // Each key holds its share (a quarter of the pool), or its equal part when they are more.
        const std::size_t filled = c.held == Held::uploads ? pool : signedOutPool;
        const std::size_t perKey = filled / std::max(4, c.keys);
        const std::size_t piece = c.held == Held::uploads ? std::min<std::size_t>(perKey, 2 * 1024 * 1024) : 8 * 1024;
        std::vector<std::unique_ptr<RawHttpConnection>> bodies;
        for (int key = 0; key < c.keys; ++key) {
            const std::string from = "127.0.0." + std::to_string(10 + key);
            for (std::size_t held = 0; held + piece <= perKey; held += piece) {
                bodies.push_back(std::make_unique<RawHttpConnection>(quint16(m_store->baseUrl().port()), from));
                ASSERT_TRUE(bodies.back()->send(c.held == Held::uploads
                                                    ? post("/rest/programBinary", token, piece)
                                                    : post("/api/signInUsingEmail", anonymous(), piece)));
                // All but the last byte, which finishes the body later within the key's share.
                bodies.back()->send(std::string(piece - 1, ' '));
                WAIT_FOR(bodies.back()->allReadByPeer());
            }
        }

        // The newcomer, from another address.
        if (c.held == Held::uploads) {
            RawHttpConnection upload(quint16(m_store->baseUrl().port()), "127.0.0.2");
            ASSERT_TRUE(upload.send(post("/rest/programBinary", token, 512 * 1024) + std::string(512 * 1024, ' ')));
            const auto reply = upload.read(60s);
            EXPECT_EQ(reply.status, 400) << reply.body; // read whole and handled: not a document
        } else {
            // Padded: more than the pool's few bytes left over.
            const std::string body = R"({"email":")" + email.toStdString() + R"(","password":"correct horse"})"
                + std::string(2000, ' ');
            RawHttpConnection signIn(quint16(m_store->baseUrl().port()), "127.0.0.2");
            ASSERT_TRUE(signIn.send(post("/api/signInUsingEmail", anonymous(), body.size()) + body));
            const auto reply = signIn.read(60s);
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        // Nobody gave way.
        int dropped = 0;
        int kept = 0;
        for (const auto& body : bodies) {
            body->send(" ");
            const int status = body->read(30s).status;
            dropped += status == 503;
            kept += status == 400;
        }
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(kept, int(bodies.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreSharedPoolTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, StorePoolShareTest, ::testing::Values(StoreEngine::sqlite), engineName);
