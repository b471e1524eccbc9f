#include "../VisionFixtures.h"

#include "core/CallsInFlight.h"
#include "vision/DiffusionPipeline.h"
#include "vision/StableDiffusionGenerator.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// A call that stands in for one a stopped generation left: it runs until released.
class HeldCall {
public:
    explicit HeldCall(const QString& key) {
        EXPECT_TRUE(CallsInFlight::instance().start(
            key,
            [state = m_state] {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->released; });
            },
            [] {}));
    }
    void release() {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->released = true;
        }
        m_state->changed.notify_all();
    }
    ~HeldCall() { release(); }

private:
    // Shared with the call, which may look at it after this goes.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

TEST(DiffusionPipeline, AGenerationWaitingForThePipelineHeedsItsStop) {
    const auto pipeline = DiffusionPipeline::load(fixturePath("vision_diffusion"), true, false);
    PipelineConfiguration configuration;
    configuration.prompt = QStringLiteral("a cat");
    configuration.stepCount = 1;
    configuration.disableSafety = true;
    const auto always = [](const PipelineProgress&) { return true; };

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, waiterEnded = false, firstEnded = false;
    qsizetype firstImages = 0;
    // The first generation, as it publishes its step (it holds the pipeline
    // then), keeps it until the second has ended; were the second to wait
    // for it, for a minute.
    std::thread first([&] {
        const auto images = pipeline->generateImages(configuration, [&](const PipelineProgress&) {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::minutes(1), [&] { return waiterEnded; });
            return true;
        });
        std::lock_guard lock(mutex);
        firstImages = images.size();
        firstEnded = true;
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    // Cancelled as its wait for the pipeline begins.
    CancellationToken stop;
    QList<bool> told;
    const EvaluationError error = thrownError([&] {
        pipeline->generateImages(configuration, always, &stop, [&](bool waiting) {
            told << waiting;
            if (waiting)
                stop.cancel();
        });
    });
    bool firstEndedBefore = false;
    {
        std::lock_guard lock(mutex);
        firstEndedBefore = firstEnded;
        waiterEnded = true;
    }
    changed.notify_all();
    first.join();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    EXPECT_EQ(told, (QList<bool>{true, false}));
    EXPECT_FALSE(firstEndedBefore) << "the stop was heeded only once the pipeline was free";
    EXPECT_EQ(firstImages, 1);
    EXPECT_FALSE(pipeline->isBusy());
}

TEST(DiffusionPipeline, AStopEndsTheRunWhileItsNetworkRuns) {
    // The fixture's text encoder works for seconds. A call held on the
    // pipeline's files makes the encoding wait for its turn; the run is
    // stopped as the turn comes, so it looks at the stop once the encoding
    // is under way, and is stopped there.
    const auto pipeline = DiffusionPipeline::load(fixturePath("vision_diffusion_slow_text"), true, false);
    PipelineConfiguration configuration;
    configuration.stepCount = 1;
    configuration.disableSafety = true;
    const auto always = [](const PipelineProgress&) { return true; };
    const auto stoppedWhileEncoding = [&](DiffusionPipeline& stopped) {
        CallsInFlight::instance().joinAll(); // those earlier runs left
        HeldCall held(stopped.files());
        CancellationToken stop;
        return thrownError([&] {
            stopped.generateImages(configuration, always, &stop, [&](bool waiting) {
                if (waiting)
                    held.release();
                else
                    stop.cancel();
            });
        });
    };
    EXPECT_EQ(stoppedWhileEncoding(*pipeline).errorCase(), EvaluationError::Case::userCancel);
    EXPECT_TRUE(pipeline->isBusy()) << "the run waited for its encoding to end";
    // The next run waits for the encoding left running, then runs.
    EXPECT_EQ(pipeline->generateImages(configuration, always).size(), 1);

    // Stopped again, with the graphs let go as the run ends, then dropped as
    // a closed document drops it: the encoding left running holds what it
    // uses (the process waits for it before it ends).
    auto dropped = DiffusionPipeline::load(fixturePath("vision_diffusion_slow_text"), true, true);
    EXPECT_EQ(stoppedWhileEncoding(*dropped).errorCase(), EvaluationError::Case::userCancel);
    EXPECT_TRUE(dropped->isBusy());
    const std::weak_ptr<DiffusionPipeline> weak = dropped;
    dropped.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(DiffusionPipeline, AGenerationWaitsForACallOnItsFilesOrPastTheBoundAndSaysSo) {
    const QString folder = fixturePath("vision_diffusion");
    const QString url = QStringLiteral("https://example.invalid/pipeline.zip");
    const QString waitingMessage = QStringLiteral("waiting for an earlier generation to finish");
    // The same files through another path, as a pipeline loaded again finds them.
    const QString sameFiles = folder + QStringLiteral("/../vision_diffusion");
    const QString files = DiffusionPipeline::load(folder, true, false)->files();
    QStringList elsewhere;
    for (int i = 0; i < CallsInFlight::bound; ++i)
        elsewhere << QStringLiteral("elsewhere %1").arg(i);
    const struct {
        const char* name;
        QStringList held;
    } cases[] = {{"a call on the same files", {files}}, {"the bound of calls in all, elsewhere", elsewhere}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallsInFlight::instance().joinAll(); // those earlier tests left
        std::vector<std::unique_ptr<HeldCall>> held;
        for (const QString& key : c.held)
            held.push_back(std::make_unique<HeldCall>(key));
        ProcessingInfo info;
        info.initializeStableDiffusionPipelineCache();
        info.cacheStableDiffusionPipeline(DiffusionPipeline::load(sameFiles, true, false), url);
        std::mutex mutex;
        std::condition_variable changed;
        QList<StatusState> statuses;
        const int subscription = info.preloadState().subscribe([&](const StatusState& s) {
            std::lock_guard lock(mutex);
            statuses << s;
            changed.notify_all();
        });
        const auto saidWaiting = [&] {
            return std::any_of(statuses.begin(), statuses.end(),
                               [&](const StatusState& s) { return s.message == waitingMessage; });
        };
        ValueList pictures;
        std::thread generation([&] {
            pictures = StableDiffusionGenerator::generateStableDiffusionImages(
                info, url, 7, 7.5, 1, true, 1, 0.5, {Value(QStringLiteral("a cat")), Value(QString())}, nullptr);
        });
        bool waited = false;
        {
            std::unique_lock lock(mutex);
            waited = changed.wait_for(lock, std::chrono::minutes(2), saidWaiting);
        }
        EXPECT_TRUE(waited) << "the generation did not say it waits";
        EXPECT_EQ(CallsInFlight::instance().running(), int(c.held.size())) << "it started a call meanwhile";
        held.front()->release();
        generation.join();
        info.preloadState().unsubscribe(subscription);
        EXPECT_EQ(pictures.size(), 1);
        // The status it interrupted comes back, and the run ends ready.
        const qsizetype at = std::find_if(statuses.begin(), statuses.end(),
                                          [&](const StatusState& s) { return s.message == waitingMessage; }) -
                             statuses.begin();
        ASSERT_LT(at + 1, statuses.size());
        EXPECT_EQ(statuses[at].state, StatusState::Case::processing);
        EXPECT_EQ(statuses[at + 1].message, QStringLiteral("processing model"));
        EXPECT_EQ(statuses.last().state, StatusState::Case::ready);
    }
}

TEST(DiffusionPipeline, AGenerationWaitingForItsTurnHeedsItsStopAndStartsNoCall) {
    CallsInFlight::instance().joinAll(); // those earlier tests left
    const auto pipeline = DiffusionPipeline::load(fixturePath("vision_diffusion"), true, false);
    HeldCall held(pipeline->files());
    PipelineConfiguration configuration;
    configuration.prompt = QStringLiteral("a cat");
    configuration.stepCount = 1;
    configuration.disableSafety = true;
    // Cancelled as the wait for its turn begins.
    CancellationToken stop;
    bool waiting = false;
    const auto error = thrownError([&] {
        pipeline->generateImages(configuration, [](const PipelineProgress&) { return true; }, &stop, [&](bool waits) {
            waiting = waits;
            if (waits)
                stop.cancel();
        });
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    EXPECT_FALSE(waiting) << "the end of the wait was not told";
    EXPECT_EQ(CallsInFlight::instance().running(), 1) << "a call started after the stop";
    EXPECT_FALSE(pipeline->isBusy());
}
