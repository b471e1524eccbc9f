#include "ReaderStandIn.h"
#include "VisionFixtures.h"

#include "core/Continuation.h"
#include "support/TempCache.h"
#include "vision/ModelReader.h"
#include "vision/OnnxGraphInfo.h"
#include "vision/OnnxModel.h"
#include "vision/OnnxModelRunner.h"
#include "vision/VisionRuntimeImplementation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <csignal>
#include <optional>
#include <sys/resource.h>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

TEST(ModelInput, AGraphWhosePictureInputIsNotFloatNchwOfASupportedSizeIsRefusedAtLoad) {
    const QString expected = QStringLiteral("cannot load model: the input \"image\" must be float [1,3,H,W]; the graph has ");
    const QString sizes = QStringLiteral("; height and width must be from 1 to 16384");
    const struct {
        const char* model;
        QString message;
    } cases[] = {
        {"vision_input_nhwc.onnx", expected + "float [1,32,32,3]"},
        {"vision_input_one_channel.onnx", expected + "float [1,1,32,32]"},
        {"vision_input_uint8.onnx", expected + "uint8 [1,3,32,32]"},
        {"vision_input_batch.onnx", expected + "float [4,3,32,32]"},
        {"vision_input_tall.onnx", "cannot load model: the input \"image\" declares [1,3,1,2000000000]" + sizes},
        {"vision_input_wrapping.onnx",
         "cannot load model: the input \"image\" declares [1,3,4294967297,4294967297]" + sizes},
        {"vision_input_zero.onnx", "cannot load model: the input \"image\" declares [1,3,0,32]" + sizes},
    };
    for (const auto& c : cases) {
        const EvaluationError error = thrownError([&] { OnnxModel::load(fixturePath(c.model)); });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError) << c.model;
        EXPECT_EQ(error.message(), c.message) << c.model;
    }
    // The convention itself loads.
    EXPECT_NO_THROW(OnnxModel::load(fixturePath("vision_classifier.onnx")));
}

TEST(ModelInput, ARunWithAnOversizedInputFailsWithTheLoadError) {
    TempCache cache;
    const EvaluationError error = thrownError([&] {
        OnnxModelRunner::evalCoreMLForImageInput(fixtureUrl("vision_input_tall.onnx"), ModelType::imageClassification,
                                                 {filledPicture(8, 8)});
    });
    EXPECT_TRUE(error.message().contains("declares [1,3,1,2000000000]")) << error.message().toStdString();
}

