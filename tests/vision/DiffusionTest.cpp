/*
 * Tests the Stable Diffusion path against small fixture pipelines: ClipTokenizer,
 * DpmSolverScheduler, DiffusionPipeline loading, memory estimates and runs, and
 * StableDiffusionGenerator's input checks, configuration, progress and failure reporting.
 * Generation loads a fixture folder into a ProcessingInfo's pipeline cache under one fixed key and
 * records every status that the info's preload state publishes, so a test can see which stages ran
 * and how a run ended. failureAndGrowth pairs the EvaluationError a call throws with how far it
 * raised the process's peak memory. The memory tests use it to show that a refused run allocated
 * nothing large.
 */
#include "VisionFixtures.h"

#include "vision/ClipTokenizer.h"
#include "vision/DiffusionPipeline.h"
#include "vision/DpmSolverScheduler.h"
#include "vision/StableDiffusionGenerator.h"
#include "support/NamedPipe.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <future>
#include <sys/resource.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// The key the pipeline is cached under in Generation's constructor and passed again by run(), so
// the generator finds that cached pipeline.
const QString modelUrl = QStringLiteral("https://example.invalid/pipeline.zip");

struct Generation {
    ProcessingInfo info;
    QList<StatusState> statuses;
    int subscription = 0;

    // The second argument of load is the same disableSafety flag. Clearing the list after
    // subscribing drops whatever the subscription delivered up to then, so the list holds only
    // statuses published by later runs.
    explicit Generation(bool disableSafety = true, const QString& folder = fixturePath("vision_diffusion")) {
        info.initializeStableDiffusionPipelineCache();
        info.cacheStableDiffusionPipeline(DiffusionPipeline::load(folder, disableSafety, false), modelUrl);
        subscription = info.preloadState().subscribe([this](const StatusState& s) { statuses << s; });
        statuses.clear();
    }

    // Guidance 7.5 and strength 0.5 are fixed here. The strength matters only when a starting
    // picture is among the inputs.
    ValueList run(const ValueList& inputs, qint64 steps = 4, qint64 images = 1, qint64 seed = 7,
                  bool disableSafety = true, const CancellationToken* cancellation = nullptr) {
        return StableDiffusionGenerator::generateStableDiffusionImages(info, modelUrl, seed, 7.5, steps, disableSafety,
                                                                       images, 0.5, inputs, cancellation);
    }
};

// The error a call ends with and how far it raised the process's peak
// resident memory, in KiB.
std::pair<EvaluationError, long> failureAndGrowth(const std::function<void()>& call) {
    // ru_maxrss is the peak resident size, in KiB on Linux, and a peak never falls. The difference
    // is therefore how far the call pushed the peak past every earlier one, and a call that stays
    // under an earlier peak shows 0.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const EvaluationError error = thrownError(call);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    return {error, after.ru_maxrss - before.ru_maxrss};
}

// The fraction of each recorded status that carries the given message, in the order they were
// published. For a 4-step run of "generating" this is 0.25, 0.5, 0.75, 1.0.
QList<double> fractions(const QList<StatusState>& statuses, const QString& message) {
    QList<double> list;
    for (const auto& s : statuses)
        if (s.message == message)
            list << s.fraction;
    return list;
}

} // namespace

TEST(ClipTokenizer, MergesBytePairsAndPadsWithTheEndToken) {
    const auto tokenizer = ClipTokenizer::load(fixturePath("vision_diffusion/vocab.json"),
                                               fixturePath("vision_diffusion/merges.txt"));
    // Judged by the expected tokens, the text is lowercased, split on runs of whitespace, and each
    // word ends in "</w>".
    EXPECT_EQ(tokenizer.tokens("  A   Cat dog"), (QStringList{"a</w>", "cat</w>", "dog</w>"}));
    // Judged by the expected ids, 1 opens every list and 2 both closes it and pads it to the
    // requested length: "a cat" gives 1, 3, 8, then 2 three times to reach 6.
    EXPECT_EQ(tokenizer.tokenize("a cat", 6), (QList<int>{1, 3, 8, 2, 2, 2}));
    // Cut to 4 ids, the text keeps its start id and still ends with 2, dropping the words that do
    // not fit.
    EXPECT_EQ(tokenizer.tokenize("a cat dog a cat", 4), (QList<int>{1, 3, 8, 2})); // truncated, still ended
}

