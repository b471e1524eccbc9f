// Store processes deployed on one PostgreSQL database with the same
// --database-folder share its folder of request bodies: each one's bodies stay
// its own while the others start, stop or are killed.
#include "RawHttpConnection.h"
#include "SpooledFiles.h"
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

using namespace quillmarsh::test;

namespace {

class StoreSharedFolderTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        restartWith({"--database-folder", m_folder.path()});
    }

    QString bodies() const { return QDir(m_folder.path()).filePath(QStringLiteral("request-bodies")); }
    QStringList processFolders() const
    {
        return QDir(bodies()).entryList({QStringLiteral("quillmarsh-store-bodies-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
    std::unique_ptr<StoreProcess> another()
    {
        auto store = std::make_unique<StoreProcess>(m_options);
        EXPECT_FALSE(store->baseUrl().isEmpty()) << store->errorText().toStdString();
        return store;
    }
    static std::string uploadHead(const QByteArray& token, qsizetype length)
    {
        return "POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: " + token.toStdString()
            + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    static QString keyOf(const std::string& reply)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply))
            .object()
            .value("data")
            .toObject()
            .value("downloadKey")
            .toString();
    }
    static QByteArray download(const StoreProcess& store, const QString& key)
    {
        const HttpReply reply = httpRequest("GET", QUrl(store.baseUrl().toString() + "/files/" + key));
        EXPECT_EQ(reply.status, 200) << key.toStdString();
        return reply.body;
    }
};

} // namespace

TEST_P(StoreSharedFolderTest, EachProcessKeepsItsBodiesWhileAnotherRestartsMidUploadOrIsKilled)
{
    StoreProcess& a = *m_store;
    auto b = another();
    ASSERT_FALSE(HasFailure());
    const QByteArray alice = signedInUser(QStringLiteral("alice@example.org"));
    const QByteArray bob = signedInUser(QStringLiteral("bob@example.org"));

    // Alice's upload to A is under way, on disk.
    const QByteArray alicesDocument = randomTextDocument(300 * 1024, QStringLiteral("Alice's"));
    RawHttpConnection aliceToA(quint16(a.baseUrl().port()));
    ASSERT_TRUE(aliceToA.send(uploadHead(alice, alicesDocument.size()) + alicesDocument.left(200 * 1024).toStdString()));
    WAIT_EQ(spooledFiles(a.processId(), bodies()).count, 1);

    // B restarts meanwhile, and bob uploads a whole document to it.
    b.reset();
    b = another();
    ASSERT_FALSE(HasFailure());
    const QByteArray bobsDocument = randomTextDocument(300 * 1024, QStringLiteral("Bob's"));
    RawHttpConnection bobToB(quint16(b->baseUrl().port()));
    ASSERT_TRUE(bobToB.send(uploadHead(bob, bobsDocument.size()) + bobsDocument.toStdString()));
    const auto bobsReply = bobToB.read(60s);
    ASSERT_EQ(bobsReply.status, 200) << bobsReply.body;

    ASSERT_TRUE(aliceToA.send(alicesDocument.mid(200 * 1024).toStdString()));
    const auto alicesReply = aliceToA.read(60s);
    ASSERT_EQ(alicesReply.status, 200) << alicesReply.body;
    EXPECT_EQ(download(a, keyOf(alicesReply.body)), alicesDocument);
    EXPECT_EQ(download(*b, keyOf(bobsReply.body)), bobsDocument);

    // B stops: A goes on taking large bodies.
    b.reset();
    const HttpReply after = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), alice,
                                        randomTextDocument(300 * 1024), "application/octet-stream");
    EXPECT_EQ(after.status, 200) << after.body.toStdString();

    // A process killed while it holds a body leaves its folder, but no body;
    // the next to start removes it, and only it.
    b = another();
    RawHttpConnection unfinished(quint16(b->baseUrl().port()));
    ASSERT_TRUE(unfinished.send(uploadHead(bob, 1000 * 1000) + std::string(200 * 1024, 'x')));
    WAIT_EQ(spooledFiles(b->processId(), bodies()).count, 1);
    EXPECT_EQ(processFolders().size(), 2);
    b->kill();
    b.reset();
    EXPECT_EQ(processFolders().size(), 2);
    for (const QString& folder : processFolders())
        EXPECT_EQ(QDir(QDir(bodies()).filePath(folder)).entryList(QDir::Files | QDir::Hidden | QDir::System),
                  QStringList{"lock"});
    const QStringList beforeC = processFolders();
    auto c = another();
    const QStringList afterC = processFolders();
    ASSERT_EQ(afterC.size(), 2);
    // One of the two before was A's, still there; the killed one's is gone.
    EXPECT_EQ(int(std::count_if(beforeC.begin(), beforeC.end(), [&](const QString& f) { return afterC.contains(f); })), 1);
    const HttpReply stillServed = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), alice,
                                              randomTextDocument(300 * 1024), "application/octet-stream");
    EXPECT_EQ(stillServed.status, 200) << stillServed.body.toStdString();

    // The last to stop leaves no folder of bodies behind.
    c.reset();
    m_store.reset();
    EXPECT_TRUE(processFolders().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreSharedFolderTest, ::testing::Values(StoreEngine::postgresql), engineName);