TEST(ModelInput, APictureInputTooLargeForTheRunsMemoryFailsBeforeItIsMade) {
    TempCache cache;
    const QString url = fixtureUrl("vision_input_largest.onnx");
    const EvaluationError error = thrownError([&] {
        OnnxModelRunner::evalCoreMLForImageInput(url, ModelType::imageClassification, {filledPicture(8, 8)});
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::highMemoryUsage) << error.fullDescription().toStdString();
    EXPECT_TRUE(error.message().startsWith("the model's input \"image\" of 16384 x 16384 needs 16128 MiB to prepare and "
                                           "run (3840 MiB for the picture, 6144 MiB for the layers' buffers, "
                                           "6144 MiB for the outputs and results); "
                                           "a run may use "))
        << error.message().toStdString();
}

long peakResidentKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Applies `fixture` as `type`, which must be refused with highMemoryUsage
// before its layers are made; answers the error.
EvaluationError refusedBeforeItsLayersAreMade(const char* fixture, ModelType type = ModelType::imageClassification) {
    const long peakBefore = peakResidentKib();
    const EvaluationError error = thrownError([&] {
        OnnxModelRunner::evalCoreMLForImageInput(fixtureUrl(fixture), type, {filledPicture(8, 8)});
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::highMemoryUsage)
        << fixture << ": " << error.fullDescription().toStdString();
    EXPECT_LT(peakResidentKib() - peakBefore, 1L << 20) << fixture << ": the refused layers were allocated";
    return error;
}

TEST(ModelInput, LayersTooLargeForTheRunsMemoryAreRefusedBeforeTheyRun) {
    TempCache cache;
    // A 4 KB graph: a 2048 x 2048 picture is 60 MiB, two of its layers' outputs 6400 MiB.
    const EvaluationError error = refusedBeforeItsLayersAreMade("vision_memory_wide.onnx");
    EXPECT_TRUE(error.message().startsWith("the model's input \"image\" of 2048 x 2048 needs 6509 MiB to prepare and "
                                           "run (60 MiB for the picture, 6448 MiB for the layers' buffers, "
                                           "1 MiB for the outputs and results); "
                                           "a run may use "))
        << error.message().toStdString();

    // The same layers on a small picture run.
    const ValueList output = OnnxModelRunner::evalCoreMLForImageInput(
        fixtureUrl("vision_memory_small.onnx"), ModelType::imageClassification, {filledPicture(8, 8)});
    ASSERT_EQ(output.size(), 2);
    EXPECT_EQ(output[1].list().size(), 200);
}

constexpr quint64 mebibyte = 1024 * 1024;

TEST(ModelInput, ALayersInternalBufferIsCountedAndOneTooLargeForOpenCvIsRefusedBeforeItRuns) {
    TempCache cache;
    // A 16 KB graph whose outputs are about 51 MiB: its transposed convolution's
    // column buffer is 6 * 15 * 15 floats a pixel of 1024 x 1024.
    const quint64 columnBuffer = 6 * 15 * 15 * 1024 * 1024 * sizeof(float);
    EXPECT_EQ(OnnxModel::load(fixturePath("vision_memory_transposed.onnx"))->layerMemory(QSize(1024, 1024)).largestBuffer,
              columnBuffer);
    const EvaluationError error = refusedBeforeItsLayersAreMade("vision_memory_transposed.onnx");
    EXPECT_EQ(error.message(), "the model's input \"image\" of 1024 x 1024 needs a layer buffer of 5400 MiB; "
                               "a layer's buffer may hold 4096 MiB");
}

TEST(ModelInput, OnlyTheBuffersAliveAtOnceAreCounted) {
    // 17 convolutions of 64 channels with batch norm and ReLU (2.2 MB): at
    // 1024 x 1024 the network's copy of the picture (12 MiB) and two 64-channel
    // planes (256 MiB each) are alive at once, though its layers' outputs are
    // over 12 GiB in all. Estimated only: a run takes a minute here.
    const auto denoiser = OnnxModel::load(fixturePath("vision_memory_denoiser.onnx"));
    const OnnxModel::LayerMemory memory = denoiser->layerMemory(QSize(1024, 1024));
    EXPECT_EQ(memory.peakBytes, (12 + 2 * 256) * mebibyte);
    EXPECT_EQ(memory.largestBuffer, 256 * mebibyte);
}

TEST(ModelInput, AFreedBufferIsCountedAsReusedOnlyByALaterBufferThatFitsInIt) {
    TempCache cache;
    // 1x1 convolutions through 8, 9, ... 48 channels on 2048 x 2048, 16 MiB a
    // channel: no output fits in a buffer freed before it, so OpenCV makes a
    // new one for each, though two outputs at once are 1.5 GiB.
    const quint64 widening = (48 + 16 * (8 + 48) * 41 / 2) * mebibyte;
    EXPECT_EQ(OnnxModel::load(fixturePath("vision_memory_widening.onnx"))->layerMemory(QSize(2048, 2048)).peakBytes,
              widening);
    const EvaluationError error = refusedBeforeItsLayersAreMade("vision_memory_widening.onnx");
    EXPECT_TRUE(error.message().startsWith("the model's input \"image\" of 2048 x 2048 needs 18477 MiB to prepare and "
                                           "run (60 MiB for the picture, 18416 MiB for the layers' buffers, "
                                           "1 MiB for the outputs and results); "
                                           "a run may use "))
        << error.message().toStdString();

    // The same outputs narrowing: each takes the buffer freed before the last,
    // so two buffers serve them all.
    EXPECT_EQ(OnnxModel::load(fixturePath("vision_memory_narrowing.onnx"))->layerMemory(QSize(2048, 2048)).peakBytes,
              (48 + 16 * (48 + 47)) * mebibyte);
}

TEST(ModelInput, AChainWhoseOutputsOnlyAddUpPastTheRunsMemoryRuns) {
    TempCache cache;
    // The denoiser's chain at 1x1 and 8 channels on 2048 x 2048: 128 MiB an
    // output, over 6 GiB in all, two at once.
    const ValueList output = OnnxModelRunner::evalCoreMLForImageInput(
        fixtureUrl("vision_memory_chain.onnx"), ModelType::imageClassification, {filledPicture(8, 8)});
    ASSERT_EQ(output.size(), 2);
    EXPECT_EQ(output[1].list().size(), 3);
}

TEST(ModelInput, AGraphWhoseConstantsPassTheRunsMemoryIsRefusedBeforeTheyAreMade) {
    TempCache cache;
    // A few hundred bytes each, a [1,1,36000,36000] float constant once read.
    const char* const models[] = {
        "vision_memory_fill.onnx",          // ConstantOfShape of an initializer (raw data)
        "vision_memory_fill_constant.onnx", // ConstantOfShape of a Constant node (int64 values)
        "vision_memory_fill_int32.onnx",    // ConstantOfShape of an int32 initializer
        "vision_memory_fill_float.onnx",    // ConstantOfShape of a float initializer
    };
    const long peakBefore = peakResidentKib();
    for (const char* model : models) {
        const EvaluationError error = thrownError([&] {
            OnnxModelRunner::evalCoreMLForImageInput(fixtureUrl(model), ModelType::imageClassification,
                                                     {filledPicture(8, 8)});
        });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::highMemoryUsage) << model;
        EXPECT_TRUE(error.message().startsWith("cannot load model: the graph's constants need 4944 MiB; a run may use "))
            << model << ": " << error.message().toStdString();
        // Checking a model file before it is compiled refuses it the same way.
        const EvaluationError compiling =
            thrownError([&] { VisionRuntimeImplementation().modelLoadFailure(fixturePath(model)); });
        EXPECT_EQ(compiling.message(), error.message()) << model;
    }
    EXPECT_LT(peakResidentKib() - peakBefore, 1L << 20) << "a refused constant was made";

    // A small fill loads and runs.
    const ValueList output = OnnxModelRunner::evalCoreMLForImageInput(
        fixtureUrl("vision_memory_fill_small.onnx"), ModelType::imageClassification, {filledPicture(8, 8)});
    ASSERT_EQ(output.size(), 2);
    EXPECT_EQ(output[1].list().size(), 3);
}

TEST(ModelInput, ATensorShortOfTheDataItDeclaresIsRefusedBeforeTheImporterReadsIt) {
    TempCache cache;
    // A few hundred bytes each; the importer copies what a tensor declares
    // from past the data it carries.
    const struct {
        const char* model;
        QString reason;
    } cases[] = {
        {"vision_memory_short.onnx", "the tensor \"declared\" declares 64000000 values and carries 0"},
        {"vision_memory_declared.onnx", "the tensor \"declared\" declares 1296000000 values and carries 0"},
        {"vision_memory_short_typed.onnx", "the tensor \"declared\" declares 4 values and carries 3"},
        {"vision_memory_short_half.onnx", "the tensor \"declared\" declares 3 values and carries 2"},
        {"vision_memory_many_dims.onnx", "the tensor \"declared\" has more than 32 dimensions"},
    };
    for (const auto& c : cases) {
        const EvaluationError error = thrownError([&] {
            OnnxModelRunner::evalCoreMLForImageInput(fixtureUrl(c.model), ModelType::imageClassification,
                                                     {filledPicture(8, 8)});
        });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError) << c.model;
        EXPECT_EQ(error.message(), "cannot load model: " + c.reason) << c.model;
        // Checking a model file before it is compiled says why, without the importer.
        EXPECT_EQ(VisionRuntimeImplementation().modelLoadFailure(fixturePath(c.model)), c.reason) << c.model;
    }
    // Three float16 values whole in 6 bytes, made into floats.
    QFile half(fixturePath("vision_memory_half.onnx"));
    ASSERT_TRUE(half.open(QIODevice::ReadOnly));
    EXPECT_EQ(OnnxGraphInfo::read(half.readAll()).constantBytes, 3 * sizeof(float));
}

