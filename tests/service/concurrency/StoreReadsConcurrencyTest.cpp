/*
 * Checks that reads of the program listing stay whole, ordered and current while new entries are
 * published at the same time. Eight reader threads each run readUntil on their own keep-alive
 * connection, sending four pipelined GETs per batch and checking every reply. Meanwhile the main
 * thread publishes twelve more entries, then sets the shared stop flag and joins the readers. Each
 * reader writes only its own slot in results. A last read of the first page must hold all thirteen
 * entries, with the newest one first.
 */
#include "../RawHttpConnection.h"
#include "../StoreTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <atomic>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class StoreReadsConcurrencyTest : public StoreFixture {};

// batches counts the batches whose four replies all passed; an empty failure means no check
// failed.
struct ReaderResult {
    int batches = 0;
    std::string failure;
};

// Reads on one keep-alive connection, four pipelined requests at a time,
// until `stop`: every reply complete, in request order, newest first, and
// never showing fewer entries than a reply before it.
ReaderResult readUntil(unsigned short port, const std::string& token, const std::string& firstUuid,
                       const std::atomic_bool& stop)
{
    ReaderResult result;
    RawHttpConnection connection(port);
    // Everything after the request target; the blank line ends each GET, since none carries a
    // body.
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token + "\r\n\r\n";
    // All four requests go out in one send, and the replies are read back in the same order, so
    // rows[k] belongs to request k.
    const std::string batch = "GET /rest/program?limit=40&start=0" + head
        + "GET /rest/program?limit=40&start=0&searchText=entry" + head + "GET /rest/program?programUuid=" + firstUuid
        + head + "GET /rest/program?limit=2&start=1" + head;
    // Size of the previous full first page. With limit 40 and at most 13 entries, that page holds
    // every entry, so it may only grow.
    qsizetype seen = 0;
    // At least a few batches, so that every reader overlaps the writer's start.
    while (result.batches < 3 || !stop.load()) {
        if (!connection.send(batch))
            return {result.batches, "the request could not be sent"};
        QJsonArray rows[4];
        for (QJsonArray& page : rows) {
            const RawHttpConnection::Reply reply = connection.read();
            if (reply.status != 200)
                return {result.batches, "status " + std::to_string(reply.status) + ": " + reply.body};
            const QJsonDocument json = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body));
            if (!json.isObject() || !json.object().value("data").isArray())
                return {result.batches, "not a listing: " + reply.body};
            page = json.object().value("data").toArray();
            // Neighbouring rows are compared by their createAt text; any row later than the one
            // before it fails the reply.
            for (qsizetype i = 1; i < page.size(); ++i) {
                if (page.at(i).toObject().value("createAt").toString() > page.at(i - 1).toObject().value("createAt").toString())
                    return {result.batches, "not newest first: " + reply.body};
            }
        }
        if (rows[0].size() < seen)
            return {result.batches, "a listing showed fewer entries than one before it"};
        seen = rows[0].size();
        for (const QJsonValue& row : rows[1]) {
            if (!row.toObject().value("programTitle").toString().startsWith("Entry "))
                return {result.batches, "a search row without the word"};
        }
        // The lookup by programUuid must return exactly one row, the first entry.
        if (rows[2].size() != 1 || rows[2].at(0).toObject().value("programUuid").toString().toStdString() != firstUuid)
            return {result.batches, "the reply to the third request is not the entry it asked for"};
        // start=1 skips the newest entry, so the page can hold 0, 1 or 2 rows. With only Entry 0
        // published it holds none.
        if (rows[3].size() > 2)
            return {result.batches, "the fourth reply is not the page of two it asked for"};
        ++result.batches;
    }
    return result;
}

// Readers on several connections (spread over the transport's threads, each
// with its own database connection and statements) while entries are
// published: every read is whole and in order, and the cached first page
// follows every publication.
TEST_P(StoreReadsConcurrencyTest, ReadsOnManyConnectionsDuringPublishingStayWholeAndCurrent)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Entry 0 is published before any reader starts, so firstUuid names an entry that exists for
    // every lookup.
    const HttpReply first = publish(token, QStringLiteral("Entry 0"), QStringLiteral("the first"));
    ASSERT_EQ(first.code(), 200) << first.body.toStdString();
    const std::string firstUuid = first.data().toObject().value("programUuid").toString().toStdString();

    constexpr int readers = 8;
    constexpr int entries = 12;
    std::atomic_bool stop = false;
    // Sized up front so that no thread's write causes a reallocation, and each thread assigns only
    // its own element.
    std::vector<ReaderResult> results(readers);
    std::vector<std::thread> threads;
    const auto port = static_cast<unsigned short>(m_store->baseUrl().port());
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] { results[std::size_t(i)] = readUntil(port, token.toStdString(), firstUuid, stop); });
    for (int i = 1; i <= entries; ++i)
        EXPECT_EQ(publish(token, QStringLiteral("Entry %1").arg(i), QStringLiteral("number %1").arg(i)).code(), 200);
    // Set only after all twelve publications return; each reader still finishes at least three
    // batches before it stops.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    for (const ReaderResult& result : results)
        EXPECT_TRUE(result.failure.empty()) << result.failure << " (after " << result.batches << " batches)";

    const QJsonArray page = get(QStringLiteral("/rest/program?limit=40&start=0"), token).data().toArray();
    // Twelve published in the loop plus Entry 0.
    ASSERT_EQ(page.size(), entries + 1);
    EXPECT_EQ(page.at(0).toObject().value("programTitle").toString(), QStringLiteral("Entry %1").arg(entries));
}

INSTANTIATE_TEST_SUITE_P(SQLite, StoreReadsConcurrencyTest, ::testing::Values(StoreEngine::sqlite), engineName);

} // namespace
