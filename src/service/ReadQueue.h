#pragma once

#include <boost/asio/post.hpp>

#include <QHash>
#include <QString>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace quillmarsh {

// The work waiting for a pool's threads, of three kinds. A sign-in's,
// sign-up's or token's look-up (`lookUp`) runs before any read still
// waiting, and some threads are kept for it that no read may take, so it
// never waits behind reads however many clients send them. Reads that may be
// slow together (`search`) take at most a stated part of the threads, so the
// rest stays free for listings and downloads (`read`) however many networks
// search. Within each kind work waits per client and clients take turns, so
// one client's burst never queues another's behind all of it: a client may
// always run up to its share of the reads' threads, past it only while a
// share of them stays free for others; its look-ups run at most half the kept
// threads (at least one) at once. Each post hands the pool one runner, each
// runner runs whichever work is due then, and each end of work hands one
// more while work waits (work held back finds a runner once it may run).
class ReadQueue {
public:
    enum class Kind { lookUp, search, read };

    explicit ReadQueue(int threads)
        : m_share(shareOf(threads)),
          m_readThreads(std::max(1, threads) - keptForLookUps(threads)),
          m_searchThreads(searchThreadsOf(threads)),
          m_lookUpShare(std::max(1, keptForLookUps(threads) / 2))
    {
    }

    // The threads of `threads` a client may always take for reads, and that
    // stay free for others while one runs past it: a quarter, at least one.
    static int shareOf(int threads) { return std::max(1, threads / 4); }
    // Threads no read may take, kept for look-ups: an eighth, at least one
    // (none when there is only one thread).
    static int keptForLookUps(int threads) { return threads < 2 ? 0 : std::max(1, threads / 8); }
    // The most searches at once: the reads' threads less a share kept for
    // listings and downloads (at least one search).
    static int searchThreadsOf(int threads)
    {
        return std::max(1, std::max(1, threads) - keptForLookUps(threads) - shareOf(threads));
    }

    template <typename Pool>
    void post(Pool& pool, std::function<void()> work, Kind kind, const QString& client = {})
    {
        {
            const std::lock_guard lock(m_mutex);
            (kind == Kind::lookUp ? m_lookUps : m_reads).push({kind, client}, std::move(work));
        }
        handRunner(pool);
    }

private:
    using Key = std::pair<Kind, QString>;

    // Work of one kind's clients, waiting by turns.
    struct Turns {
        // Keys with work waiting, in the order of their turns; each once.
        std::deque<Key> order;
        std::map<Key, std::deque<std::function<void()>>> waiting;

        bool empty() const { return order.empty(); }
        void push(const Key& key, std::function<void()> work)
        {
            auto& queued = waiting[key];
            if (queued.empty())
                order.push_back(key);
            queued.push_back(std::move(work));
        }
        // The work of the first key in turn that `may` start, if any.
        template <typename May>
        bool take(May may, Key& key, std::function<void()>& work)
        {
            const auto turn = std::find_if(order.begin(), order.end(), may);
            if (turn == order.end())
                return false;
            key = *turn;
            order.erase(turn);
            const auto queued = waiting.find(key);
            work = std::move(queued->second.front());
            queued->second.pop_front();
            if (queued->second.empty())
                waiting.erase(queued);
            else
                order.push_back(key);
            return true;
        }
    };

    struct Due {
        std::function<void()> work;
        Key key;
    };

    template <typename Pool>
    void handRunner(Pool& pool)
    {
        boost::asio::post(pool, [this, &pool] { runNext(pool); });
    }

    template <typename Pool>
    void runNext(Pool& pool)
    {
        Due due;
        {
            const std::lock_guard lock(m_mutex);
            if (!takeDue(due))
                return;
        }
        // Ends the work's hold on its thread however the work ends.
        struct Ended {
            ReadQueue& queue;
            Pool& pool;
            const Due& due;
            ~Ended()
            {
                if (queue.ended(due))
                    queue.handRunner(pool);
            }
        } ended{*this, pool, due};
        due.work();
    }

    // Whether work of `key` may start now; under the lock.
    bool mayStart(const Key& key) const
    {
        const auto& [kind, client] = key;
        if (kind == Kind::lookUp)
            return m_looking.value(client) < m_lookUpShare;
        if (m_readsRunning >= m_readThreads || (kind == Kind::search && m_searchesRunning >= m_searchThreads))
            return false;
        return m_reading.value(client) < m_share || m_readThreads - m_readsRunning - 1 >= m_share;
    }

    // The first work due, if any may run now; under the lock.
    bool takeDue(Due& due)
    {
        const auto may = [this](const Key& key) { return mayStart(key); };
        if (!m_lookUps.take(may, due.key, due.work) && !m_reads.take(may, due.key, due.work))
            return false;
        const auto& [kind, client] = due.key;
        if (kind == Kind::lookUp) {
            ++m_looking[client];
            return true;
        }
        ++m_reading[client];
        ++m_readsRunning;
        m_searchesRunning += kind == Kind::search;
        return true;
    }

    // Whether work waits, which the thread given back may let run.
    bool ended(const Due& due)
    {
        const std::lock_guard lock(m_mutex);
        const auto& [kind, client] = due.key;
        auto& running = kind == Kind::lookUp ? m_looking : m_reading;
        const auto counted = running.find(client);
        if (--*counted == 0)
            running.erase(counted);
        if (kind != Kind::lookUp) {
            --m_readsRunning;
            m_searchesRunning -= kind == Kind::search;
        }
        return !m_lookUps.empty() || !m_reads.empty();
    }

    const int m_share;
    const int m_readThreads;
    const int m_searchThreads;
    const int m_lookUpShare;
    std::mutex m_mutex;
    Turns m_lookUps;
    Turns m_reads;
    // Reads and look-ups of each client running now; a client running none is forgotten.
    QHash<QString, int> m_reading;
    QHash<QString, int> m_looking;
    int m_readsRunning = 0;
    int m_searchesRunning = 0;
};

} // namespace quillmarsh
