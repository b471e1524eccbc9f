#include "VisionFixtures.h"

#include "support/TempCache.h"
#include "vision/DiffusionPipeline.h"
#include "vision/ModelReader.h"
#include "vision/OnnxModel.h"
#include "vision/OnnxModelRunner.h"
#include "vision/VisionRuntimeImplementation.h"

#include <QDirIterator>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The fixture's graph with a doc_string no other run of the tests has: new
// content, read afresh by the reader whatever was remembered before.
QByteArray freshCopy(const QString& fixture) {
    const QByteArray text = QUuid::createUuid().toByteArray();
    return readFile(fixturePath(fixture)) + char(0x32) + char(text.size()) + text;
}

const QString unsafe = QStringLiteral("the file could not be read safely: ");
const QString segmentationFault = unsafe + QStringLiteral("reading it stopped with signal 11 (Segmentation fault)");
const QString aborted = unsafe + QStringLiteral("reading it stopped with signal 6 (Aborted)");
const QString tooMuchMemory = unsafe + QStringLiteral("it needed more memory than a run may use (4096 MiB)");

// Graphs that crash OpenCV's importer or fill memory while it reads them, and
// what refuses each; the static checks let all of them through.
const struct {
    const char* model;
    EvaluationError::Case errorCase;
    QString reason;
} hostileGraphs[] = {
    {"vision_hostile_equal_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_less_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_greater_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_argmax_constant.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_batch_norm_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_fill_empty_value.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_gather_axis_constant.onnx", EvaluationError::Case::unknownError, aborted},
    {"vision_hostile_gather_axis_picture.onnx", EvaluationError::Case::unknownError, aborted},
    {"vision_hostile_slice_huge_step.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_squeeze_wide_side.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_fill_shape_of_sum.onnx", EvaluationError::Case::highMemoryUsage, tooMuchMemory},
    {"vision_hostile_fill_shape_of_max.onnx", EvaluationError::Case::highMemoryUsage, tooMuchMemory},
    {"vision_hostile_fill_shape_of_gather.onnx", EvaluationError::Case::highMemoryUsage, tooMuchMemory},
};

} // namespace

TEST(ModelReader, AGraphTheImporterCannotSurviveIsRefusedOnEveryPathAndTheProcessLivesOn) {
    TempCache cache;
    for (const auto& c : hostileGraphs) {
        const EvaluationError loading = thrownError([&] { OnnxModel::load(fixturePath(c.model)); });
        EXPECT_EQ(loading.errorCase(), c.errorCase) << c.model;
        EXPECT_EQ(loading.message(), "cannot load model: " + c.reason) << c.model;
        // A block's run, and the check of a file before it is compiled.
        const EvaluationError running = thrownError([&] {
            OnnxModelRunner::evalCoreMLForImageInput(fixtureUrl(c.model), ModelType::imageClassification,
                                                     {filledPicture(8, 8)});
        });
        EXPECT_EQ(running.message(), loading.message()) << c.model;
        const EvaluationError compiling =
            thrownError([&] { VisionRuntimeImplementation().modelLoadFailure(fixturePath(c.model)); });
        EXPECT_EQ(compiling.errorCase(), c.errorCase) << c.model;
        EXPECT_EQ(compiling.message(), loading.message()) << c.model;
    }
    // Refused by the importer with its reason, in the reader; its heap is not ours.
    const EvaluationError concat =
        thrownError([&] { OnnxModel::load(fixturePath("vision_hostile_concat_axis_constants.onnx")); });
    EXPECT_EQ(concat.errorCase(), EvaluationError::Case::unknownError);
    EXPECT_TRUE(concat.message().startsWith("cannot load model: OpenCV") && concat.message().contains("axis"))
        << concat.message().toStdString();

    // Sound models still load and run.
    const ValueList output = OnnxModelRunner::evalCoreMLForImageInput(
        fixtureUrl("vision_classifier.onnx"), ModelType::imageClassification, {filledPicture(8, 8)});
    EXPECT_FALSE(output.isEmpty());
}