TEST(ClipTokenizer, AStopIsHeededWhileTheIdsArePadded) {
    // 2 x 10^8 ids, 800 MB of padding, with the stop cancelled: an empty text
    // makes no words to look between, so the padding's own look ends it.
    const auto tokenizer = ClipTokenizer::load(fixturePath("vision_diffusion/vocab.json"),
                                               fixturePath("vision_diffusion/merges.txt"));
    CancellationToken stop;
    stop.cancel();
    // At 4 bytes per id, 2 x 10^8 ids would be 800 MB. A growth below 200 MiB shows that the
    // cancelled stop ended the padding early.
    const auto [error, grownKiB] = failureAndGrowth([&] { tokenizer.tokenize("", 200'000'000, &stop); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    EXPECT_LT(grownKiB, 200L * 1024) << "the padding went on past the stop";
    const CancellationToken live;
    // A token that was never cancelled changes nothing: 5 ids give the start id and four end ids.
    EXPECT_EQ(tokenizer.tokenize("", 5, &live), (QList<int>{1, 2, 2, 2, 2}));
}

TEST(DpmSolverScheduler, SpacesStepsOverTheTrainingRangeAndDenoises) {
    // 25 steps spread over the training range, starting at 999 and ending at 40. Only the count
    // and the two ends are checked.
    DpmSolverScheduler scheduler(25);
    const QList<int> steps = scheduler.timeSteps();
    ASSERT_EQ(steps.size(), 25);
    EXPECT_EQ(steps.first(), 999);
    EXPECT_EQ(steps.last(), 40);
    // A model that always predicts the noise exactly brings the noised sample back.
    const std::vector<float> clean{0.5f, -0.25f}, noise{1.0f, -2.0f};
    std::vector<float> sample = scheduler.addNoise(clean, noise, steps.first());
    for (int i = 0; i < steps.size(); ++i) {
        // The test takes addNoise(x, n, t) to be a*x + s*n with a^2 + s^2 = 1. Noising 0 with
        // noise 1 then returns s, so a = sqrt(1 - s^2) at that step.
        const double a = std::sqrt(1.0 - [&] {
            DpmSolverScheduler probe(25);
            const auto noisy = probe.addNoise({0.0f}, {1.0f}, steps[i]);
            return double(noisy[0]) * noisy[0];
        }());
        std::vector<float> predicted(sample.size());
        // The noise that exactly explains the current sample given the clean values: (sample - a *
        // clean) / s.
        for (size_t k = 0; k < sample.size(); ++k)
            predicted[k] = float((sample[k] - a * clean[k]) / std::sqrt(1.0 - a * a));
        sample = scheduler.step(predicted, i, sample);
    }
    // The last step ends at training step 0, which still holds a trace of the noise.
    const auto last = scheduler.addNoise(clean, noise, 0);
    EXPECT_NEAR(sample[0], last[0], 1e-4);
    EXPECT_NEAR(sample[1], last[1], 1e-4);
    EXPECT_NEAR(sample[0], 0.5, 0.05);
}

TEST(StableDiffusion, GeneratesTheRequestedPicturesAndPublishesProgress) {
    Generation generation;
    // The first text is the prompt and the second the negative prompt, as makeConfiguration below
    // shows. Two pictures are asked for over 4 steps.
    const ValueList pictures = generation.run({"a cat", ""}, 4, 2);
    ASSERT_EQ(pictures.size(), 2);
    EXPECT_EQ(pictures[0].image().size(), QSize(64, 64));
    EXPECT_NE(pictures[0].image(), pictures[1].image()); // each its own noise
    EXPECT_EQ(generation.statuses.first().message, "processing model");
    // Two pictures but four fractions: progress is published once per step as k/4, not once per
    // picture.
    EXPECT_EQ(fractions(generation.statuses, "generating"), (QList<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(generation.statuses.last().state, StatusState::Case::ready);

    // The same seed gives the same picture; another seed another one.
    EXPECT_EQ(generation.run({"a cat", ""}, 4, 1)[0].image(), pictures[0].image());
    EXPECT_NE(generation.run({"a cat", ""}, 4, 1, 8)[0].image(), pictures[0].image());
}

TEST(StableDiffusion, AStartingPictureRunsOnlyTheStrengthsShareOfSteps) {
    Generation generation;
    // The third input is the starting picture. With run's fixed strength of 0.5, only 5 of the 10
    // steps run.
    const ValueList pictures = generation.run({"a cat", "dog", filledPicture(100, 60, Qt::red)}, 10);
    ASSERT_EQ(pictures.size(), 1);
    EXPECT_EQ(fractions(generation.statuses, "generating").size(), 5); // strength 0.5 of 10
}

TEST(StableDiffusion, ConfigurationFollowsTheBlockSettings) {
    const auto text = PipelineConfiguration();
    // 4294967295 is the largest 32-bit unsigned value. The check below shows it is kept exactly.
    const auto configuration =
        StableDiffusionGenerator::makeConfiguration({"prompt", "negative"}, 4294967295LL, 3.5, 12, true, 3, 0.25);
    EXPECT_EQ(configuration.prompt, "prompt");
    EXPECT_EQ(configuration.negativePrompt, "negative");
    EXPECT_EQ(configuration.seed, 4294967295u);
    EXPECT_FLOAT_EQ(configuration.guidanceScale, 3.5f);
    EXPECT_EQ(configuration.stepCount, 12);
    EXPECT_EQ(configuration.imageCount, 3);
    EXPECT_TRUE(configuration.disableSafety);
    EXPECT_FALSE(configuration.startingImage);
    EXPECT_EQ(configuration.strength, text.strength); // no picture: strength untouched

    const auto withPicture = StableDiffusionGenerator::makeConfiguration(
        {"p", "n", filledPicture(1024, 768, Qt::black)}, 1, 7.5, 25, false, 1, 0.6);
    ASSERT_TRUE(withPicture.startingImage);
    const QImage start = *withPicture.startingImage;
    // 1024 x 768 is scaled to 512 x 384 and centred, leaving white bands of (512 - 384) / 2 = 64
    // rows above and below. Rows 30 and 481 fall in the bands and row 70 falls in the picture,
    // which ends at row 448.
    EXPECT_EQ(start.size(), QSize(512, 512));
    EXPECT_EQ(start.pixelColor(256, 30), QColor(Qt::white)); // band of 64 above
    EXPECT_EQ(start.pixelColor(256, 70), QColor(Qt::black));
    EXPECT_EQ(start.pixelColor(256, 481), QColor(Qt::white));
    EXPECT_FLOAT_EQ(withPicture.strength, 0.6f);

    QImage retina = filledPicture(1024, 1024, Qt::green);
    // With a device pixel ratio of 2 the picture is 512 x 512 in points. It is handed on at its
    // 1024 x 1024 pixels, unscaled.
    retina.setDevicePixelRatio(2.0); // 512 x 512 points: passed on as it is
    const auto own = StableDiffusionGenerator::makeConfiguration({"p", "n", retina}, 1, 7.5, 25, false, 1, 0.6);
    EXPECT_EQ(own.startingImage->size(), QSize(1024, 1024));

    // A picture taller than the target is filled to the width and cut at both ends rather than
    // banded, so its top row stays black.
    const auto tall = StableDiffusionGenerator::fitted(filledPicture(768, 1024, Qt::black), QSize(512, 512));
    EXPECT_EQ(tall->pixelColor(256, 0), QColor(Qt::black)); // cut at the top and the bottom
}

TEST(StableDiffusion, ProgressHandlerFractions) {
    ProcessingInfo info;
    // The fraction is (step + 1) / steps: step 0 of 25 gives 1/25 = 0.04, and the handler answers
    // true to go on. A step count of 0 gives 0 instead of a division by zero, and a cancelled
    // token makes the handler answer false.
    EXPECT_TRUE(StableDiffusionGenerator::stableDiffusionProgressHandler({0, 25}, info, nullptr));
    EXPECT_DOUBLE_EQ(info.preloadState().value().fraction, 0.04);
    StableDiffusionGenerator::stableDiffusionProgressHandler({0, 0}, info, nullptr);
    EXPECT_DOUBLE_EQ(info.preloadState().value().fraction, 0.0);
    CancellationToken stopped;
    stopped.cancel();
    EXPECT_FALSE(StableDiffusionGenerator::stableDiffusionProgressHandler({3, 25}, info, &stopped));
}

TEST(StableDiffusion, RefusesBadInputsAndSettingsBeforePublishingAnything) {
    Generation generation;
    struct Case {
        ValueList inputs;
        qint64 steps, images, seed;
        EvaluationError::Case error;
        const char* message;
    };
    const QString inputs = "The input of Stable Diffusion should two texts or two texts and one image";
    // The seed must fit an unsigned 32-bit value, so -1 and 2^32 are refused. Zero steps or zero
    // pictures are refused as well, and inputs other than two texts, with an optional third
    // picture, are a mismatch.
    const QList<Case> cases{
        {{"a"}, 4, 1, 1, EvaluationError::Case::mismatchInput, "should two texts"},
        {{"a", "b", "c", "d"}, 4, 1, 1, EvaluationError::Case::mismatchInput, "should two texts"},
        {{1, "b"}, 4, 1, 1, EvaluationError::Case::mismatchInput, "should two texts"},
        {{"a", "b"}, 4, 1, -1, EvaluationError::Case::invalidExpression, "seed"},
        {{"a", "b"}, 4, 1, 4294967296LL, EvaluationError::Case::invalidExpression, "seed"},
        {{"a", "b"}, 0, 1, 1, EvaluationError::Case::invalidExpression, "numInferenceSteps"},
        {{"a", "b"}, 4, 0, 1, EvaluationError::Case::invalidExpression, "numberOfImages"},
    };
    for (const auto& c : cases) {
        const auto error = thrownError([&] { generation.run(c.inputs, c.steps, c.images, c.seed); });
        EXPECT_EQ(error.errorCase(), c.error) << c.message;
        EXPECT_TRUE(error.message().contains(c.message)) << error.message().toStdString();
    }
    // No status was recorded for any refused case: the checks come before anything is published.
    EXPECT_TRUE(generation.statuses.isEmpty());

    ProcessingInfo empty;
    // A ProcessingInfo whose pipeline cache was never initialised is refused with its own message.
    EXPECT_EQ(thrownError([&] { StableDiffusionGenerator::generateStableDiffusionImages(
                                    empty, modelUrl, 1, 7.5, 4, false, 1, 0.6, {"a", "b"}, nullptr); })
                  .message(),
              "Stable Diffusion caching is not initialized");
    // After initialising, the cache holds nothing under modelUrl, and the lookup fails with the
    // second message.
    empty.initializeStableDiffusionPipelineCache();
    EXPECT_EQ(thrownError([&] { StableDiffusionGenerator::generateStableDiffusionImages(
                                    empty, modelUrl, 1, 7.5, 4, false, 1, 0.6, {"a", "b"}, nullptr); })
                  .message(),
              "Stable Diffusion pipeline is not preloaed because of unknown exception");
}

TEST(StableDiffusion, AStoppedOrFailedGenerationPublishesFailed) {
    Generation generation;
    CancellationToken stop;
    stop.cancel();
    // The token is cancelled before the run starts, so the run ends as a user cancel.
    const auto cancelled = thrownError([&] { generation.run({"a", "b"}, 4, 1, 1, true, &stop); });
    EXPECT_EQ(cancelled.errorCase(), EvaluationError::Case::userCancel);
    // Heeded before the texts are encoded: no step runs.
    EXPECT_TRUE(fractions(generation.statuses, "generating").isEmpty());
    EXPECT_EQ(generation.statuses.last().state, StatusState::Case::failed);

    const auto third = thrownError([&] { generation.run({"a", "b", 3}); });
    EXPECT_EQ(third.errorCase(), EvaluationError::Case::mismatchInput);
    EXPECT_EQ(generation.statuses.last().state, StatusState::Case::failed);
}

TEST(StableDiffusion, ARefusedPictureFailsTheStep) {
    // The small pipeline's checker scores every picture above 0.5; the other's is NaN.
    for (const char* folder : {"vision_diffusion", "vision_diffusion_nan_checker"}) {
        // Loaded with the checker kept: false is passed as disableSafety.
        Generation generation(false, fixturePath(folder));
        const auto refused = thrownError([&] { generation.run({"a cat", ""}, 2, 1, 7, false); });
        EXPECT_EQ(refused.message(), "image generated is none") << folder;
        // With the block's flag set, the checker is skipped and the same run returns its one
        // picture.
        EXPECT_EQ(generation.run({"a cat", ""}, 2, 1, 7, true).size(), 1) << folder; // the block's flag turns it off
    }
}

TEST(StableDiffusion, AStopIsHeededBeforeEachStage) {
    // Cancelled before the run, or as a step is published (the next look is
    // before the next step's denoiser calls, or after the last step before
    // the decoder and the checker): the run ends as a cancel, with no step
    // published after it.
    const auto pipeline = DiffusionPipeline::load(fixturePath("vision_diffusion_scalar_checker"), false, false);
    PipelineConfiguration configuration;
    configuration.prompt = QStringLiteral("a cat");
    configuration.stepCount = 2;
    // -1 cancels before the run; 0 and 1 cancel from inside that step's progress callback. For
    // example, cancelling at step 0 should leave exactly one step recorded and no later one.
    for (int cancelledAt = -1; cancelledAt < configuration.stepCount; ++cancelledAt) {
        SCOPED_TRACE(cancelledAt);
        CancellationToken stop;
        if (cancelledAt < 0)
            stop.cancel();
        QList<int> steps;
        const auto error = thrownError([&] {
            pipeline->generateImages(
                configuration,
                [&](const PipelineProgress& progress) {
                    steps << progress.step;
                    // The callback still answers true, so only the token, not the callback's
                    // answer, ends the run.
                    if (progress.step == cancelledAt)
                        stop.cancel();
                    return true;
                },
                &stop);
        });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
        EXPECT_EQ(steps.size(), cancelledAt + 1) << "a step ended after the stop";
    }
    // Not cancelled, the same run makes its picture.
    const CancellationToken live;
    QList<int> steps;
    // The same configuration and callback with a live token runs every step and makes one picture.
    const auto images = pipeline->generateImages(
        configuration,
        [&](const PipelineProgress& progress) {
            steps << progress.step;
            return true;
        },
        &live);
    EXPECT_EQ(images.size(), 1);
    EXPECT_EQ(steps.size(), configuration.stepCount);
}

TEST(StableDiffusion, LoadingFailsForAnIncompleteFolder) {
    QTemporaryDir folder;
    // Only these four files are copied, so the denoiser's graph is among the files left out, and
    // the error must name Unet.onnx.
    for (const char* name : {"TextEncoder.onnx", "VAEDecoder.onnx", "vocab.json", "merges.txt"})
        QFile::copy(fixturePath(QStringLiteral("vision_diffusion/") + name), folder.filePath(name));
    const auto error = thrownError([&] { DiffusionPipeline::load(folder.path(), false, false); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::resourceNotFound);
    EXPECT_TRUE(error.message().contains("Unet.onnx"));
}

// A graph that is a named pipe is refused without being opened, naming it
// once: opened to be read, it would hold the load until a writer came (one
// comes here only if the load has not answered, so a wait fails, not hangs).
TEST(StableDiffusion, AGraphThatIsANamedPipeIsRefusedWithoutWaitingForIt) {
    QTemporaryDir folder;
    const QDir fixture(fixturePath("vision_diffusion"));
    for (const QString& name : fixture.entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(fixture.filePath(name), folder.filePath(name)));
    ASSERT_TRUE(QFile::remove(folder.filePath("TextEncoder.onnx")));
    // The encoder's graph is replaced by a named pipe at the same path, which the load must refuse
    // without opening it.
    const NamedPipe encoder(folder.filePath("TextEncoder.onnx"));
    // The load runs on its own thread, so a load that blocks on the pipe shows up as a timeout
    // instead of hanging the test.
    std::future<EvaluationError> loading = std::async(std::launch::async, [&] {
        return thrownError([&] { DiffusionPipeline::load(folder.path(), true, false); });
    });
    // If the load is still waiting after two minutes, the test records a failure and releases the
    // pipe, so that get() below can return.
    if (loading.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waits for a writer to the pipe";
        encoder.release();
    }
    const EvaluationError error = loading.get();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::resourceNotFound);
    EXPECT_EQ(error.message(), QStringLiteral("cannot load ") + encoder.path() +
                                   QStringLiteral(": the file is a named pipe, not a regular file"));
}

TEST(StableDiffusion, ARunThatWouldPassTheRunsMemoryIsRefusedBeforeItsFirstStep) {
    // A pipeline of a few kilobytes whose denoiser declares a latent of 2048 x
    // 2048: its decoder makes a 16384 x 16384 picture, 3 GiB as floats.
    Generation generation(true, fixturePath("vision_diffusion_2048"));
    // A latent of 2048 is decoded to 2048 x 8 = 16384 pixels a side. As 3 floats of 4 bytes each
    // per pixel, that is 16384 x 16384 x 12 bytes, or 3 GiB.
    const auto [error, grownKiB] = failureAndGrowth([&] { generation.run({"a cat", ""}, 2, 1); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::highMemoryUsage) << error.fullDescription().toStdString();
    // The message must give the total, its three parts and the limit, all in whole MiB.
    EXPECT_TRUE(error.message().contains(QRegularExpression(
        "^the model's input \"sample\" of 2048 x 2048 needs \\d+ MiB to prepare and run \\(\\d+ MiB for the picture, "
        "\\d+ MiB for the layers' buffers, \\d+ MiB for the outputs and results\\); a run may use \\d+ MiB$")))
        << error.message().toStdString();
    EXPECT_TRUE(fractions(generation.statuses, "generating").isEmpty()) << "a step ran";
    EXPECT_EQ(generation.statuses.last().state, StatusState::Case::failed);
    // A peak growth under 256 MiB shows the refusal came from the estimate, before the layers were
    // allocated.
    EXPECT_LT(grownKiB, 256L * 1024) << "the refused run's layers were allocated";

    // The largest latent of an ordinary pipeline runs.
    Generation ordinary(true, fixturePath("vision_diffusion_96"));
    const ValueList pictures = ordinary.run({"a cat", ""}, 1, 1);
    ASSERT_EQ(pictures.size(), 1);
    // A latent of 96 gives 96 x 8 = 768 pixels a side, and this run stays within the limit.
    EXPECT_EQ(pictures[0].image().size(), QSize(768, 768));
}

TEST(StableDiffusion, ANetworkThatGivesAnotherSizeThanTheNextStepReadsEndsTheRun) {
    // Each pipeline is the small one (latents [1,4,8,8]) with one network replaced.
    struct Case {
        const char* folder;
        bool fromPicture;
        const char* message;
    };
    // Each message names the network, the shape it gives and the shape that the next stage reads.
    const QList<Case> cases{
        {"vision_diffusion_wide_encoder", true,
         "image generation failed in VAEEncoder.onnx: it gives [1,4,64,64] where Unet.onnx reads [1,4,8,8]"},
        {"vision_diffusion_point_denoiser", false,
         "image generation failed in Unet.onnx: it gives [1,4,1,1] where the scheduler reads [1,4,8,8]"},
        {"vision_diffusion_narrow_text", false,
         "image generation failed in TextEncoder.onnx: it gives [1,8,3] where Unet.onnx reads "
         "\"encoder_hidden_states\" [1,8,4]"},
    };
    for (const Case& c : cases) {
        Generation generation(true, fixturePath(c.folder));
        ValueList inputs{"a cat", ""};
        if (c.fromPicture)
            inputs << filledPicture(512, 512, Qt::red);
        const EvaluationError error = thrownError([&] { generation.run(inputs, 2, 2); });
        // These shape mismatches are reported as unknownError, and no generating status appears
        // before the failure.
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError) << c.folder;
        EXPECT_EQ(error.message(), c.message);
        EXPECT_TRUE(fractions(generation.statuses, "generating").isEmpty()) << c.folder << ": a step ran";
        EXPECT_EQ(generation.statuses.last().state, StatusState::Case::failed) << c.folder;
    }
    // The same encoder's pipeline runs from text, where the encoder is not used.
    Generation text(true, fixturePath("vision_diffusion_wide_encoder"));
    // Without a starting picture the encoder is not used, so its wrong output size does no harm.
    EXPECT_EQ(text.run({"a cat", ""}, 2, 1).size(), 1);
}

TEST(StableDiffusion, TheRunsEstimateCountsTheEncoderAndTheSafetyCheckerWhenTheyRun) {
    const auto pipeline = DiffusionPipeline::load(fixturePath("vision_diffusion"), false, false);
    PipelineConfiguration text;
    text.disableSafety = true;
    PipelineConfiguration checked = text;
    checked.disableSafety = false;
    PipelineConfiguration started = text;
    started.startingImage = filledPicture(512, 512);
    // runMemory estimates a run's needs without running it. Each comparison below adds one
    // network's input on top of the bare text run.
    const auto bare = pipeline->runMemory(text);
    // Each network's layers, its input among them (64 x 64 pictures, 12 bytes
    // a pixel); the starting picture's RGB copy besides.
    const auto withChecker = pipeline->runMemory(checked), fromPicture = pipeline->runMemory(started);
    // 64 x 64 x 12 = 49152 bytes: a 64 x 64 picture at 3 floats of 4 bytes each.
    EXPECT_GE(withChecker.peakBytes, bare.peakBytes + 64 * 64 * 12);
    EXPECT_GT(withChecker.totalBytes(), bare.totalBytes() + 64 * 64 * 12);
    EXPECT_GE(fromPicture.peakBytes, bare.peakBytes + 64 * 64 * 12);
    // 512 x 512 x 3 = 786432 bytes: the starting picture's RGB copy at one byte per channel.
    EXPECT_GE(fromPicture.pictureBytes, bare.pictureBytes + 512 * 512 * 3);

    // Loaded without its checker, the pipeline counts none.
    const auto unchecked = DiffusionPipeline::load(fixturePath("vision_diffusion"), true, false);
    // A pipeline loaded with disableSafety set leaves the checker out, so asking for checking adds
    // nothing to its estimate.
    EXPECT_EQ(unchecked->runMemory(checked).totalBytes(), bare.totalBytes());
}

TEST(StableDiffusion, AnEncoderOrASafetyCheckerThatWouldPassTheRunsMemoryIsRefusedBeforeTheFirstStep) {
    // The first two declare a 16384 x 16384 picture: 3.75 GiB to prepare, 3
    // GiB as its input; the others a picture whose prepared bytes pass 2^64,
    // counted as the whole budget at least.
    struct Case {
        const char* folder;
        bool fromPicture, checked;
        qint64 leastPictureMiB;
    };
    // 3840 MiB is the 3.75 GiB of the large pictures. The overflowing cases must report at least
    // 8192 MiB for the picture.
    for (const Case& c : QList<Case>{{"vision_diffusion_large_encoder", true, false, 3840},
                                     {"vision_diffusion_large_checker", false, true, 3840},
                                     {"vision_diffusion_overflowing_encoder", true, false, 8192},
                                     {"vision_diffusion_overflowing_checker", false, true, 8192}}) {
        Generation generation(false, fixturePath(c.folder));
        ValueList inputs{"a cat", ""};
        if (c.fromPicture)
            inputs << filledPicture(512, 512, Qt::red);
        // The checker runs only when disableSafety is false, so !c.checked switches it on just for
        // the checker cases.
        const auto [error, grownKiB] = failureAndGrowth([&] { generation.run(inputs, 2, 1, 7, !c.checked); });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::highMemoryUsage) << c.folder;
        const QRegularExpressionMatch parts = QRegularExpression(
            "^the model's input \"sample\" of 8 x 8 needs \\d+ MiB to prepare and run \\((\\d+) MiB for the picture")
                                                  .match(error.message());
        EXPECT_TRUE(parts.hasMatch()) << error.message().toStdString();
        EXPECT_GE(parts.captured(1).toLongLong(), c.leastPictureMiB) << error.message().toStdString();
        EXPECT_TRUE(fractions(generation.statuses, "generating").isEmpty()) << c.folder << ": a step ran";
        EXPECT_LT(grownKiB, 256L * 1024) << c.folder << ": the refused run was allocated";

        // Without the network the run is of the small pipeline's size.
        EXPECT_EQ(generation.run({"a cat", ""}, 1, 1, 7, true).size(), 1) << c.folder;
    }
}

TEST(StableDiffusion, ASafetyScoreOfOneValueIsReadWhateverItsShape) {
    // The checker reduces the picture to one value, which OpenCV works out
    // as [1] and gives as [1,1]; it passes every picture.
    Generation generation(false, fixturePath("vision_diffusion_scalar_checker"));
    const ValueList pictures = generation.run({"a cat", ""}, 2, 2, 7, false);
    ASSERT_EQ(pictures.size(), 2);
    EXPECT_EQ(pictures[0].image().size(), QSize(64, 64));
}

TEST(StableDiffusion, ADecoderThatGivesNoPictureFailsBeforeTheFirstStep) {
    // Each decoder gives something other than the [1,3,height,width] a picture is read from. The
    // test expects this to be found before the first step.
    const QList<QPair<const char*, const char*>> cases{
        {"vision_diffusion_decoder_two_channel", "[1,2,64,64]"},
        {"vision_diffusion_decoder_four_channel", "[1,4,64,64]"},
        {"vision_diffusion_decoder_batch", "[2,3,64,64]"},
        {"vision_diffusion_decoder_flat", "[1,12288]"},
    };
    for (const auto& [folder, shape] : cases) {
        Generation generation(true, fixturePath(folder));
        const EvaluationError error = thrownError([&] { generation.run({"a cat", ""}, 2, 1); });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError) << folder;
        EXPECT_EQ(error.message().toStdString(),
                  QStringLiteral("image generation failed in VAEDecoder.onnx: it gives %1 where the picture reads "
                                 "[1,3,height,width]")
                      .arg(shape)
                      .toStdString());
        EXPECT_TRUE(fractions(generation.statuses, "generating").isEmpty()) << folder << ": a step ran";
        EXPECT_EQ(generation.statuses.last().state, StatusState::Case::failed) << folder;
    }
}

TEST(StableDiffusion, TheTokenIdsATextEncoderIsGivenAreCountedBeforeTheFirstStep) {
    // 4 x 10^8 ids, 4 bytes each: the encoder's copy of its input, the token
    // list and the tensor made of it are held at once.
    const quint64 ids = 400'000'000;
    const auto pipeline = DiffusionPipeline::load(fixturePath("vision_diffusion_long_text"), true, false);
    PipelineConfiguration text;
    text.disableSafety = true;
    ASSERT_GE(pipeline->runMemory(text).totalBytes(), 3 * 4 * ids);

    Generation generation(true, fixturePath("vision_diffusion_long_text"));
    const auto [error, grownKiB] = failureAndGrowth([&] { generation.run({"a cat", ""}, 2, 1); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::highMemoryUsage) << error.fullDescription().toStdString();
    EXPECT_TRUE(fractions(generation.statuses, "generating").isEmpty()) << "a step ran";
    // A peak growth under 256 MiB shows the ids were never built before the run was refused.
    EXPECT_LT(grownKiB, 256L * 1024) << "the refused run's ids were made";
}

TEST(DpmSolverScheduler, RefusesTensorsOfAnotherSize) {
    // A 4-step scheduler on 16 values. step and addNoise refuse arrays of different lengths, and
    // step also refuses step index 4, which is past the last index, 3.
    DpmSolverScheduler scheduler(4);
    const std::vector<float> sample(16, 0.5f), small(4, 0.1f);
    EXPECT_EQ(thrownError([&] { scheduler.step(small, 0, sample); }).errorCase(), EvaluationError::Case::unknownError);
    EXPECT_EQ(thrownError([&] { scheduler.addNoise(sample, small, 999); }).errorCase(),
              EvaluationError::Case::unknownError);
    EXPECT_EQ(thrownError([&] { scheduler.step(sample, 4, sample); }).errorCase(), EvaluationError::Case::unknownError);
    EXPECT_EQ(scheduler.step(sample, 0, sample).size(), sample.size());
}
