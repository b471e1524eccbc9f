#include "../VisionFixtures.h"

#include "vision/DiffusionPipeline.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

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
    // The first generation, at its first look at the stop (it holds the
    // pipeline then), keeps it until the second has ended; were the second
    // to wait for it, for a minute.
    std::thread first([&] {
        bool looked = false;
        const auto images = pipeline->generateImages(configuration, always, [&] {
            std::unique_lock lock(mutex);
            if (!looked) {
                looked = true;
                holding = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::minutes(1), [&] { return waiterEnded; });
            }
            return false;
        });
        std::lock_guard lock(mutex);
        firstImages = images.size();
        firstEnded = true;
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    // Stopped at its second look: it has looked once while waiting already.
    int asked = 0;
    const EvaluationError error =
        thrownError([&] { pipeline->generateImages(configuration, always, [&] { return ++asked >= 2; }); });
    bool firstEndedBefore = false;
    {
        std::lock_guard lock(mutex);
        firstEndedBefore = firstEnded;
        waiterEnded = true;
    }
    changed.notify_all();
    first.join();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(firstEndedBefore) << "the stop was heeded only once the pipeline was free";
    EXPECT_EQ(firstImages, 1);
    EXPECT_FALSE(pipeline->isBusy());
}

TEST(DiffusionPipeline, AStopEndsTheRunWhileItsNetworkRuns) {
    // The fixture's text encoder works for seconds. The run looks at the stop
    // before the graphs, before the text, before its padding and its tensor
    // (an empty prompt makes no words to look between), then once the
    // encoding is under way: it is stopped there.
    const auto pipeline = DiffusionPipeline::load(fixturePath("vision_diffusion_slow_text"), true, false);
    PipelineConfiguration configuration;
    configuration.stepCount = 1;
    configuration.disableSafety = true;
    const auto always = [](const PipelineProgress&) { return true; };
    int asked = 0;
    const StopRequest stopWhileEncoding = [&] { return ++asked > 4; };
    const auto error = thrownError([&] { pipeline->generateImages(configuration, always, stopWhileEncoding); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    EXPECT_TRUE(pipeline->isBusy()) << "the run waited for its encoding to end";
    // The next run waits for the encoding left running, then runs.
    EXPECT_EQ(pipeline->generateImages(configuration, always).size(), 1);

    // Stopped again, with the graphs let go as the run ends, then dropped as
    // a closed document drops it: the encoding left running holds what it
    // uses (the process waits for it before it ends).
    auto dropped = DiffusionPipeline::load(fixturePath("vision_diffusion_slow_text"), true, true);
    asked = 0;
    EXPECT_EQ(thrownError([&] { dropped->generateImages(configuration, always, stopWhileEncoding); }).errorCase(),
              EvaluationError::Case::userCancel);
    EXPECT_TRUE(dropped->isBusy());
    const std::weak_ptr<DiffusionPipeline> weak = dropped;
    dropped.reset();
    EXPECT_TRUE(weak.expired());
}