TEST(ModelReader, EveryGraphOfADiffusionPipelineIsReadFirst) {
    TempCache cache;
    const struct {
        const char* graph;
        const char* hostile;
        EvaluationError::Case errorCase;
        QString reason;
    } cases[] = {
        {"Unet.onnx", "vision_hostile_equal_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
        {"TextEncoder.onnx", "vision_hostile_fill_shape_of_sum.onnx", EvaluationError::Case::highMemoryUsage,
         tooMuchMemory},
        {"VAEDecoder.onnx", "vision_hostile_gather_axis_constant.onnx", EvaluationError::Case::unknownError, aborted},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        for (const QString& name : QDir(fixturePath("vision_diffusion")).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(fixturePath("vision_diffusion/" + name), folder.filePath(name)));
        QFile::remove(folder.filePath(c.graph));
        ASSERT_TRUE(QFile::copy(fixturePath(c.hostile), folder.filePath(c.graph)));
        const EvaluationError error = thrownError([&] { DiffusionPipeline::load(folder.path(), false, false); });
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.graph;
        EXPECT_EQ(error.message(), "cannot load " + folder.filePath(c.graph) + ": " + c.reason) << c.graph;
    }
    // The sound pipeline loads.
    EXPECT_NE(DiffusionPipeline::load(fixturePath("vision_diffusion"), false, false), nullptr);
}

TEST(ModelReader, EachContentIsReadOnceAndItsVerdictKeptInTheCacheFolderForTheNextStart) {
    TempCache cache;
    QTemporaryDir dir;
    const QByteArray sound = freshCopy("vision_classifier.onnx");
    const QByteArray hostile = freshCopy("vision_hostile_equal_constants.onnx");
    for (const char* name : {"a.onnx", "b.onnx"}) {
        writeFile(dir.filePath(QStringLiteral("sound-") + name), sound);
        writeFile(dir.filePath(QStringLiteral("hostile-") + name), hostile);
    }
    const quint64 before = ModelReader::startedCount();
    EXPECT_NE(OnnxModel::load(dir.filePath("sound-a.onnx")), nullptr);
    const QString first = thrownError([&] { OnnxModel::load(dir.filePath("hostile-a.onnx")); }).message();
    EXPECT_EQ(first, "cannot load model: " + segmentationFault);
    EXPECT_EQ(ModelReader::startedCount(), before + 2);

    // The same bytes under other names, and the compile check of them: no reader.
    OnnxModel::releaseLoaded();
    EXPECT_NE(OnnxModel::load(dir.filePath("sound-b.onnx")), nullptr);
    EXPECT_EQ(VisionRuntimeImplementation().modelLoadFailure(dir.filePath("sound-a.onnx")), std::nullopt);
    for (const char* name : {"hostile-a.onnx", "hostile-b.onnx"})
        EXPECT_EQ(thrownError([&] { OnnxModel::load(dir.filePath(name)); }).message(), first) << name;
    EXPECT_EQ(ModelReader::startedCount(), before + 2);

    // The next start finds both verdicts in the cache folder.
    QProcess next;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUILLMARSH_NEXT_START_MODELS", dir.filePath("sound-b.onnx") + ':' + dir.filePath("hostile-b.onnx"));
    next.setProcessEnvironment(environment);
    next.start(QCoreApplication::applicationFilePath(),
               {"--gtest_also_run_disabled_tests", "--gtest_filter=ModelReader.DISABLED_TheNextStartReadsNoGraphAgain"});
    ASSERT_TRUE(next.waitForFinished(60000));
    EXPECT_EQ(next.exitCode(), 0) << next.readAll().toStdString();
    QStringList verdicts;
    for (QDirIterator it(cache.cachePath() + "/model-reads", QDir::Files); it.hasNext();)
        verdicts << QString::fromUtf8(readFile(it.next())).trimmed();
    verdicts.sort();
    EXPECT_EQ(verdicts, QStringList({QStringLiteral("ok"), "unsafe " + segmentationFault.mid(unsafe.size())}));
}

// OpenCV works a graph's layer shapes out again at each input size, and a
// graph its importer survived may still be one it cannot shape; the shape
// pass here meets no size the reader has not tried for that content.
TEST(ModelReader, APictureOfASizeTheReaderHasNotTriedIsTriedThereFirstAndOnce) {
    TempCache cache;
    QTemporaryDir dir;
    writeFile(dir.filePath("rows.onnx"), freshCopy("vision_hostile_shapes_rows_of_seven.onnx"));
    const quint64 before = ModelReader::startedCount();
    const std::shared_ptr<OnnxModel> model = OnnxModel::load(dir.filePath("rows.onnx"));
    EXPECT_EQ(ModelReader::startedCount(), before + 1);
    // 3 x 7 x 5 makes rows of 7, 3 x 32 x 32 does not; each size is tried
    // once, whatever the order of the pictures.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(model->apply(filledPicture(5, 7)).isEmpty());
        const QString refused = thrownError([&] { model->apply(filledPicture(32, 32)); }).message();
        EXPECT_TRUE(refused.startsWith("cannot run model: OpenCV") && refused.contains("Can't infer a dim"))
            << refused.toStdString();
    }
    EXPECT_EQ(ModelReader::startedCount(), before + 3);
    QStringList verdicts;
    for (QDirIterator it(cache.cachePath() + "/model-reads", QDir::Files); it.hasNext();)
        verdicts << QString::fromUtf8(readFile(it.next())).section(' ', 0, 0).trimmed();
    verdicts.sort();
    EXPECT_EQ(verdicts, QStringList({"ok", "ok", "refused"}));
}

