// The store under a low descriptor limit: what it holds for itself (every
// thread's database connections, its listening socket, its spool folder) is
// counted before clients get the rest, so a busy store refuses the excess with
// 503 and never fails a request for want of a descriptor.
#include "RawHttpConnection.h"
#include "StoreTestSupport.h"

#include <QJsonDocument>
#include <memory>
#include <string>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;
using namespace std::chrono_literals;

namespace {

class StoreDescriptorTest : public StoreFixture {
protected:
    quint16 port() const { return quint16(m_store->baseUrl().port()); }
    std::string request(const std::string& method, const std::string& target, const std::string& body = {}) const
    {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + anonymous().toStdString()
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

// On SQLite, where every thread holds several descriptors (on PostgreSQL one
// socket, and the test cluster takes 100 connections in all).
class StoreDescriptorLoadTest : public StoreDescriptorTest {};

// Clients spread over several loopback addresses, each under its own connection cap.
std::string clientAddress(std::size_t i)
{
    return "127.0.0." + std::to_string(2 + i % 8);
}

} // namespace

TEST_P(StoreDescriptorLoadTest, AFullStoreRefusesWith503AndNeverFailsASignInForWantOfDescriptors)
{
    m_options.descriptorLimit = 1024;
    restartWith({"--read-threads", "48", "--sign-in-queue", "8", "--idle-timeout", "600", "--write-timeout", "600",
                 "--sign-in-attempts-per-address", "100000", "--sign-in-attempts-per-email", "100000"});
    ASSERT_TRUE(m_store->isRunning()) << m_store->errorText().toStdString();
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const HttpReply uploaded = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token,
                                           randomTextDocument(2 * 1024 * 1024), "application/octet-stream");
    ASSERT_EQ(uploaded.code(), 200) << uploaded.body.left(300).toStdString();
    const std::string target = "/files/" + uploaded.data().toObject().value("downloadKey").toString().toStdString();

    // Connections for sign-ins, open before the store fills up.
    constexpr int signIns = 24;
    std::vector<std::unique_ptr<RawHttpConnection>> signInConnections;
    for (int i = 0; i < signIns; ++i)
        signInConnections.push_back(std::make_unique<RawHttpConnection>(port(), clientAddress(std::size_t(i))));

    // Downloads whose readers take only the header, their pieces read by many read threads.
    std::vector<std::unique_ptr<PacedDownload>> downloads;
    for (std::size_t i = 0; i < 64; ++i) {
        downloads.push_back(std::make_unique<PacedDownload>(port(), target, clientAddress(i)));
        ASSERT_EQ(downloads.back()->readHeader(30s), 200) << i;
    }
    // Uploads that stop sending past what memory holds: each holds a body's file.
    const std::string uploadHeader = "POST /rest/programBinary HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
        + token.toStdString() + "\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawHttpConnection>> uploads;
    for (std::size_t i = 0; i < 16; ++i) {
        uploads.push_back(std::make_unique<RawHttpConnection>(port(), clientAddress(i)));
        ASSERT_TRUE(uploads.back()->send(uploadHeader + std::string(200 * 1024, 'x')));
    }

    // Idle connections until the store refuses one: each is answered, or refused with 503.
    std::vector<std::unique_ptr<RawHttpConnection>> idle;
    int refusedAt = -1;
    for (std::size_t i = 0; i < 1100 && refusedAt < 0; ++i) {
        auto connection = std::make_unique<RawHttpConnection>(port(), clientAddress(i));
        connection->send(request("GET", "/rest/program?limit=0"));
        const int status = connection->read(30s).status;
        ASSERT_TRUE(status == 200 || status == 503) << "connection " << i << " got " << status;
        if (status == 503)
            refusedAt = int(i);
        else
            idle.push_back(std::move(connection));
    }
    ASSERT_GE(refusedAt, 0) << "the store never refused a connection";
    // Past the budget a new connection is still answered, with 503 (checked
    // while nothing has let go: answered sign-ins and ended downloads may close).
    for (std::size_t i = 0; i < 4; ++i) {
        RawHttpConnection over(port(), clientAddress(i));
        over.send(request("GET", "/rest/program?limit=0"));
        EXPECT_EQ(over.read(30s).status, 503) << i;
    }

    // Every sign-in at once, on as many account threads: answered, or refused
    // as past the queue of sign-ins (429) or the store's capacity (503).
    const std::string body = R"({"email":"ada@example.org","password":"correct horse"})";
    for (auto& connection : signInConnections)
        ASSERT_TRUE(connection->send(request("POST", "/api/signInUsingEmail", body)));
    int signedIn = 0;
    for (std::size_t i = 0; i < signInConnections.size(); ++i) {
        const auto reply = signInConnections[i]->read(60s);
        EXPECT_TRUE(reply.status == 200 || reply.status == 429 || reply.status == 503)
            << i << ": " << reply.status << " " << reply.body;
        signedIn += reply.status == 200;
    }
    EXPECT_GT(signedIn, 0);
    // The downloads go on to their end meanwhile, every piece read.
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(downloads[i]->readAll(256 * 1024, 0ms)) << i;
}

TEST_P(StoreDescriptorTest, AStoreWhoseLimitCannotHoldItsOwnThreadsRefusesToStartAndSaysWhatToRaise)
{
    // Each SQLite thread holds a few descriptors; a PostgreSQL thread one.
    m_options.descriptorLimit = GetParam() == StoreEngine::sqlite ? 1024 : 300;
    m_options.extraArguments = {"--read-threads", "256"};
    m_store.reset();
    m_store = std::make_unique<StoreProcess>(m_options);
    EXPECT_FALSE(m_store->isRunning());
    const std::string error = m_store->errorText().toStdString();
    EXPECT_NE(error.find("descriptor limit of " + std::to_string(m_options.descriptorLimit)), std::string::npos) << error;
    EXPECT_NE(error.find("ulimit -n"), std::string::npos) << error;
    EXPECT_NE(error.find("fewer --read-threads"), std::string::npos) << error;

    // The same store with fewer read threads starts.
    m_options.extraArguments = {"--read-threads", "8"};
    m_store = std::make_unique<StoreProcess>(m_options);
    EXPECT_TRUE(m_store->isRunning()) << m_store->errorText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(SQLite, StoreDescriptorLoadTest, ::testing::Values(StoreEngine::sqlite), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, StoreDescriptorTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);