TEST(ModelInput, AnOutputPictureThatCannotBeMadeIsRefusedBeforeTheRun) {
    TempCache cache;
    // Graphs of about 200 bytes: the 2 x 2 picture resized to two rows of 90,000,000
    // (one channel asked for, three kept) and of 89,500,000. A picture may be
    // 89,478,484 pixels wide.
    const EvaluationError gray = refusedBeforeItsLayersAreMade("vision_memory_resize_gray.onnx", ModelType::imageToImage);
    EXPECT_EQ(gray.message(), "the model's input \"image\" of 2 x 2 gives a picture of 90000000 x 2, which cannot be made");
    const EvaluationError wide = refusedBeforeItsLayersAreMade("vision_memory_resize_wide.onnx", ModelType::imageToImage);
    EXPECT_EQ(wide.message(), "the model's input \"image\" of 2 x 2 gives a picture of 89500000 x 2, which cannot be made");
    // An output of a picture's shape is made into a picture whatever the block asks for.
    EXPECT_EQ(refusedBeforeItsLayersAreMade("vision_memory_resize_wide.onnx").message(), wide.message());
}

TEST(ModelInput, WhatARunMakesOfItsOutputsIsCountedBeforeItRuns) {
    TempCache cache;
    // Graphs of a few hundred bytes whose layers fit a run, and whose outputs
    // do not once copied and made into results.
    const struct {
        const char* model;
        ModelType type;
    } cases[] = {
        {"vision_memory_many_scores.onnx", ModelType::imageClassification}, // 67 M scores, one object each
        {"vision_memory_many_rows.onnx", ModelType::imageObjectDetection},  // 8 M rows of 3 classes
        {"vision_memory_upscale.onnx", ModelType::imageToImage},           // 256 x 256 to 16384 x 16384
    };
    for (const auto& c : cases) {
        const EvaluationError error = refusedBeforeItsLayersAreMade(c.model, c.type);
        EXPECT_TRUE(error.message().contains(QRegularExpression(
            "needs \\d+ MiB to prepare and run \\(\\d+ MiB for the picture, \\d+ MiB for the layers' buffers, "
            "\\d+ MiB for the outputs and results\\); a run may use \\d+ MiB$")))
            << c.model << ": " << error.message().toStdString();
    }
    // In the run, the network's copy of the picture and the 3 GiB output; after
    // it, the copy of the output the network hands out and the run's copy of
    // that, which outlasts the first while its 768 MiB picture is made.
    const OnnxModel::LayerMemory upscale =
        OnnxModel::load(fixturePath("vision_memory_upscale.onnx"))->layerMemory(QSize(256, 256));
    EXPECT_EQ(upscale.peakBytes, 3 * 256 * 256 * sizeof(float) + 3072 * mebibyte);
    EXPECT_EQ(upscale.resultBytes, 2 * 3072 * mebibyte);
    EXPECT_EQ(upscale.outputPicture, QSize(16384, 16384));
}

