/*
 * Checks ProcessingInfo's shared state through its public calls. The preload status channel
 * replays its current value to each new subscriber. Cancelling downloads cancels and drops every
 * task but keeps per-URL progress. The Stable Diffusion pipeline cache refuses to store anything
 * until it is initialised, then keeps one pipeline per URL. Average progress is a mean over
 * distinct URLs. The two small subclasses only record what is done to them, so the tests can
 * observe those effects.
 */
#include "core/ProcessingInfo.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

class CountingTask : public DownloadTask {
public:
    // Counts cancel calls, so the test can check that each task is cancelled exactly once and not
    // again by a second cancelAllDownloads.
    void cancel() override { ++cancels; }
    int cancels = 0;
};

class NamedPipeline : public StableDiffusionPipeline {
public:
    explicit NamedPipeline(QString n) : name(std::move(n)) {}
    // Nothing to release here; name lets a test tell which of two pipelines cached under the same
    // URL was kept.
    void unloadResources() override {}
    QString name;
};

TEST(ProcessingInfoTest, NewSubscriberReceivesReadyAtOnce) {
    ProcessingInfo info;
    QList<StatusState::Case> seen;
    info.preloadState().subscribe([&](const StatusState& s) { seen << s.state; });
    EXPECT_EQ(seen, QList<StatusState::Case>{StatusState::Case::ready});
}

TEST(ProcessingInfoTest, CancelAllDownloadsCancelsEveryTaskKeepsProgressAndSendsReady) {
    ProcessingInfo info;
    auto a = std::make_shared<CountingTask>(), b = std::make_shared<CountingTask>();
    info.setDownloadTask(QStringLiteral("https://m/a.mlmodel"), a);
    info.setDownloadTask(QStringLiteral("https://m/b.zip"), b);
    info.setDownloadState(QStringLiteral("https://m/a.mlmodel"), 0.5);
    info.preloadState().send(StatusState::downloading(QStringLiteral("downloading"), 0.5));
    QList<StatusState> seen;
    // Subscribing after the downloading send makes the replayed downloading state the first entry,
    // so cancelAllDownloads must add exactly one ready after it.
    info.preloadState().subscribe([&](const StatusState& s) { seen << s; });

    info.cancelAllDownloads();

    EXPECT_EQ(a->cancels, 1);
    EXPECT_EQ(b->cancels, 1);
    EXPECT_TRUE(info.urlsDownloadTaskMap().isEmpty());
    // Progress was set only for the a.mlmodel URL, so exactly that one entry remains once the
    // tasks are gone.
    EXPECT_EQ(info.urlsDownloadState().size(), 1);
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].state, StatusState::Case::downloading);
    EXPECT_EQ(seen[1].state, StatusState::Case::ready);

    // With nothing running, ready is sent all the same.
    info.cancelAllDownloads();
    EXPECT_EQ(seen.size(), 3);
    EXPECT_EQ(a->cancels, 1);
}

TEST(ProcessingInfoTest, PipelineCacheMustBeInitialisedAndReplacesByUrl) {
    ProcessingInfo info;
    const QString url = QStringLiteral("https://m/sd.zip");
    try {
        info.cacheStableDiffusionPipeline(std::make_shared<NamedPipeline>(QStringLiteral("first")), url);
        ADD_FAILURE() << "stored without a cache";
    } catch (const EvaluationError& e) {
        EXPECT_EQ(e.errorCase(), EvaluationError::Case::unknownError);
        EXPECT_EQ(e.message(), QStringLiteral("Stable Diffusion caching is not initialized"));
    }
    EXPECT_FALSE(info.isStableDiffusionPipelineCacheInitialized());

    info.initializeStableDiffusionPipelineCache();
    info.cacheStableDiffusionPipeline(std::make_shared<NamedPipeline>(QStringLiteral("first")), url);
    info.cacheStableDiffusionPipeline(std::make_shared<NamedPipeline>(QStringLiteral("second")), url);
    ASSERT_EQ(info.stableDiffusionPipelineCache()->size(), 1);
    // The cast holds because only NamedPipeline objects are stored in this test.
    EXPECT_EQ(static_cast<NamedPipeline*>(info.stableDiffusionPipeline(url).get())->name, QStringLiteral("second"));
    EXPECT_EQ(info.stableDiffusionPipeline(QStringLiteral("https://m/other.zip")), nullptr);
}

TEST(ProcessingInfoTest, AverageDownloadProgressIsTheMeanPerUrl) {
    ProcessingInfo info;
    EXPECT_EQ(info.averageDownloadProgress(), 0.0);
    info.setDownloadState(QStringLiteral("a"), 0.5);
    info.setDownloadState(QStringLiteral("b"), 1.0);
    // (0.5 + 1.0) / 2 = 0.75; setting "a" again replaces its entry, so the mean becomes (1.0 +
    // 1.0) / 2 = 1.0 rather than (0.5 + 1.0 + 1.0) / 3.
    EXPECT_EQ(info.averageDownloadProgress(), 0.75);
    info.setDownloadState(QStringLiteral("a"), 1.0); // a URL counts once
    EXPECT_EQ(info.averageDownloadProgress(), 1.0);
}

} // namespace
