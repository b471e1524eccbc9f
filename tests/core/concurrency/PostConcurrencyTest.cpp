#include "core/Continuation.h"
#include "core/Post.h"

#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

// Qt's glib dispatcher wakes a thread by writing to an eventfd that
// ThreadSanitizer cannot pair with its creation. Set before main() creates the application.
const bool qtDispatcher = qputenv("QT_NO_GLIB", "1");

// A receiver on its own thread with an event loop, as the script host is.
class ReceiverThread {
public:
    ReceiverThread() {
        receiver->moveToThread(&thread);
        // Posts wait for the thread's event dispatcher (see JavascriptEvaluator).
        const Continuation<Unit> running;
        QObject::connect(&thread, &QThread::started, &thread, [running] { running.resume({}); }, Qt::DirectConnection);
        thread.start();
        running.wait();
    }
    ~ReceiverThread() {
        // Quit by the posted work itself: a quit from here could end the loop
        // before the deletion has run.
        if (receiver)
            post(receiver, [this] {
                delete receiver;
                thread.quit();
            });
        else
            thread.quit();
        thread.wait();
    }

    QThread thread;
    QObject* receiver = new QObject;
};

// Round trips as the run worker makes them (post, then wait for the answer),
// bursts, and work that posts more to its own context: nothing is lost and
// the order holds.
TEST(PostOrder, EveryPostRunsOnceInPostingOrder) {
    ReceiverThread receiving;
    QObject* receiver = receiving.receiver;
    std::vector<int> seen; // touched on the receiving thread only
    int next = 0;
    for (int trip = 0; trip < 2000; ++trip) {
        Continuation<Unit> answered;
        const int burst = trip % 7 == 0 ? 3 : 1;
        for (int i = 0; i < burst; ++i)
            post(receiver, [&seen, value = next++] { seen.push_back(value); });
        if (trip % 100 == 0) {
            // Ten units, each posted by the one before; the last one answers.
            auto chain = std::make_shared<std::function<void(int)>>();
            *chain = [&seen, receiver, answered, first = next, weak = std::weak_ptr(chain)](int step) {
                seen.push_back(first + step);
                if (step == 9) {
                    answered.resume({});
                    return;
                }
                post(receiver, [self = weak.lock(), step] { (*self)(step + 1); });
            };
            post(receiver, [chain] { (*chain)(0); });
            next += 10;
        } else {
            post(receiver, [answered] { answered.resume({}); });
        }
        answered.wait();
    }
    Continuation<std::vector<int>> all;
    post(receiver, [&seen, all] { all.resume(seen); });
    const std::vector<int> got = all.wait();
    ASSERT_EQ(int(got.size()), next);
    for (int i = 0; i < next; ++i)
        ASSERT_EQ(got[i], i) << "at " << i;
}

TEST(PostOrder, WorkPostedBeforeItsContextIsDestroyedIsDropped) {
    ReceiverThread receiving;
    QObject* receiver = std::exchange(receiving.receiver, nullptr);
    auto* other = new QObject;
    other->moveToThread(&receiving.thread);
    Continuation<Unit> started;
    post(receiver, [started] { started.resume({}); });
    started.wait();
    std::atomic<bool> ranAfter{false};
    post(receiver, [receiver, &ranAfter] {
        post(receiver, [&ranAfter] { ranAfter = true; });
        delete receiver;
    });
    Continuation<Unit> later;
    post(other, [later] { later.resume({}); });
    later.wait();
    EXPECT_FALSE(ranAfter);
    // Waited for: the thread may otherwise quit before the deletion runs.
    Continuation<Unit> deleted;
    post(other, [other, deleted] {
        delete other;
        deleted.resume({});
    });
    deleted.wait();
}

TEST(ContinuationWait, ACancellationEndsAWait) {
    Continuation<int> never;
    CancellationToken token;
    std::atomic<bool> finished{false};
    std::optional<EvaluationError> error;
    std::thread waiter([&] {
        try {
            never.wait(&token);
        } catch (const EvaluationError& e) {
            error = e;
        }
        finished = true;
    });
    std::this_thread::sleep_for(20ms);
    token.cancel();
    QDeadlineTimer deadline(60s);
    while (!finished && !deadline.hasExpired())
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(finished) << "the wait went on after the cancel";
    waiter.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fullDescription(), R"(userCancel("user canceled"))");
}

TEST(ContinuationWait, AValueResumedWhileTheWaitStartsIsReturned) {
    for (int round = 0; round < 500; ++round) {
        Continuation<QString> answer;
        std::thread resumer([answer, round] { answer.resume(QString::number(round)); });
        EXPECT_EQ(answer.wait(), QString::number(round));
        resumer.join();
    }
}

// whenSlow runs once, on the waiting thread, only for a wait that outlasts
// its patience; the wait then goes on to the value or the cancel.
TEST(ContinuationWait, APatientWaitCallsWhenSlowOnceAndOnlyWhenItIsSlow) {
    Continuation<int> early;
    early.resume(1);
    bool earlySlow = false;
    EXPECT_EQ(early.wait(nullptr, 1ms, [&] { earlySlow = true; }), 1);
    EXPECT_FALSE(earlySlow);

    // Each answer comes only once the wait has said it is slow.
    std::atomic<int> slowCalls{0};
    const auto afterSlow = [&slowCalls](int calls, const std::function<void()>& answer) {
        return std::thread([&slowCalls, calls, answer] {
            QDeadlineTimer deadline(30s); // a wait that never says so fails, not hangs
            while (slowCalls < calls && !deadline.hasExpired())
                std::this_thread::sleep_for(1ms);
            answer();
        });
    };
    Continuation<int> late;
    const auto waiterId = std::this_thread::get_id();
    std::thread::id slowThread;
    std::thread resumer = afterSlow(1, [late] { late.resume(2); });
    EXPECT_EQ(late.wait(nullptr, 1ms,
                        [&] {
                            slowThread = std::this_thread::get_id();
                            ++slowCalls;
                        }),
              2);
    resumer.join();
    EXPECT_EQ(slowCalls, 1);
    EXPECT_EQ(slowThread, waiterId);

    Continuation<int> cancelled;
    CancellationToken token;
    std::thread canceller = afterSlow(2, [&token] { token.cancel(); });
    EXPECT_THROW(cancelled.wait(&token, 1ms, [&] { ++slowCalls; }), EvaluationError);
    canceller.join();
    EXPECT_EQ(slowCalls, 2);
}

} // namespace
