// The read threads' queue: look-ups posted first pass every other work still
// waiting, whatever was posted before them.
#include "service/ReadQueue.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace quillmarsh;

namespace {

TEST(ReadQueueTest, WorkPostedFirstPassesAllThatWaitsButNotWhatRuns)
{
    boost::asio::thread_pool pool(1);
    ReadQueue queue;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    std::vector<std::string> order;
    const auto record = [&](std::string name) {
        return [&, name] {
            const std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };

    // The one thread is taken by a long search; more queue behind it.
    queue.post(pool, [&] {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        order.push_back("running search");
    }, false);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }
    queue.post(pool, record("search 1"), false);
    queue.post(pool, record("download"), false);
    queue.post(pool, record("sign-in look-up"), true);
    queue.post(pool, record("search 2"), false);
    queue.post(pool, record("token check"), true);
    {
        const std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    pool.join();

    EXPECT_EQ(order, (std::vector<std::string>{"running search", "sign-in look-up", "token check", "search 1",
                                                "download", "search 2"}));
}

} // namespace
