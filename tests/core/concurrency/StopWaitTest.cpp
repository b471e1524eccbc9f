#include "core/StopWait.h"

#include <gtest/gtest.h>
#include <thread>

using namespace quillmarsh;

TEST(StopWait, EndsWhenAnotherThreadMakesItReady) {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::thread maker([&] {
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(waitUnlessStopped(changed, lock, [&] { return ready; }, [] { return false; }));
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    maker.join();
}

TEST(StopWait, AStopIsAskedWithoutTheLockAndEndsTheWaitWithItHeld) {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_lock lock(mutex);
    int asked = 0;
    bool askedUnderLock = false;
    const auto stopOnSecondAsk = [&] {
        askedUnderLock |= lock.owns_lock();
        return ++asked == 2;
    };
    EXPECT_FALSE(waitUnlessStopped(changed, lock, [] { return false; }, stopOnSecondAsk));
    EXPECT_EQ(asked, 2) << "it waits on after a stop that answers false";
    EXPECT_FALSE(askedUnderLock);
    EXPECT_TRUE(lock.owns_lock());
}

TEST(StopWait, ReadyAtOnceAsksNoStopAndAnEmptyStopNeverStops) {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_lock lock(mutex);
    int asked = 0;
    EXPECT_TRUE(waitUnlessStopped(changed, lock, [] { return true; }, [&] { return ++asked > 0; }));
    EXPECT_EQ(asked, 0);
    int polls = 0;
    // Ready only after a few polls: an empty stop lets the wait go on.
    EXPECT_TRUE(waitUnlessStopped(changed, lock, [&] { return ++polls > 3; }, {}));
}