TEST(ModelReader, EachDiffusionGraphIsTriedAtTheShapesARunGivesItOnce) {
    TempCache cache;
    QTemporaryDir folder;
    for (const QString& name : QDir(fixturePath("vision_diffusion")).entryList(QDir::Files)) {
        if (name.endsWith(".onnx"))
            writeFile(folder.filePath(name), freshCopy("vision_diffusion/" + name));
        else
            ASSERT_TRUE(QFile::copy(fixturePath("vision_diffusion/" + name), folder.filePath(name)));
    }
    const quint64 before = ModelReader::startedCount();
    EXPECT_NE(DiffusionPipeline::load(folder.path(), false, false), nullptr);
    EXPECT_EQ(ModelReader::startedCount(), before + 5);
    const std::shared_ptr<DiffusionPipeline> again = DiffusionPipeline::load(folder.path(), false, true);
    EXPECT_GT(again->runMemory(1).totalBytes(), 0u);
    EXPECT_EQ(ModelReader::startedCount(), before + 5);

    // A denoiser whose latent is of open size runs at the pipeline's 4 x 64 x
    // 64, which its layers cannot be shaped at: refused as the folder loads.
    const QString unet = folder.filePath("Unet.onnx");
    QFile::remove(unet);
    writeFile(unet, freshCopy("vision_shapes_open_latent_unet.onnx"));
    const EvaluationError error = thrownError([&] { DiffusionPipeline::load(folder.path(), false, false); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
    EXPECT_TRUE(error.message().startsWith("cannot load " + unet + ": OpenCV")) << error.message().toStdString();
    EXPECT_EQ(ModelReader::startedCount(), before + 6);
}

// Run by the test above as a process of its own.
TEST(ModelReader, DISABLED_TheNextStartReadsNoGraphAgain) {
    const QStringList models = qEnvironmentVariable("QUILLMARSH_NEXT_START_MODELS").split(':');
    ASSERT_EQ(models.size(), 2);
    EXPECT_NE(OnnxModel::load(models[0]), nullptr);
    EXPECT_EQ(thrownError([&] { OnnxModel::load(models[1]); }).message(), "cannot load model: " + segmentationFault);
    EXPECT_EQ(ModelReader::startedCount(), 0u);
}
