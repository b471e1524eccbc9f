#pragma once

#include <boost/asio/post.hpp>

#include <QHash>
#include <QString>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>

namespace quillmarsh {

// The work waiting for a pool's threads. Work posted `first` runs before any
// other still waiting, so a short look-up someone waits on (a sign-in's, a
// token's) never queues behind a burst of searches and downloads, only
// behind the work already running. The rest waits per client and clients
// take turns, so one client's burst never queues another's read behind all
// of it. A client may always run up to its share of the threads; past it,
// only while a share of them stays free for others. So a client alone has
// most of the threads, yet a burst of slow reads (each waiting on a lock)
// cannot take every thread before others arrive. Each post hands the pool
// one runner, each runner runs whichever work is due then, and each end of
// work hands one more while work waits (work held back finds a runner once
// it may run).
class ReadQueue {
public:
    explicit ReadQueue(int threads) : m_threads(std::max(1, threads)), m_share(shareOf(threads)) {}

    // The threads of `threads` a client may always take, and that stay free
    // for others while one runs past it: a quarter, at least one.
    static int shareOf(int threads) { return std::max(1, threads / 4); }

    template <typename Pool>
    void post(Pool& pool, std::function<void()> work, bool first, const QString& client = {})
    {
        {
            const std::lock_guard lock(m_mutex);
            if (first) {
                m_first.push_back(std::move(work));
            } else {
                auto& waiting = m_waiting[client];
                if (waiting.empty())
                    m_turns.push_back(client);
                waiting.push_back(std::move(work));
            }
        }
        handRunner(pool);
    }

private:
    struct Due {
        std::function<void()> work;
        bool first = false;
        QString client;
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

    // Whether `client` may start one more read now; under the lock.
    bool mayStart(const QString& client) const
    {
        return m_running.value(client) < m_share || m_threads - m_busy - 1 >= m_share;
    }

    // The first work due, if any may run now; under the lock.
    bool takeDue(Due& due)
    {
        if (!m_first.empty()) {
            due.work = std::move(m_first.front());
            m_first.pop_front();
            due.first = true;
            ++m_busy;
            return true;
        }
        const auto turn =
            std::find_if(m_turns.begin(), m_turns.end(), [this](const QString& client) { return mayStart(client); });
        if (turn == m_turns.end())
            return false;
        due.client = *turn;
        m_turns.erase(turn);
        const auto waiting = m_waiting.find(due.client);
        due.work = std::move(waiting->front());
        waiting->pop_front();
        if (waiting->empty())
            m_waiting.erase(waiting);
        else
            m_turns.push_back(due.client);
        ++m_running[due.client];
        ++m_busy;
        return true;
    }

    // Whether work waits, which the thread given back may let run.
    bool ended(const Due& due)
    {
        const std::lock_guard lock(m_mutex);
        --m_busy;
        if (!due.first) {
            const auto running = m_running.find(due.client);
            if (--*running == 0)
                m_running.erase(running);
        }
        return !m_turns.empty();
    }

    const int m_threads;
    const int m_share;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_first;
    // Clients with work waiting, in the order of their turns; each once.
    std::deque<QString> m_turns;
    QHash<QString, std::deque<std::function<void()>>> m_waiting;
    // Work of each client running now; a client running none is forgotten.
    QHash<QString, int> m_running;
    // Work running now, first work included.
    int m_busy = 0;
};

} // namespace quillmarsh