// Running `fixture` and checking it before it is compiled both refuse its
// constants of `mebibytes` before the importer makes them.
void expectConstantsRefused(const char* fixture, int mebibytes) {
    const EvaluationError error = refusedBeforeItsLayersAreMade(fixture);
    EXPECT_TRUE(error.message().startsWith(
        QStringLiteral("cannot load model: the graph's constants need %1 MiB; a run may use ").arg(mebibytes)))
        << fixture << ": " << error.message().toStdString();
    const EvaluationError compiling =
        thrownError([&] { VisionRuntimeImplementation().modelLoadFailure(fixturePath(fixture)); });
    EXPECT_EQ(compiling.message(), error.message()) << fixture;
}

TEST(ModelInput, TheConstantsCheckReadsTheTensorsTheImporterUses) {
    TempCache cache;
    // The huge fill of the graphs above, its shape named twice: the importer
    // takes the first tensor of a name, and tells names apart by their bytes.
    const char* const models[] = {
        "vision_memory_repeated_name.onnx",     // the huge shape first, a small one after it
        "vision_memory_undecodable_names.onnx", // "shape\xff" huge, "shape\xfe" small
    };
    for (const char* model : models)
        expectConstantsRefused(model, 4944);
}

TEST(ModelInput, ConstantsTheImporterFoldsWhileItReadsTheGraphAreCounted) {
    TempCache cache;
    // Files of a few hundred bytes (one of 8 MiB) whose folded constants fill
    // about 5 GB while the graph loads.
    const struct {
        const char* model;
        int mebibytes;
    } cases[] = {
        {"vision_memory_fold_concat.onnx", 4944},      // ConstantOfShape of a Concat of constants
        {"vision_memory_fold_shape.onnx", 4688},       // Shape of the picture through Slice and Concat
        {"vision_memory_fold_shape_chain.onnx", 4688}, // through Gather, Unsqueeze, Squeeze, Reshape and Cast
        {"vision_memory_fold_expand.onnx", 4944},      // Expand of a row of 6,000
        {"vision_memory_fold_repeat.onnx", 4808},      // an 8 MiB initializer concatenated 600 times
        // Shape of a layer's output, as the importer works it out while it adds the layer:
        {"vision_memory_fold_layer_shape.onnx", 6145}, // the picture resized to 16384 x 16384, filled twice
        {"vision_memory_fold_layer_chain.onnx", 5121}, // then a convolution to 20 planes, ReLU, a bias, a pooling
        {"vision_memory_fold_layer_scaled.onnx", 4609}, // scaled, a transposed convolution to 72 planes, transposed
    };
    for (const auto& c : cases)
        expectConstantsRefused(c.model, c.mebibytes);
    // Ordinary shape arithmetic on the picture's shape folds to a few bytes and runs.
    const ValueList output = OnnxModelRunner::evalCoreMLForImageInput(
        fixtureUrl("vision_memory_fold_small.onnx"), ModelType::imageClassification, {filledPicture(8, 8)});
    ASSERT_EQ(output.size(), 2);
    EXPECT_EQ(output[1].list().size(), 3);
    // And on the shape of a layer's output.
    const ValueList layerOutput = OnnxModelRunner::evalCoreMLForImageInput(
        fixtureUrl("vision_memory_fold_layer_small.onnx"), ModelType::imageClassification, {filledPicture(8, 8)});
    ASSERT_EQ(layerOutput.size(), 2);
    EXPECT_EQ(layerOutput[1].list().size(), 3);
}

