/*
 * Tests JobBatch: every added job runs, on pool threads and on the thread that calls run(); the
 * first exception a job throws comes out of run() and stops the jobs not yet begun; and a batch
 * run from inside a pool thread still finishes when no pool thread is free. One more test calls
 * OnnxModelRunner::applyInStrips from four threads at once and counts the strips its detector
 * sees.
 */
#include "core/EvaluationError.h"
#include "vision/OnnxModelRunner.h"
#include "vision/JobBatch.h"

#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

using namespace quillmarsh;

TEST(JobBatch, RunsEveryJobAcrossThreadsAndCallerAlike) {
    JobBatch batch;
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable joined;
    std::set<std::thread::id> threads;
    // A second thread is expected only when the global pool may run more than one thread;
    // otherwise the first job does not wait and the thread-count check is skipped.
    const bool several = QThreadPool::globalInstance()->maxThreadCount() > 1;
    for (int i = 0; i < 200; ++i)
        batch.add([&, i] {
            std::unique_lock lock(mutex);
            threads.insert(std::this_thread::get_id());
            // Each newly recorded thread wakes the first job's wait so it can recheck whether a
            // second thread has appeared.
            joined.notify_all();
            // The first job holds its thread until another thread has taken a
            // job, however long the machine takes to start one.
            if (i == 0 && several)
                joined.wait_for(lock, std::chrono::seconds(60), [&] { return threads.size() > 1; });
            ++done;
        });
    batch.run();
    EXPECT_EQ(done, 200);
    if (several) {
        EXPECT_GT(threads.size(), 1u);
    }
}

TEST(JobBatch, TheFirstFailureStopsTheJobsNotYetStarted) {
    JobBatch batch(nullptr, 2);
    std::atomic<int> started{0};
    for (int i = 0; i < 1000; ++i)
        batch.add([&, i] {
            ++started;
            // Job 3 throws while the other jobs sleep 100 microseconds each, so most of the 1000
            // jobs are still unstarted when the failure arrives, and started stays below 1000.
            if (i == 3)
                throw EvaluationError::unknownError(QStringLiteral("job 3"));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
    try {
        batch.run();
        FAIL() << "no failure";
    } catch (const EvaluationError& error) {
        EXPECT_EQ(error.message(), "job 3");
    }
    EXPECT_LT(started, 1000);
    EXPECT_TRUE(batch.isStopped());
}

TEST(JobBatch, ACallerThatIsItselfAPoolThreadCannotStarve) {
    // Every pool thread runs a batch of its own: the callers must finish their jobs themselves.
    QThreadPool pool;
    // Both outer tasks hold the pool's two threads, so no thread is left for the inner jobs; each
    // run() must do its own 20 jobs, giving 2 × 20 = 40.
    pool.setMaxThreadCount(2);
    std::atomic<int> done{0};
    for (int outer = 0; outer < 2; ++outer)
        pool.start([&pool, &done] {
            JobBatch batch(&pool);
            for (int i = 0; i < 20; ++i)
                batch.add([&done] { ++done; });
            batch.run();
        });
    pool.waitForDone();
    EXPECT_EQ(done, 40);
}

TEST(ApplyInStrips, StripsOfManyPicturesRunInParallelWithoutRaces) {
    std::atomic<int> strips{0};
    const auto detect = [&strips](const QImage&) {
        ++strips;
        auto observation = std::make_shared<RecognizedObjectObservation>();
        observation->boundingBox = QRectF(0, 0, 1, 1);
        return QList<ObservationPtr>{observation};
    };
    std::vector<std::thread> callers;
    std::atomic<int> found{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            QImage picture(100, 400, QImage::Format_RGB32);
            picture.fill(Qt::white);
            // Each strip's detector returns one box, and the test expects one result per strip, so
            // no observation is merged away.
            found += int(OnnxModelRunner::applyInStrips(picture, detect).size());
        });
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(strips, 4 * 8); // offsets 0 ... 350 by 50 hold pixels
    EXPECT_EQ(found, 4 * 8);
}
