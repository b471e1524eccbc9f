// The read threads' queue: look-ups pass every read still waiting, whatever
// was posted before them, and have threads no read takes; searches leave a
// share of the threads to other reads however many clients search; each kind
// is served by turns of clients, none holding more than its share.
#include "service/ReadQueue.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <utility>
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

    using Kind = ReadQueue::Kind;
    queue.post(pool, [&] {
        // While a long search holds the thread, more work comes in.
        queue.post(pool, record("search 1"), Kind::search);
        queue.post(pool, record("download"), Kind::read);
        queue.post(pool, record("sign-in look-up"), Kind::lookUp, QStringLiteral("a"));
        queue.post(pool, record("search 2"), Kind::search);
        queue.post(pool, record("token check"), Kind::lookUp, QStringLiteral("b"));
        order.push_back("running search");
    }, Kind::search);
    pool.run();

    EXPECT_EQ(order, (std::vector<std::string>{"running search", "sign-in look-up", "token check", "search 1",
                                                "download", "search 2"}));
}

// A pool of `threads` threads played on this one: each work holds its
// "thread" while the runners due meanwhile run inside it, so the work running
// at once is what is nested at that moment. All work is slow: it gives way to
// the others before it ends. Work is named by one character: an upper-case
// letter is a read (a listing, a download) of that client, a lower-case one a
// search of the client of that letter, a digit a look-up of that client.
class PlayedPool {
public:
    explicit PlayedPool(int threads) : m_threads(threads), m_queue(threads) {}

    void post(char work)
    {
        using Kind = ReadQueue::Kind;
        const Kind kind = std::isdigit(work) ? Kind::lookUp : std::islower(work) ? Kind::search : Kind::read;
        const char client = char(std::toupper(work));
        m_queue.post(m_pool, [this, work, kind] {
            m_started += work;
            if (!m_runningAtStart.count(work))
                m_runningAtStart[work] = m_runningOf;
            ++m_holding;
            m_most[work] = std::max(m_most[work], ++m_running[work]);
            m_mostOf[kind] = std::max(m_mostOf[kind], ++m_runningOf[kind]);
            if (!m_later.empty() && m_runningOf[m_laterWhen.first] == m_laterWhen.second)
                post(std::exchange(m_later, {}));
            while (m_holding < m_threads && m_pool.poll_one() > 0) {
            }
            --m_holding;
            --m_running[work];
            --m_runningOf[kind];
        }, kind, QString(QChar::fromLatin1(client)));
    }
    void post(const std::string& works)
    {
        for (const char work : works)
            post(work);
    }
    // Posts `works` once `count` works of `kind` run at once.
    void postOnceRunning(ReadQueue::Kind kind, int count, std::string works)
    {
        m_laterWhen = {kind, count};
        m_later = std::move(works);
    }
    void run() { m_pool.run(); }

    // The work in the order it started.
    const std::string& started() const { return m_started; }
    // The most work named `work` running at once.
    int most(char work) const { return m_most.count(work) ? m_most.at(work) : 0; }
    // The work of a kind running when `work` first started.
    int runningAtStart(char work, ReadQueue::Kind kind) const
    {
        const auto& running = m_runningAtStart.at(work);
        return running.count(kind) ? running.at(kind) : 0;
    }
    // The most work of a kind running at once.
    int most(ReadQueue::Kind kind) const { return m_mostOf.count(kind) ? m_mostOf.at(kind) : 0; }

private:
    const int m_threads;
    boost::asio::io_context m_pool;
    ReadQueue m_queue;
    int m_holding = 0;
    std::string m_started;
    std::map<char, int> m_running;
    std::map<char, int> m_most;
    std::map<ReadQueue::Kind, int> m_runningOf;
    std::map<ReadQueue::Kind, int> m_mostOf;
    std::map<char, std::map<ReadQueue::Kind, int>> m_runningAtStart;
    std::pair<ReadQueue::Kind, int> m_laterWhen;
    std::string m_later;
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
        // Look-ups still pass every client.
        {1, "AAAB1", "1ABAA", 1},
        // Past its quarter a burst runs only while a quarter stays free: the
        // others start while it holds what it may.
        {4, "AAAAAAB", "ABAAAAA", 2},
        {8, "AAAAAAAAAABC", "ABCAAAAAAAAA", 3},
        {16, "AAAAAAAAAAAAAAAABBBBBBBBC", "ABCABABABABABABABAAAAAAAA", 5},
        // Alone, a client runs all the reads' threads but a quarter of all.
        {8, "AAAAAA", "AAAAAA", 5},
    };
    for (const Case& c : cases) {
        PlayedPool pool(c.threads);
        pool.post(c.posted);
        pool.run();
        EXPECT_EQ(pool.started(), c.started) << c.threads << " threads, " << c.posted;
        EXPECT_EQ(pool.most('A'), c.burstMost) << c.threads << " threads, " << c.posted;
    }
}

// Every network keeps searches waiting: together they run no more than the
// searches' part of the threads, however many networks there are, so a
// listing starts while they hold all of it; a look-up starts while they do,
// and while listings and downloads hold every thread reads may take.
TEST(ReadQueueTest, SearchesOfAnyNumberOfNetworksLeaveThreadsToListingsAndLookUps)
{
    using Kind = ReadQueue::Kind;
    for (const int threads : {4, 8, 16, 64}) {
        const int searches = ReadQueue::searchThreadsOf(threads);
        for (const int networks : {4, 16}) {
            PlayedPool pool(threads);
            for (int round = 0; round < threads; ++round)
                for (int network = 0; network < networks; ++network)
                    pool.post(char('a' + network));
            pool.postOnceRunning(Kind::search, searches, "Z9");
            pool.run();
            const std::string at = std::to_string(threads) + " threads, " + std::to_string(networks) + " networks";
            EXPECT_EQ(pool.most(Kind::search), searches) << at;
            EXPECT_EQ(pool.runningAtStart('Z', Kind::search), searches) << at;
            EXPECT_EQ(pool.runningAtStart('9', Kind::search), searches) << at;
        }
        // Reads of as many clients as threads take every thread reads may;
        // the look-up starts beside them.
        const int reads = threads - ReadQueue::keptForLookUps(threads);
        EXPECT_LT(searches, reads);
        if (threads > 26)
            continue;
        PlayedPool pool(threads);
        for (int client = 0; client < threads; ++client)
            pool.post(std::string(2, char('A' + client)));
        pool.postOnceRunning(Kind::read, reads, "9");
        pool.run();
        EXPECT_EQ(pool.most(Kind::read), reads) << threads;
        EXPECT_EQ(pool.runningAtStart('9', Kind::read), reads) << threads;
    }
}

// One client's look-ups run at most half the threads kept for them (at
// least one) at once, and take turns with another client's.
TEST(ReadQueueTest, OneClientsLookUpsRunOnlyItsShareOfTheKeptThreads)
{
    using Kind = ReadQueue::Kind;
    for (const int threads : {2, 8, 32}) {
        PlayedPool pool(threads);
        pool.post("1111111112");
        pool.run();
        const int share = std::max(1, ReadQueue::keptForLookUps(threads) / 2);
        EXPECT_EQ(pool.most('1'), share) << threads;
        EXPECT_EQ(pool.started().find('2'), 1u) << threads << ": " << pool.started();
        EXPECT_EQ(pool.most(Kind::lookUp), share + 1) << threads;
    }
}

} // namespace