TEST(ModelInput, ALayerIsCountedForTheBuffersOpenCvGivesIt) {
    // Graphs on a 64 x 64 picture (48 KiB as floats) giving a 128 x 128 picture
    // (192 KiB). A nearest resize writes straight into its output. A
    // DepthToSpace is a reshape in place, a transpose into a buffer of its own,
    // and a reshape in place. After the run, the copy of the output the
    // network hands out and the run's copy of that, which outlasts the first
    // while the picture (48 KiB) is made.
    constexpr quint64 picture = 3 * 64 * 64 * sizeof(float), output = 4 * picture;
    const struct {
        const char* model;
        quint64 peakBytes;
    } cases[] = {
        {"vision_memory_resize_double.onnx", picture + output},
        {"vision_memory_depth_to_space.onnx", picture + 2 * output},
    };
    for (const auto& c : cases) {
        const OnnxModel::LayerMemory memory = OnnxModel::load(fixturePath(c.model))->layerMemory(QSize(64, 64));
        EXPECT_EQ(memory.peakBytes, c.peakBytes) << c.model;
        EXPECT_EQ(memory.resultBytes, 2 * output) << c.model;
        EXPECT_EQ(memory.totalBytes(), 64 * 64 * 15 + c.peakBytes + 2 * output) << c.model;
    }
}

