#include "ReaderStandIn.h"
#include "VisionFixtures.h"

#include "core/Continuation.h"
#include "support/LogCapture.h"
#include "support/Sanitizers.h"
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
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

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
// Where a corrupted heap is caught (glibc's abort, or a fault first) depends
// on how the reader's heap is laid out, which its build decides.
const QString segmentationFaultOrAborted = segmentationFault + '|' + aborted;

const struct {
    const char* model;
    EvaluationError::Case errorCase;
    QString reason; // or several, between "|"
} hostileGraphs[] = {
    {"vision_hostile_equal_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_less_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_greater_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_argmax_constant.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_batch_norm_constants.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_fill_empty_value.onnx", EvaluationError::Case::unknownError, segmentationFault},
    {"vision_hostile_gather_axis_constant.onnx", EvaluationError::Case::unknownError, segmentationFaultOrAborted},
    {"vision_hostile_gather_axis_picture.onnx", EvaluationError::Case::unknownError, segmentationFaultOrAborted},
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
        EXPECT_TRUE(c.reason.split('|').contains(loading.message().mid(QStringLiteral("cannot load model: ").size())))
            << c.model << ": " << loading.message().toStdString();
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
        {"VAEDecoder.onnx", "vision_hostile_gather_axis_constant.onnx", EvaluationError::Case::unknownError,
         segmentationFaultOrAborted},
    };
    for (const auto& c : cases) {
        QTemporaryDir folder;
        for (const QString& name : QDir(fixturePath("vision_diffusion")).entryList(QDir::Files))
            ASSERT_TRUE(QFile::copy(fixturePath("vision_diffusion/" + name), folder.filePath(name)));
        QFile::remove(folder.filePath(c.graph));
        ASSERT_TRUE(QFile::copy(fixturePath(c.hostile), folder.filePath(c.graph)));
        const EvaluationError error = thrownError([&] { DiffusionPipeline::load(folder.path(), false, false); });
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.graph;
        const QString context = "cannot load " + folder.filePath(c.graph) + ": ";
        EXPECT_TRUE(error.message().startsWith(context) && c.reason.split('|').contains(error.message().mid(context.size())))
            << c.graph << ": " << error.message().toStdString();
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

namespace {

QStringList rememberedVerdicts(const TempCache& cache) {
    QStringList verdicts;
    for (QDirIterator it(cache.cachePath() + "/model-reads", QDir::Files | QDir::System); it.hasNext();)
        verdicts << QString::fromUtf8(readFile(it.next())).trimmed();
    return verdicts;
}

const QString loadContext = QStringLiteral("cannot load model: ");

} // namespace

// A refusal is remembered only when the reader reached it: its answer, or
// its own crash. A reader that could not start, was killed from outside (by
// any signal, those of a crash too) or could not be followed to its end
// answers that attempt, in words that do not blame the file, and the next
// attempt starts a reader again.
TEST(ModelReader, OnlyAVerdictTheReaderReachedIsRemembered) {
    const QString buildReader = ModelReader::executable();
    const QString waitingReader = ReaderStandIn::readerWaitingForInput(buildReader);
    const struct {
        const char* name;
        QString standIn; // the script's body; empty: the build's reader
        const char* graph;
        int killFromOutside; // the signal, or 0
        bool ignoreChildren; // SIGCHLD ignored: the reader's end cannot be waited for
        QString message;
        bool remembered;
    } cases[] = {
        {"killed from outside", "exec sleep 60", "vision_classifier.onnx", SIGKILL, false,
         "the model reader was stopped from outside by signal 9 (Killed) before it reached a verdict", false},
        {"a segmentation fault from outside", waitingReader, "vision_classifier.onnx", SIGSEGV, false,
         "the model reader was stopped from outside by signal 11 (Segmentation fault) before it reached a verdict", false},
        {"a bus error from outside", waitingReader, "vision_classifier.onnx", SIGBUS, false,
         "the model reader was stopped from outside by signal 7 (Bus error) before it reached a verdict", false},
        {"cannot start", "exec \"$0-missing\" \"$@\"", "vision_classifier.onnx", 0, false,
         "the model reader could not be started: it ended with exit status 127", false},
        {"no verdict", "echo unsafe only the caller says so", "vision_classifier.onnx", 0, false,
         "the model reader ended with exit status 0 and no verdict", false},
        {"a crash's line from a reader that then exits", "echo; echo crash 11", "vision_classifier.onnx", 0, false,
         "the model reader ended with exit status 0 and no verdict", false},
        // The graph is far larger than the pipe: writing it meets a closed pipe.
        {"reads nothing", "exit 3", "vision_reader_large_classifier.onnx", 0, false,
         "the model reader ended with exit status 3 and no verdict", false},
        {"its end unknown", {}, "vision_hostile_equal_constants.onnx", 0, true,
         "how the model reader ended is unknown: No child processes", false},
        {"its own crash", {}, "vision_hostile_equal_constants.onnx", 0, false, segmentationFault, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempCache cache;
        std::optional<ReaderStandIn> standIn;
        if (!c.standIn.isEmpty())
            standIn.emplace(c.standIn);
        const QByteArray bytes = freshCopy(c.graph);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            const quint64 before = ModelReader::startedCount();
            std::thread killer;
            if (c.killFromOutside)
                killer = std::thread([&] { EXPECT_TRUE(standIn->kill(attempt, c.killFromOutside)); });
            struct sigaction ignore {}, previous {};
            ignore.sa_handler = SIG_IGN;
            if (c.ignoreChildren)
                ::sigaction(SIGCHLD, &ignore, &previous);
            const EvaluationError error = thrownError([&] { ModelReader::check(loadContext, bytes); });
            if (c.ignoreChildren)
                ::sigaction(SIGCHLD, &previous, nullptr);
            if (killer.joinable())
                killer.join();
            EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
            EXPECT_EQ(error.message(), loadContext + c.message) << "attempt " << attempt;
            EXPECT_EQ(ModelReader::startedCount(), before + (c.remembered && attempt == 2 ? 0 : 1)) << "attempt " << attempt;
        }
        EXPECT_EQ(rememberedVerdicts(cache).size(), c.remembered ? 1 : 0) << rememberedVerdicts(cache).join(", ").toStdString();
    }

    // No reader to start: missing, or not executable.
    TempCache cache;
    QTemporaryDir dir;
    writeFile(dir.filePath("not-executable"), "#!/bin/sh\necho ok\n");
    for (const QString& path : {dir.filePath("missing"), dir.filePath("not-executable")}) {
        ModelReader::useReader(path);
        const quint64 before = ModelReader::startedCount();
        const EvaluationError error = thrownError([&] { ModelReader::check(loadContext, freshCopy("vision_classifier.onnx")); });
        ModelReader::useReader(buildReader);
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
        EXPECT_TRUE(error.message().startsWith("cannot read model graphs: the model reader is missing (looked for ") &&
                    error.message().endsWith(" and " + path + ")"))
            << error.message().toStdString();
        EXPECT_EQ(ModelReader::startedCount(), before);
    }
    EXPECT_TRUE(rememberedVerdicts(cache).isEmpty());
}

namespace {

// Time limits small enough for a test to reach, for as long as it lives.
class TimeLimitsForTest {
public:
    explicit TimeLimitsForTest(ModelReader::TimeLimits limits) : m_previous(ModelReader::setTimeLimits(limits)) {}
    ~TimeLimitsForTest() { ModelReader::setTimeLimits(m_previous); }
    TimeLimitsForTest(const TimeLimitsForTest&) = delete;
    TimeLimitsForTest& operator=(const TimeLimitsForTest&) = delete;

private:
    ModelReader::TimeLimits m_previous;
};

} // namespace

// The reader's CPU time bounds it; wall-clock time only far beyond that, or
// in its place when the CPU time cannot be read.
TEST(ModelReader, AReaderOutOfTimeAnswersThatAttemptOnly) {
    const struct {
        QString body;
        ModelReader::TimeLimits limits;
        QString reason;
        bool cpuClockUnreadable = false;
    } cases[] = {
        {ReaderStandIn::spinning(), {1, 600}, QStringLiteral("the model reader reached no verdict within 1 s of CPU time")},
        {QStringLiteral("exec sleep 60"), {600, 1},
         QStringLiteral("the model reader reached no verdict within 1 s (of which it spent 0 s on the CPU)")},
        {QStringLiteral("exec sleep 600"), {1, 600},
         QStringLiteral("the model reader reached no verdict within 1 s (its CPU time could not be read, so the time "
                        "it ran was counted)"),
         true},
    };
    for (const auto& c : cases) {
        TempCache cache;
        const ReaderStandIn standIn(c.body);
        const TimeLimitsForTest limits(c.limits);
        const bool clockBefore = ModelReader::setCpuClockUnreadable(c.cpuClockUnreadable);
        const auto clockRestored = qScopeGuard([clockBefore] { ModelReader::setCpuClockUnreadable(clockBefore); });
        const QByteArray bytes = freshCopy("vision_classifier.onnx");
        const quint64 before = ModelReader::startedCount();
        const EvaluationError error = thrownError([&] { ModelReader::check(loadContext, bytes); });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
        EXPECT_EQ(error.message(), loadContext + c.reason);
        EXPECT_EQ(ModelReader::startedCount(), before + 1);
        // The next check starts a reader again (killed here rather than waited for).
        std::thread killer([&] { EXPECT_TRUE(standIn.kill(2)); });
        const EvaluationError again = thrownError([&] { ModelReader::check(loadContext, bytes); });
        killer.join();
        EXPECT_TRUE(again.message().contains("stopped from outside by signal 9") ||
                    again.message() == loadContext + c.reason)
            << again.message().toStdString();
        EXPECT_EQ(ModelReader::startedCount(), before + 2);
        EXPECT_TRUE(rememberedVerdicts(cache).isEmpty());
    }
}

// A reader held up from outside (a busy machine, here stopped outright for
// longer than its CPU limit) spends no CPU time meanwhile: its graph passes.
TEST(ModelReader, AReaderHeldUpFromOutsideIsNotOutOfTime) {
    TempCache cache;
    const ReaderStandIn standIn(ReaderStandIn::runningTheReader(ModelReader::executable()));
    const TimeLimitsForTest limits({3, 600});
    const QByteArray bytes = freshCopy("vision_classifier.onnx");
    std::thread holder([&] {
        EXPECT_TRUE(standIn.kill(1, SIGSTOP));
        std::this_thread::sleep_for(std::chrono::seconds(6));
        EXPECT_TRUE(standIn.kill(1, SIGCONT));
    });
    const std::optional<QString> reason = ModelReader::check(loadContext, bytes);
    holder.join();
    EXPECT_EQ(reason, std::nullopt);
    EXPECT_EQ(rememberedVerdicts(cache), QStringList("ok"));
}

// A stopped check ends its reader at once and remembers nothing; a check of
// the same graph that was not stopped, waiting for that reader, reads it again.
TEST(ModelReader, AStoppedCheckEndsItsReaderAndAnswersOnlyItself) {
    TempCache cache;
    const ReaderStandIn standIn(ReaderStandIn::readerWaitingForInput(ModelReader::executable()));
    const QByteArray bytes = freshCopy("vision_classifier.onnx");
    CancellationToken stop;
    const quint64 before = ModelReader::startedCount();
    std::optional<EvaluationError> stopped;
    std::thread first([&] { stopped = thrownError([&] { ModelReader::check(loadContext, bytes, {}, &stop); }); });
    QFile starts(standIn.startsFile());
    while (!starts.exists())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::optional<EvaluationError> other;
    std::thread second([&] { other = thrownError([&] { ModelReader::check(loadContext, bytes); }); });
    while (ModelReader::waitingCount() == 0) // the second waits for the first's reader
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.cancel();
    first.join();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->errorCase(), EvaluationError::Case::userCancel);
    EXPECT_EQ(stopped->message(), loadContext + QStringLiteral("the check of the graph was stopped"));
    // The second check's own reader, waiting for input too, killed from outside.
    EXPECT_TRUE(standIn.kill(2));
    second.join();
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->message().contains("stopped from outside by signal 9")) << other->message().toStdString();
    EXPECT_EQ(ModelReader::startedCount(), before + 2);
    EXPECT_TRUE(rememberedVerdicts(cache).isEmpty());
}

