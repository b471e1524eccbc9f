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
// of it; and a client runs at most a share of the threads at once, so a
// burst of slow reads cannot take every thread before others arrive. Each
// post hands the pool one runner, each runner runs whichever work is due
// then, and each end of a client's work hands one more while that client has
// work waiting (work its share held back finds a runner once it may run).
class ReadQueue {
public:
    explicit ReadQueue(int threads) : m_share(shareOf(threads)) {}

    // The most threads of `threads` one client's work holds at once: a
    // quarter, so that a client arriving finds a thread free unless four
    // others each hold their whole share; at least one.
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
        if (due.first)
            return due.work();
        // Ends the client's turn however the work ends.
        struct Ended {
            ReadQueue& queue;
            Pool& pool;
            const QString& client;
            ~Ended()
            {
                if (queue.ended(client))
                    queue.handRunner(pool);
            }
        } ended{*this, pool, due.client};
        due.work();
    }

    // The first work due, if any may run now; under the lock.
    bool takeDue(Due& due)
    {
        if (!m_first.empty()) {
            due.work = std::move(m_first.front());
            m_first.pop_front();
            due.first = true;
            return true;
        }
        // Only clients holding their whole share are passed over: at most
        // threads / share of them.
        const auto turn = std::find_if(m_turns.begin(), m_turns.end(),
                                       [this](const QString& client) { return m_running.value(client) < m_share; });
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
        return true;
    }

    // Whether the client has work waiting, that may run now.
    bool ended(const QString& client)
    {
        const std::lock_guard lock(m_mutex);
        const auto running = m_running.find(client);
        if (--*running == 0)
            m_running.erase(running);
        return m_waiting.contains(client);
    }

    const int m_share;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_first;
    // Clients with work waiting, in the order of their turns; each once.
    std::deque<QString> m_turns;
    QHash<QString, std::deque<std::function<void()>>> m_waiting;
    // Work of each client running now; a client running none is forgotten.
    QHash<QString, int> m_running;
};

} // namespace quillmarsh
