// The read threads' queue: look-ups posted first pass every other work still
// waiting, whatever was posted before them, but not the work already running;
// the rest is served by turns of clients, none holding more than its share.
#include "service/ReadQueue.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace quillmarsh;

namespace {

TEST(ReadQueueTest, WorkPostedFirstPassesAllThatWaitsButNotWhatRuns)
{
    // One thread (this one) serves the queue's runners in the order they were handed over.
    boost::asio::io_context pool;
    ReadQueue queue(1);
    std::vector<std::string> order;
    const auto record = [&](std::string name) { return [&order, name] { order.push_back(name); }; };

    queue.post(pool, [&] {
        // While a long search holds the thread, more work comes in.
        queue.post(pool, record("search 1"), false);
        queue.post(pool, record("download"), false);
        queue.post(pool, record("sign-in look-up"), true);
        queue.post(pool, record("search 2"), false);
        queue.post(pool, record("token check"), true);
        order.push_back("running search");
    }, false);
    pool.run();

    EXPECT_EQ(order, (std::vector<std::string>{"running search", "sign-in look-up", "token check", "search 1",
                                                "download", "search 2"}));
}

// A pool of `threads` threads played on this one: each read holds its
// "thread" while the runners due meanwhile run inside it, so the reads
// running at once are those nested at that moment. Every read is slow: it
// gives way to the others before it ends.
class PlayedPool {
public:
    explicit PlayedPool(int threads) : m_threads(threads), m_queue(threads) {}

    // Posts a read of `client` (one letter; "!" for a look-up posted first).
    void post(char client)
    {
        const bool first = client == '!';
        m_queue.post(m_pool, [this, client, first] {
            m_started += client;
            ++m_holding;
            if (!first)
                m_most[client] = std::max(m_most[client], ++m_running[client]);
            while (m_holding < m_threads && m_pool.poll_one() > 0) {
            }
            --m_holding;
            if (!first)
                --m_running[client];
        }, first, first ? QString() : QString(QChar::fromLatin1(client)));
    }
    void run() { m_pool.run(); }

    // The clients' reads in the order they started.
    const std::string& started() const { return m_started; }
    // The most reads of `client` running at once.
    int most(char client) const { return m_most.count(client) ? m_most.at(client) : 0; }

private:
    const int m_threads;
    boost::asio::io_context m_pool;
    ReadQueue m_queue;
    int m_holding = 0;
    std::string m_started;
    std::map<char, int> m_running;
    std::map<char, int> m_most;
};

// One client's burst, posted ahead of the others' reads: those are not
// queued behind all of it, and the burst never takes the quarter of the
// threads kept free for others, however many wait.
TEST(ReadQueueTest, AClientsBurstNeitherStarvesOthersNorTakesEveryThread)
{
    struct Case {
        int threads;
        std::string posted;
        // The order in which the reads start.
        std::string started;
        int burstMost;
    };
    const Case cases[] = {
        // Turns go round the clients with reads waiting.
        {1, "AAAAB", "ABAAA", 1},
        {1, "AAAABBC", "ABCABAA", 1},
        // Look-ups posted first still pass every client.
        {1, "AAAB!", "!ABAA", 1},
        // Past its quarter a burst runs only while a quarter stays free: the
        // others start while it holds what it may.
        {4, "AAAAAAB", "ABAAAAA", 2},
        {8, "AAAAAAAAAABC", "ABCAAAAAAAAA", 4},
        {16, "AAAAAAAAAAAAAAAABBBBBBBBC", "ABCABABABABABABABAAAAAAAA", 6},
        // Alone, a client runs all but a quarter of the threads.
        {8, "AAAAAA", "AAAAAA", 6},
    };
    for (const Case& c : cases) {
        PlayedPool pool(c.threads);
        for (const char client : c.posted)
            pool.post(client);
        pool.run();
        EXPECT_EQ(pool.started(), c.started) << c.threads << " threads, " << c.posted;
        EXPECT_EQ(pool.most('A'), c.burstMost) << c.threads << " threads, " << c.posted;
    }
}

} // namespace