TEST(ModelInput, OrdinaryNetworksAreEstimatedNearWhatTheirRunTakes) {
    // What a whole run of each took at 1024 x 1024 (the growth of the
    // process's peak resident memory, bench/estimate_vs_peak.sh): a style
    // transfer whose nearest resizes bring 64 planes back to the picture's
    // size, a sub-pixel upscaler to 3072 x 3072, and a detector of 64,512 rows
    // of 80 labelled scores, whose results are most of its run.
    const struct {
        const char* model;
        double measuredMebibytes;
    } cases[] = {
        {"vision_sound_style.onnx", 1089},
        {"vision_sound_upscaler_1024.onnx", 626},
        {"vision_sound_detector_1024.onnx", 667},
    };
    for (const auto& c : cases) {
        const OnnxModel::LayerMemory memory = OnnxModel::load(fixturePath(c.model))->layerMemory(QSize(1024, 1024));
        const double ratio = double(memory.totalBytes()) / (c.measuredMebibytes * mebibyte);
        EXPECT_GT(ratio, 0.9) << c.model;
        EXPECT_LT(ratio, 1.1) << c.model;
    }
}

TEST(ModelInput, AGraphOfOpenSizeIsEstimatedAndRunsBeforeOpenCvHasSetItUp) {
    TempCache cache;
    // The detector with its picture's size left open: its reshapes answer
    // their sides only once OpenCV has set the graph up for a size.
    const auto open = OnnxModel::load(fixturePath("vision_sound_detector.onnx"));
    const auto fixed = OnnxModel::load(fixturePath("vision_sound_detector_1024.onnx"));
    const OnnxModel::LayerMemory memory = open->layerMemory(QSize(1024, 1024));
    EXPECT_EQ(memory.peakBytes, fixed->layerMemory(QSize(1024, 1024)).peakBytes);
    EXPECT_EQ(memory.totalBytes(), fixed->layerMemory(QSize(1024, 1024)).totalBytes());
    // A 64 x 64 picture: 8 x 8, 4 x 4 and 2 x 2 cells of 3 anchors.
    const ValueList output = OnnxModelRunner::evalCoreMLForImageInput(
        fixtureUrl("vision_sound_detector.onnx"), ModelType::imageObjectDetection, {filledPicture(64, 64)});
    ASSERT_EQ(output.size(), 2);
    EXPECT_EQ(output[1].list().size(), (64 + 16 + 4) * 3);
}

TEST(ModelInput, AGraphOfOpenSizeIsReadForTheSizesOfARunOneAfterAnother) {
    TempCache cache;
    // Each start notes whether another was reading then; each reads for a
    // moment, so that readers started together meet.
    ReaderStandIn reader("d=$(dirname \"$0\")\nmkdir \"$d/reading\" 2>/dev/null || echo >> \"$d/overlaps\"\n"
                         "sleep 0.2\n'" + ModelReader::executable() + "' \"$@\"\nstatus=$?\nrmdir \"$d/reading\"\n"
                         "exit $status");
    const QString overlaps = QFileInfo(reader.path()).dir().filePath("overlaps");
    OnnxModel::releaseLoaded();
    const auto model = OnnxModel::load(fixturePath("vision_sound_detector.onnx"));
    ValueList photos;
    for (const QSize size : {QSize(32, 32), QSize(64, 64), QSize(32, 32), QSize(96, 96), QSize(64, 32), QSize(64, 64)})
        photos << filledPicture(size.width(), size.height());
    const quint64 before = ModelReader::startedCount();
    const ValueList first = OnnxModelRunner::applyModelToInputs(photos, ModelType::imageObjectDetection, *model);
    EXPECT_EQ(ModelReader::startedCount() - before, 4u) << "one reader for each size";
    EXPECT_FALSE(QFile::exists(overlaps)) << "readers ran at once";
    // Every size's verdict is remembered, not only the last one's.
    EXPECT_EQ(OnnxModelRunner::applyModelToInputs(photos, ModelType::imageObjectDetection, *model).size(), first.size());
    EXPECT_EQ(ModelReader::startedCount() - before, 4u);
}

namespace {

// How many sizes a model remembers, while alive.
class RememberedSizesForTest {
public:
    explicit RememberedSizesForTest(size_t count) : m_previous(OnnxModel::setRememberedSizes(count)) {}
    ~RememberedSizesForTest() { OnnxModel::setRememberedSizes(m_previous); }
    RememberedSizesForTest(const RememberedSizesForTest&) = delete;
    RememberedSizesForTest& operator=(const RememberedSizesForTest&) = delete;

private:
    size_t m_previous;
};

// The build's reader, its own file changed at each start: the reader's build
// is part of what a verdict is remembered by, so every check the model asks
// for starts a reader, even of a size it was asked about before.
QString readerChangedAtEachStart() {
    return "echo \"# $$\" >> \"$0\"\n" + ReaderStandIn::runningTheReader(ModelReader::executable());
}

} // namespace

