/*
 * Tests a condition-variable wait that ends when its predicate holds or when an optional
 * CancellationToken is cancelled, returning true for readiness and false for a stop, with the lock
 * held in both cases. It also tests inPieces, which splits a count into consecutive half-open
 * ranges and throws a userCancel EvaluationError when the token is cancelled between two of them.
 */
#include "core/StopWait.h"

#include <gtest/gtest.h>
#include <thread>
#include <utility>
#include <vector>

using namespace quillmarsh;

TEST(StopWait, EndsWhenAnotherThreadMakesItReady) {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    const CancellationToken stop;
    std::thread maker([&] {
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(waitUnlessStopped(changed, lock, [&] { return ready; }, &stop));
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    maker.join();
}

// The cancel may land before the wait starts or while it sleeps. The predicate never holds, so in
// both cases only the stop can end the wait.
TEST(StopWait, ACancelEndsTheWaitWithTheLockHeld) {
    std::mutex mutex;
    std::condition_variable changed;
    CancellationToken stop;
    std::thread canceller([&] { stop.cancel(); });
    std::unique_lock lock(mutex);
    EXPECT_FALSE(waitUnlessStopped(changed, lock, [] { return false; }, &stop));
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    canceller.join();
}

TEST(StopWait, ReadinessComesBeforeTheStopAndATokenNotCancelledLetsTheWaitGoOn) {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_lock lock(mutex);
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_TRUE(waitUnlessStopped(changed, lock, [] { return true; }, &cancelled));
    // Ready on the third look at it, after a look at the stop.
    const CancellationToken live;
    // Nothing notifies changed here, so each pass ends only because the wait re-checks the
    // predicate by itself. A null token and an uncancelled one both let the wait go on.
    for (const CancellationToken* stop : {static_cast<const CancellationToken*>(nullptr), &live}) {
        int polls = 0;
        EXPECT_TRUE(waitUnlessStopped(changed, lock, [&] { return ++polls > 2; }, stop));
    }
}

TEST(StopWait, PiecesCoverTheRangeAndAStopEndsThemBetweenTwo) {
    const struct {
        size_t count, piece;
        std::vector<std::pair<size_t, size_t>> pieces;
    } cases[] = {{10, 4, {{0, 4}, {4, 8}, {8, 10}}}, {8, 4, {{0, 4}, {4, 8}}}, {0, 4, {}}, {3, 8, {{0, 3}}}};
    for (const auto& c : cases) {
        std::vector<std::pair<size_t, size_t>> done;
        inPieces(c.count, c.piece, nullptr, [&](size_t from, size_t to) { done.emplace_back(from, to); });
        EXPECT_EQ(done, c.pieces) << c.count << " by " << c.piece;
    }
    // Cancelled while the second piece runs: the third never starts.
    CancellationToken stop;
    int pieces = 0;
    try {
        // Without a stop, ten by two would call the body five times. The throw ends inPieces
        // before the body's third call, so ADD_FAILURE is never reached.
        inPieces(10, 2, &stop, [&](size_t, size_t) {
            if (++pieces == 2)
                stop.cancel();
        });
        ADD_FAILURE() << "the stop was not heeded";
    } catch (const EvaluationError& error) {
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
        EXPECT_EQ(error.message(), QStringLiteral("user canceled"));
    }
    EXPECT_EQ(pieces, 2);
}
