#pragma once

#include <boost/asio/post.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace quillmarsh {

// The work waiting for a pool's threads, in two lines: work posted `first`
// runs before any other still waiting, so a short look-up someone waits on
// (a sign-in's, a token's) never queues behind a burst of searches and
// downloads, only behind the work already running. Each post hands the pool
// one runner, and each runner runs whichever work is due then.
class ReadQueue {
public:
    template <typename Pool>
    void post(Pool& pool, std::function<void()> work, bool first)
    {
        {
            const std::lock_guard lock(m_mutex);
            (first ? m_first : m_rest).push_back(std::move(work));
        }
        boost::asio::post(pool, [this] { runNext(); });
    }

private:
    void runNext()
    {
        std::function<void()> work;
        {
            const std::lock_guard lock(m_mutex);
            auto& line = m_first.empty() ? m_rest : m_first;
            if (line.empty())
                return;
            work = std::move(line.front());
            line.pop_front();
        }
        work();
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_first;
    std::deque<std::function<void()>> m_rest;
};

} // namespace quillmarsh
