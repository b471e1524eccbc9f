#include "../RawHttpConnection.h"
#include "../StoreTestSupport.h"

#include "service/StoreDatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <atomic>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class StoreSlowReadTest : public StoreFixture {};

std::string request(const std::string& target, const QByteArray& token)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token.toStdString() + "\r\n\r\n";
}

// Searches that each find every one of many long entries (and read all they
// find) hold the one thread of
// the read pool, one after another, while more wait for it. A request that
// needs no database is answered meanwhile: before half of the searches sent
// ahead of it, though each transport thread has some of those searches'
// connections. (Were the searches run on the transport threads, it would wait
// behind the searches of its own.)
TEST_P(StoreSlowReadTest, RequestsThatNeedNoSlowReadAreAnsweredWhileSearchesHoldTheReadPool)
{
    restartWith({"--read-threads", "1"});
    {
        // Written outside the store: a hundred entries of 20,000 characters,
        // each of which a search for a run of its only letter finds throughout.
        StoreDatabase outside(DatabaseSettings::sqlite(m_options.dataDirectory));
        outside.run(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
            " INSERT INTO programs (program_uuid, owner, title, description, icon, download_key, title_folded,"
            " description_folded, created_at, updated_at)"
            " SELECT 'long-' || i, 'someone', 'Long ' || i, t, '', 'key-' || i, 'long ' || i, t, i, i"
            " FROM n, (SELECT replace(hex(zeroblob(10000)), '0', 'a') AS t)"));
    }
    const QByteArray token = anonymous();
    const std::string firstPage = "/rest/program?limit=40&start=0";
    // Built now, kept from here on.
    ASSERT_EQ(get(QString::fromStdString(firstPage), token).data().toArray().size(), 40);

    constexpr int searches = 24;
    const auto port = static_cast<unsigned short>(m_store->baseUrl().port());
    std::vector<std::unique_ptr<RawHttpConnection>> connections;
    for (int i = 0; i <= searches; ++i)
        connections.push_back(std::make_unique<RawHttpConnection>(port));
    // Order of arrival of every reply.
    std::atomic_int arrived = 0;
    std::vector<RawHttpConnection::Reply> searchReplies(searches);
    std::vector<std::thread> readers;
    for (int i = 0; i < searches; ++i) {
        // Each text different, so none is kept from before.
        ASSERT_TRUE(connections[std::size_t(i)]->send(
            request("/rest/program?limit=40&start=0&searchText=" + std::string(std::size_t(3 + i), 'a'), token)));
        // The searches are handled one after another on the one read thread:
        // the last waits for all the others, on a slow machine for minutes.
        readers.emplace_back([&, i] {
            searchReplies[std::size_t(i)] = connections[std::size_t(i)]->read(std::chrono::seconds(900));
            ++arrived;
        });
    }
    RawHttpConnection& last = *connections.back();
    ASSERT_TRUE(last.send(request("/no/such/path", token) + request(firstPage, token)));
    const RawHttpConnection::Reply noSuchPath = last.read(std::chrono::seconds(120));
    const int noSuchPathOrder = arrived++;
    const RawHttpConnection::Reply kept = last.read(std::chrono::seconds(120));
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(noSuchPath.status, 404) << noSuchPath.body;
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(kept.body))["data"].toArray().size(), 40);
    for (const RawHttpConnection::Reply& reply : searchReplies) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(reply.body))["data"].toArray().size(), 40);
    }
    EXPECT_LT(noSuchPathOrder, searches / 2);
}

INSTANTIATE_TEST_SUITE_P(SQLite, StoreSlowReadTest, ::testing::Values(StoreEngine::sqlite), engineName);

} // namespace