// A run's stop reaches the reader checking its model's graph.
TEST(ModelReader, ARunsStopEndsTheReadersCheckOfItsModel) {
    TempCache cache;
    const ReaderStandIn standIn(ReaderStandIn::readerWaitingForInput(ModelReader::executable()));
    QTemporaryDir dir;
    writeFile(dir.filePath("waiting.onnx"), freshCopy("vision_classifier.onnx"));
    CancellationToken stop;
    std::thread stopper([&] {
        while (!QFile::exists(standIn.startsFile()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.cancel();
    });
    const EvaluationError error = thrownError([&] {
        OnnxModelRunner::evalCoreMLForImageInput(QUrl::fromLocalFile(dir.filePath("waiting.onnx")).toString(),
                                                 ModelType::imageClassification, {filledPicture(8, 8)}, &stop);
    });
    stopper.join();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    EXPECT_EQ(error.message(), loadContext + QStringLiteral("the check of the graph was stopped"));
    EXPECT_TRUE(rememberedVerdicts(cache).isEmpty());
}

// The preload's stop reaches the reader's check of a pipeline's graphs too.
TEST(ModelReader, AStopEndsTheReadersCheckOfAPipelinesGraphs) {
    TempCache cache;
    const ReaderStandIn standIn(ReaderStandIn::readerWaitingForInput(ModelReader::executable()));
    CancellationToken stop;
    std::thread stopper([&] {
        while (!QFile::exists(standIn.startsFile()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.cancel();
    });
    const EvaluationError error =
        thrownError([&] { DiffusionPipeline::load(fixturePath("vision_diffusion"), false, false, &stop); });
    stopper.join();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    EXPECT_TRUE(error.message().endsWith(QStringLiteral("the check of the graph was stopped")))
        << error.message().toStdString();
    EXPECT_TRUE(rememberedVerdicts(cache).isEmpty());
}

// A reader with other checks gives other verdicts: what an earlier build of
// it concluded does not answer for it.
TEST(ModelReader, AReaderOfAnotherBuildReadsTheGraphAgain) {
    TempCache cache;
    const QString buildReader = ModelReader::executable();
    const QByteArray bytes = freshCopy("vision_hostile_equal_constants.onnx");
    const quint64 before = ModelReader::startedCount();
    for (const QString& build : {QStringLiteral("# one build"), QStringLiteral("# a later build")}) {
        const ReaderStandIn standIn(build + '\n' + ReaderStandIn::runningTheReader(buildReader));
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(thrownError([&] { ModelReader::check(loadContext, bytes); }).message(), loadContext + segmentationFault);
    }
    EXPECT_EQ(ModelReader::startedCount(), before + 2);
    EXPECT_EQ(rememberedVerdicts(cache).size(), 2);
}

// An entry of model-reads that is not a verdict as this program writes it is
// none: the next start reads the graph again, and no entry makes it wait.
TEST(ModelReader, AnEntryThatIsNoVerdictIsIgnored) {
    TempCache cache;
    QTemporaryDir dir;
    const QString reads = cache.cachePath() + "/model-reads";
    const struct {
        const char* name;
        std::function<bool(const QString&)> make;
    } entries[] = {
        {"named pipe", [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }},
        {"folder", [](const QString& path) { return QDir().mkdir(path); }},
        {"refusal without a reason", [](const QString& path) { return writeFile(path, "memory\n"), true; }},
        {"pass with more", [](const QString& path) { return writeFile(path, "ok but not quite\n"), true; }},
        {"two lines", [](const QString& path) { return writeFile(path, "ok\nrefused later\n"), true; }},
        {"cut short", [](const QString& path) { return writeFile(path, "refused the importer's rea"), true; }},
        {"not text", [](const QString& path) { return writeFile(path, QByteArray("refused \xff\xfe\0", 11) + '\n'), true; }},
        {"too long", [](const QString& path) { return writeFile(path, "refused " + QByteArray(70 * 1024, 'x') + '\n'), true; }},
    };
    QStringList models;
    for (const auto& entry : entries) {
        // The entry the first reading writes, replaced.
        const QString model = dir.filePath(QString::number(models.size()) + ".onnx");
        writeFile(model, freshCopy("vision_classifier.onnx"));
        const QStringList known = QDir(reads).entryList(QDir::Files);
        ASSERT_NE(OnnxModel::load(model), nullptr);
        QStringList written = QDir(reads).entryList(QDir::Files);
        for (const QString& name : known)
            written.removeAll(name);
        ASSERT_EQ(written.size(), 1) << entry.name;
        ASSERT_TRUE(QFile::remove(reads + '/' + written[0]));
        ASSERT_TRUE(entry.make(reads + '/' + written[0])) << entry.name;
        models << model;
    }
    QProcess next;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUILLMARSH_NEXT_START_MODELS", models.join(':'));
    next.setProcessEnvironment(environment);
    next.setProcessChannelMode(QProcess::MergedChannels);
    next.start(QCoreApplication::applicationFilePath(),
               {"--gtest_also_run_disabled_tests", "--gtest_filter=ModelReader.DISABLED_TheNextStartReadsEachGraphAgain"});
    if (!next.waitForFinished(60000)) {
        next.kill();
        next.waitForFinished();
        FAIL() << "the next start waits: " << next.readAll().toStdString();
    }
    EXPECT_EQ(next.exitCode(), 0) << next.readAll().toStdString();
    // Each entry is a verdict again; a folder is left as it is.
    const QStringList verdicts = rememberedVerdicts(cache);
    EXPECT_EQ(verdicts, QStringList(qsizetype(std::size(entries)) - 1, QStringLiteral("ok")));
}

// Run by the test above as a process of its own.
TEST(ModelReader, DISABLED_TheNextStartReadsEachGraphAgain) {
    const QStringList models = qEnvironmentVariable("QUILLMARSH_NEXT_START_MODELS").split(':');
    for (const QString& model : models)
        EXPECT_NE(OnnxModel::load(model), nullptr) << model.toStdString();
    EXPECT_EQ(ModelReader::startedCount(), quint64(models.size()));
}

// The reader streams the graph from its input as the importer reads a file:
// the smallest address space that passes a graph given by its path passes it
// given on standard input too. Holding a copy of the graph would need its
// size again.
TEST(ModelReader, AGraphOnTheReadersInputNeedsNoMoreMemoryThanFromItsFile) {
    const QString graph = fixturePath("vision_reader_large_classifier.onnx");
    ASSERT_GT(QFileInfo(graph).size(), 60 * 1000 * 1000);
    const auto passes = [&](quint64 mebibytes, bool fromInput) {
        QProcess reader;
        if (fromInput)
            reader.setStandardInputFile(graph);
        reader.start(ModelReader::executable(),
                     {"--address-space", QString::number(mebibytes << 20), fromInput ? "-" : graph, "1,3,32,32"});
        EXPECT_TRUE(reader.waitForFinished(120000));
        return reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0 &&
               reader.readAllStandardOutput().startsWith("ok\n");
    };
    // The smallest limit, to 32 MiB, at which the file passes: a copy would
    // need its 60 MB more than that, past the 8 MiB the input is given over it.
    quint64 fails = 0, passing = 2048;
    ASSERT_TRUE(passes(passing, false));
    while (passing - fails > 32) {
        const quint64 middle = (fails + passing) / 2;
        (passes(middle, false) ? passing : fails) = middle;
    }
    EXPECT_TRUE(passes(passing + 8, true)) << "the file passes at " << passing << " MiB";
}

// OpenCV's refusal quotes the names a graph chooses, of any length and with
// any bytes: the reason is cut to a bound and cleaned, and remembered like
// any other; what the reader wrote to standard error reaches the log the
// same way.
TEST(ModelReader, ARefusalQuotingALongNameIsCutCleanedAndRemembered) {
    TempCache cache;
    LogCapture log;
    QTemporaryDir dir;
    writeFile(dir.filePath("long.onnx"), freshCopy("vision_hostile_concat_long_name.onnx"));
    const auto isClean = [](const QString& text) {
        return std::none_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    };
    const quint64 before = ModelReader::startedCount();
    const EvaluationError error = thrownError([&] { OnnxModel::load(dir.filePath("long.onnx")); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
    const QString reason = error.message().mid(loadContext.size());
    EXPECT_TRUE(error.message().startsWith(loadContext + "OpenCV") && reason.contains("onnx_node!?[31m") &&
                reason.endsWith("nnn..."))
        << error.message().left(300).toStdString();
    EXPECT_LE(reason.size(), ModelReader::reasonBytes);
    EXPECT_TRUE(isClean(reason));

    OnnxModel::releaseLoaded();
    EXPECT_EQ(thrownError([&] { OnnxModel::load(dir.filePath("long.onnx")); }).message(), error.message());
    EXPECT_EQ(ModelReader::startedCount(), before + 1);
    EXPECT_EQ(rememberedVerdicts(cache), QStringList("refused " + reason));

    const QList<LogCapture::Record> records = log.records("ModelReader");
    ASSERT_EQ(records.size(), 1);
    const QString logged = records[0].message;
    EXPECT_TRUE(logged.startsWith("the model reader wrote to standard error: ") && logged.contains("onnx_node!?[31m") &&
                logged.contains(" more bytes left out)"))
        << logged.left(300).toStdString();
    EXPECT_LE(logged.size(), ModelReader::reasonBytes + 100);
    EXPECT_TRUE(isClean(logged));
}

namespace {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
quint64 statusBytes(const char* field) {
    for (const QByteArray& line : readFile("/proc/self/status").split('\n'))
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').first().toULongLong() << 10;
    return 0;
}

} // namespace

// The importer keeps its own copy of the file while it builds the graph's
// constants beside it: the application holds none of its own then, so that a
// graph the reader passed fits the application as it fitted the reader. Past
// what the network keeps, the import holds twice the graph (the importer's
// copy and the constants it builds); a copy of ours would make it three times.
TEST(ModelReader, AGraphIsImportedWithNoCopyOfOursBesideTheImporters) {
#if defined(QUILLMARSH_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory back and pads every block";
#endif
    TempCache cache;
    QTemporaryDir dir;
    writeFile(dir.filePath("large.onnx"), freshCopy("vision_reader_large_classifier.onnx"));
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUILLMARSH_NEXT_START_MODELS", dir.filePath("large.onnx"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=ModelReader.DISABLED_ImportPeak"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAllStandardOutput();
    const qsizetype at = output.indexOf("import: peak ");
    ASSERT_GE(at, 0) << output.toStdString();
    const QList<QByteArray> words = output.mid(at).split('\n').first().split(' ');
    ASSERT_EQ(words.size(), 7) << output.toStdString();
    const quint64 peak = words[2].toULongLong(), kept = words[4].toULongLong(), size = words[6].toULongLong();
    EXPECT_GT(size, 60u * 1000 * 1000);
    EXPECT_LE(peak - std::min(peak, kept), size * 5 / 2) << "peak " << peak << ", kept " << kept << ", size " << size;
}

// Run by the test above as a process of its own: what loading the model
// costs at its peak and what stays, beside its size, in bytes.
TEST(ModelReader, DISABLED_ImportPeak) {
    const QString model = qEnvironmentVariable("QUILLMARSH_NEXT_START_MODELS");
    const quint64 before = statusBytes("VmRSS");
    ASSERT_NE(OnnxModel::load(model), nullptr);
    std::printf("import: peak %llu kept %llu size %llu\n", (unsigned long long)(statusBytes("VmHWM") - before),
                (unsigned long long)(statusBytes("VmRSS") - before), (unsigned long long)QFileInfo(model).size());
}
