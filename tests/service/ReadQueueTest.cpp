// The read threads' queue: look-ups posted first pass every other work still
// waiting, whatever was posted before them, but not the work already running.
#include "service/ReadQueue.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillmarsh;

namespace {

TEST(ReadQueueTest, WorkPostedFirstPassesAllThatWaitsButNotWhatRuns)
{
    // One thread (this one) serves the queue's runners in the order they were handed over.
    boost::asio::io_context pool;
    ReadQueue queue;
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

} // namespace