// An open-size model that remembers two sizes, read by a reader whose
// starts count every check.
class TwoSizesRemembered : public ::testing::Test {
protected:
    static std::shared_ptr<OnnxModel> loaded() {
        OnnxModel::releaseLoaded();
        return OnnxModel::load(fixturePath("vision_sound_detector.onnx"));
    }

    TempCache cache;
    const RememberedSizesForTest bound{2};
    const ReaderStandIn reader{readerChangedAtEachStart()};
    const std::shared_ptr<OnnxModel> model = loaded();
};

TEST_F(TwoSizesRemembered, PastTheBoundOnlyTheSizeUsedLongestAgoIsForgotten) {
    const QSize a(32, 32), b(64, 64), c(96, 96);
    const struct {
        QList<QSize> sizes;
        quint64 readers;
    } steps[] = {
        {{a, b}, 2},
        {{a}, 0},    // a used again: b is the one used longest ago
        {{c}, 1},    // past the bound: b goes, and only b
        {{a, c}, 0},
        {{b}, 1},
    };
    for (const auto& step : steps) {
        const quint64 before = ModelReader::startedCount();
        const OnnxModel::CheckedSizes checked = model->checkSizes(step.sizes);
        EXPECT_EQ(ModelReader::startedCount() - before, step.readers) << step.sizes.first().width();
        EXPECT_EQ(checked.verdicts.size(), size_t(step.sizes.size()));
    }
}

TEST_F(TwoSizesRemembered, ARunOverMoreSizesReadsEachSizeOnce) {
    ValueList photos;
    for (const int side : {64, 96, 128, 64})
        photos << filledPicture(side, side);
    const quint64 before = ModelReader::startedCount();
    const ValueList output = OnnxModelRunner::applyModelToInputs(photos, ModelType::imageObjectDetection, *model);
    EXPECT_EQ(ModelReader::startedCount() - before, 3u) << "a size read again as its picture ran";
    ASSERT_EQ(output.size(), photos.size());
    EXPECT_EQ(output[0].list().size(), (64 + 16 + 4) * 3); // 8 x 8, 4 x 4 and 2 x 2 cells of 3 anchors
    EXPECT_EQ(output[3].list().size(), output[0].list().size());
}

// A size's check gives way to the run's stop, whether its reader runs or it
// waits for another check's reader.
TEST(ModelInput, AStopDuringASizesCheckEndsItAsACancel) {
    TempCache cache;
    OnnxModel::releaseLoaded();
    const auto model = OnnxModel::load(fixturePath("vision_sound_detector.onnx"));
    const ReaderStandIn reader(ReaderStandIn::readerWaitingForInput(ModelReader::executable()));
    const quint64 before = ModelReader::startedCount();
    CancellationToken reading;
    std::optional<EvaluationError> readerStopped;
    std::thread picture([&] {
        readerStopped = thrownError([&] {
            model->apply(filledPicture(40, 40), ModelType::imageObjectDetection, QString(), &reading);
        });
    });
    ASSERT_TRUE(reader.kill(1, SIGCONT)) << "the picture's size was not read"; // only once it has begun
    CancellationToken waiting;
    waiting.cancel();
    const EvaluationError waitStopped = thrownError([&] { model->checkSizes({QSize(48, 48)}, &waiting); });
    EXPECT_EQ(waitStopped.errorCase(), EvaluationError::Case::userCancel) << waitStopped.message().toStdString();
    EXPECT_EQ(ModelReader::startedCount() - before, 1u) << "a stopped check started a reader";
    reading.cancel();
    picture.join();
    ASSERT_TRUE(readerStopped);
    EXPECT_EQ(readerStopped->errorCase(), EvaluationError::Case::userCancel) << readerStopped->message().toStdString();
}
