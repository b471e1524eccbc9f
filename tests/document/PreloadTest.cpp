/*
 * Exercises ProgramViewModel::preload end to end. The model URLs of a document's blocks are
 * fetched from a local ModelServer or copied from file URLs into cache entries; ONNX files are
 * checked and compiled, ZIP archives are unpacked, and stable diffusion pipelines are loaded
 * through the shared VisionRuntime. StatusRecorder turns every status ProcessingInfo publishes
 * into text, so the tests compare status sequences, and LogCapture lets them look for log lines.
 * The fixture swaps in its own runtime and restores the earlier one afterwards. Errors come back
 * as EvaluationError, and cancellation goes through cancelAllDownloads.
 */
#include "DocumentTestSupport.h"

#include "core/CacheLeftovers.h"
#include "core/DownloadParts.h"
#include "core/EvaluatorContext.h"
#include "core/FileDescriptor.h"
#include "core/RuntimeUtils.h"
#include "core/Post.h"
#include "document/ExpressionDescription.h"
#include "document/ProgramViewModel.h"
#include "document/ZipExtractor.h"
#include "support/IdleVisionRuntime.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"
#include "vision/ReaderStandIn.h"
#include "vision/VisionRuntimeImplementation.h"

#include <QDirIterator>
#include <QThreadPool>
#include <QUuid>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Every status the preload publishes, rendered as text, from any thread.
class StatusRecorder {
public:
    // Subscribing and then clearing under the same lock leaves only the statuses published after
    // construction. The callback can run on any thread, which is why every access to the list
    // takes m_mutex.
    explicit StatusRecorder(ProcessingInfo& info) : m_info(info) {
        m_token = info.preloadState().subscribe([this](const StatusState& s) {
            std::lock_guard lock(m_mutex);
            m_states << render(s);
        });
        std::lock_guard lock(m_mutex);
        m_states.clear(); // the current value, handed over at once
    }
    // The callback captures this, so it has to be unsubscribed through its token before the
    // recorder goes away.
    ~StatusRecorder() { m_info.preloadState().unsubscribe(m_token); }

    // Hands back a copy taken under the lock, because a preload may still be appending from
    // another thread.
    QStringList states() const {
        std::lock_guard lock(m_mutex);
        return m_states;
    }

    // Produces the exact strings the tests compare against. Only downloading and processing
    // include the fraction, and a failed status without an error renders as "failed()".
    static QString render(const StatusState& s) {
        switch (s.state) {
        case StatusState::Case::downloading:
            return QStringLiteral("downloading(%1, %2)").arg(s.message).arg(s.fraction);
        case StatusState::Case::processing:
            return QStringLiteral("processing(%1, %2)").arg(s.message).arg(s.fraction);
        case StatusState::Case::uncompressing:
            return QStringLiteral("uncompressing(%1)").arg(s.message);
        case StatusState::Case::loading:
            return QStringLiteral("loading(%1)").arg(s.message);
        case StatusState::Case::failed:
            return QStringLiteral("failed(%1)").arg(s.error ? s.error->fullDescription() : QString());
        case StatusState::Case::ready:
            return QStringLiteral("ready");
        }
        return QString();
    }

private:
    ProcessingInfo& m_info;
    int m_token = 0;
    mutable std::mutex m_mutex;
    QStringList m_states;
};

// Counts unloadResources calls. The count is atomic because tests read it after waiting on the
// global thread pool rather than on the thread that unloaded.
class FakePipeline : public StableDiffusionPipeline {
public:
    void unloadResources() override { ++unloads; }
    std::atomic<int> unloads{0};
};

// The image generation runtime is another library; only pipeline loading is used here.
class PipelineRuntime : public test::IdleVisionRuntime {
public:
    // Under the mutex, records the folder, both flags and the sorted file names of each load, then
    // returns a new FakePipeline. Tests can then count loads and check that the pipeline cache
    // hands back this very object.
    std::shared_ptr<StableDiffusionPipeline> loadStableDiffusionPipeline(const QString& folder, bool disableSafety,
                                                                         bool reduceMemory,
                                                                         const CancellationToken*) override {
        std::lock_guard lock(mutex);
        loadedFolders << folder;
        flags << std::make_pair(disableSafety, reduceMemory);
        // The folder is listed at load time because a later preload may unpack new contents over
        // it.
        QStringList entries = QDir(folder).entryList(QDir::Files);
        entries.sort();
        folderContents << entries;
        auto pipeline = std::make_shared<FakePipeline>();
        pipelines << pipeline;
        return pipeline;
    }

    std::mutex mutex;
    QStringList loadedFolders;
    QList<QStringList> folderContents;
    QList<std::pair<bool, bool>> flags;
    QList<std::shared_ptr<FakePipeline>> pipelines;
};

class PreloadTest : public ::testing::Test {
protected:
    // Model files are checked by the vision runtime, as in the application.
    PreloadTest() { installVisionRuntime(); }
    // Puts back the runtime that was shared before this test.
    ~PreloadTest() override {
        VisionRuntime::setShared(m_previousRuntime);
        ZipExtractor::waitForDiscards(); // what a failed unpacking made, before the cache folder goes
    }

    std::unique_ptr<ProgramViewModel> document(const QList<Expression>& blocks) {
        return std::make_unique<ProgramViewModel>(programOf(blocks));
    }
    static void preload(ProgramViewModel& vm) {
        offGui([&] { vm.preload(); });
    }
    static EvaluationError preloadError(ProgramViewModel& vm) {
        return thrownError([&] { preload(vm); });
    }
    // Lists everything in the cache folder except the dot entries.
    QStringList cacheFolderEntries() const { return QDir(m_cache.cachePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }
    // The unzip-* folders are unpacking work folders, so any name in this list after a preload is
    // a leftover.
    QStringList unzipLeftovers() const {
        return QDir(m_cache.cachePath()).entryList({QStringLiteral("unzip-*")}, QDir::AllEntries);
    }

    TempCache m_cache;
    LogCapture m_capture;
    // A local HTTP server that counts requests per path; tests use it to prove a cached model was
    // not fetched again.
    ModelServer m_server;
    // Members are initialised before the constructor body runs, so this captures the runtime in
    // place before installVisionRuntime replaces it.
    std::shared_ptr<VisionRuntime> m_previousRuntime = VisionRuntime::shared();
};

TEST_F(PreloadTest, DownloadsEachDistinctUrlOnceThenPreparesAndEndsReady) {
    const QByteArray onnx = readFile(fixturePath(QStringLiteral("document_tiny.onnx")));
    ASSERT_FALSE(onnx.isEmpty());
    m_server.serve(QStringLiteral("m.mlmodel"), onnx);
    const QString zipPath = m_cache.root() + QStringLiteral("/archive.zip");
    writeZip(zipPath, {{QStringLiteral("model.onnx"), onnx}, {QStringLiteral("labels.txt"), "a\nb\n"}});
    m_server.serve(QStringLiteral("z.zip"), readFile(zipPath));

    const Expression compiled = modelBlock(m_server.url(QStringLiteral("m.mlmodel")));
    const Expression archived = modelBlock(m_server.url(QStringLiteral("z.zip")));
    // Two of the three blocks share one URL, so only two distinct downloads are expected and each
    // path is requested once.
    Expression sharing = modelBlock(m_server.url(QStringLiteral("m.mlmodel")));
    auto vm = document({compiled, archived, sharing});
    StatusRecorder recorder(*vm->processingInfo());
    preload(*vm);

    EXPECT_EQ(m_server.requests(QStringLiteral("m.mlmodel")), 1);
    EXPECT_EQ(m_server.requests(QStringLiteral("z.zip")), 1);
    const QStringList states = recorder.states();
    ASSERT_FALSE(states.isEmpty());
    // The second number is the total of distinct URLs, not what is left: it stays 2 once both are
    // downloaded, and the fraction goes from 0 to 1.
    EXPECT_EQ(states.first(), QStringLiteral("downloading(Downloaded 0 resources, 2 remains, 0)"));
    EXPECT_TRUE(states.contains(QStringLiteral("downloading(Downloaded 2 resources, 2 remains, 1)"))) << states.join('\n').toStdString();
    // The downloaded .mlmodel is compiled, reported at fraction 0, while the archive is
    // uncompressed and named by its block's description.
    EXPECT_TRUE(states.contains(QStringLiteral("processing(compiling model: m.mlmodel, 0)")));
    EXPECT_TRUE(states.contains(QStringLiteral("uncompressing(decompressing model: ") +
                                ExpressionDescription::describe(archived) + QLatin1Char(')')));
    EXPECT_EQ(states.last(), QStringLiteral("ready"));
    // Progress stops with its download: nothing after the final status.
    EXPECT_EQ(states.count(QStringLiteral("ready")), 1);

    // Both cache entries end up as folders holding model.onnx, one compiled from the served file
    // and one unpacked from the archive.
    EXPECT_EQ(readFile(cacheEntry(*compiled.url) + QStringLiteral("/model.onnx")), onnx);
    EXPECT_EQ(readFile(cacheEntry(*archived.url) + QStringLiteral("/model.onnx")), onnx);
    // Once the preload ends, the per-URL progress and task maps are empty again.
    EXPECT_TRUE(vm->processingInfo()->urlsDownloadState().isEmpty());
    EXPECT_TRUE(vm->processingInfo()->urlsDownloadTaskMap().isEmpty());
    const QStringList lines = m_capture.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Downloaded 2 resources, 2 remains")));
    EXPECT_TRUE(m_capture.contains(QStringLiteral("done preloading: Expression(id: \"") + compiled.id));
}

TEST_F(PreloadTest, ASecondPreloadFindsEverythingPreparedAndMakesNoRequests) {
    m_server.serve(QStringLiteral("m.mlmodel"), readFile(fixturePath(QStringLiteral("document_tiny.onnx"))));
    const Expression block = modelBlock(m_server.url(QStringLiteral("m.mlmodel")));
    auto vm = document({block});
    preload(*vm);
    // The first preload fills the cache; the recorder is created only afterwards so that it sees
    // the second preload alone.
    ASSERT_EQ(m_server.totalRequests(), 1);

    m_capture.clear();
    StatusRecorder recorder(*vm->processingInfo());
    preload(*vm);
    EXPECT_EQ(m_server.totalRequests(), 1);
    EXPECT_TRUE(m_capture.lines().contains(QStringLiteral("file existed ") + *block.url));
    EXPECT_TRUE(m_capture.lines().contains(QStringLiteral("url ") + *block.url + QStringLiteral(" is compiled ") +
                                           RuntimeUtils::cachePath(*block.url)));
    // Although nothing is fetched, the second preload still reports 0 of 1 and 1 of 1 before
    // ready, and the log shows the cached file and its compiled path were found.
    EXPECT_EQ(recorder.states(), (QStringList{QStringLiteral("downloading(Downloaded 0 resources, 1 remains, 0)"),
                                              QStringLiteral("downloading(Downloaded 1 resources, 1 remains, 1)"),
                                              QStringLiteral("ready")}));
}

TEST_F(PreloadTest, CacheFoldersWithAnyLegalNamePreloadAndRun) {
    m_server.serve(QStringLiteral("m.mlmodel"), readFile(fixturePath(QStringLiteral("document_tiny.onnx"))));
    Expression block = modelBlock(m_server.url(QStringLiteral("m.mlmodel")));
    block.saliencyType = SaliencyType::disabled; // runnable as it stands
    block.showConfirmer = false;
    // Each name holds a character that a URL would treat specially: a blank, '#', '?', '%', a
    // literal "%20" that could pass for an encoded blank, and non-ASCII letters. The cache path
    // therefore has to stay a plain path throughout.
    const QStringList folderNames{QStringLiteral("with blank"), QStringLiteral("hash#mark"), QStringLiteral("what?"),
                                  QStringLiteral("100%"), QStringLiteral("100%20"), QStringLiteral("jos\u00e9 \u6587")};
    int expectedRequests = 0;
    for (const QString& name : folderNames) {
        SCOPED_TRACE(name.toStdString());
        const QString home = m_cache.root() + QLatin1Char('/') + name;
        // Moving HOME and XDG_CACHE_HOME moves the cache, and the assertion checks that cacheEntry
        // follows. Each round therefore starts from an empty cache and adds exactly one request.
        qputenv("HOME", home.toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/cache")).toLocal8Bit());
        ASSERT_TRUE(cacheEntry(*block.url).startsWith(home + QLatin1Char('/')));

        auto vm = document({block});
        preload(*vm);
        EXPECT_EQ(m_server.requests(QStringLiteral("m.mlmodel")), ++expectedRequests);
        EXPECT_TRUE(QFileInfo(cacheEntry(*block.url) + QStringLiteral("/model.onnx")).isFile());

        std::optional<QString> outcome;
        // run returns whether the run started; its callback gets a null exception_ptr on success.
        ASSERT_TRUE(vm->run([&](std::exception_ptr error) {
            outcome = error ? toEvaluationError(error).fullDescription() : QStringLiteral("success");
        }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 60000));
        EXPECT_EQ(*outcome, QStringLiteral("success"));
        // The run itself makes no further request.
        EXPECT_EQ(m_server.requests(QStringLiteral("m.mlmodel")), expectedRequests);
    }
}

TEST_F(PreloadTest, AnOnnxFileServedOrChosenLocallyIsCompiledAndRuns) {
    const QByteArray onnx = readFile(fixturePath(QStringLiteral("document_tiny.onnx")));
    ASSERT_FALSE(onnx.isEmpty());
    m_server.serve(QStringLiteral("net.onnx"), onnx);
    // As the file chooser names it: a percent-encoded file URL.
    const QString local = m_cache.root() + QStringLiteral("/my models/net.onnx");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(local).path()));
    writeFile(local, onnx);
    // Full encoding turns the blank in "my models" into %20, which is exactly what the assertion
    // checks.
    const QString localUrl = QUrl::fromLocalFile(local).toString(QUrl::FullyEncoded);
    ASSERT_TRUE(localUrl.contains(QStringLiteral("%20")));
    // An ending in capitals, as the chooser offers it, is the same kind of file.
    const QString capitals = m_cache.root() + QStringLiteral("/my models/NET.ONNX");
    writeFile(capitals, onnx);
    const QString capitalsUrl = QUrl::fromLocalFile(capitals).toString(QUrl::FullyEncoded);

    // Only the first URL is remote, so the server sees exactly one request for net.onnx over the
    // whole loop.
    for (const QString& url : {m_server.url(QStringLiteral("net.onnx")), localUrl, capitalsUrl}) {
        SCOPED_TRACE(url.toStdString());
        Expression block = modelBlock(url, ModelType::imageToImage);
        block.saliencyType = SaliencyType::disabled;
        block.showConfirmer = false;
        auto vm = document({block});
        ASSERT_FALSE(vm->staticAnalysisError());
        StatusRecorder recorder(*vm->processingInfo());
        preload(*vm);
        EXPECT_TRUE(recorder.states().contains(
            QStringLiteral("processing(compiling model: %1, 0)").arg(QUrl(url).fileName())))
            << recorder.states().join('\n').toStdString();
        EXPECT_EQ(recorder.states().last(), QStringLiteral("ready"));
        EXPECT_EQ(readFile(cacheEntry(url) + QStringLiteral("/model.onnx")), onnx);

        std::optional<QString> outcome;
        ASSERT_TRUE(vm->run([&](std::exception_ptr error) {
            outcome = error ? toEvaluationError(error).fullDescription() : QStringLiteral("success");
        }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 60000));
        EXPECT_EQ(*outcome, QStringLiteral("success"));

        // The compiled graph runs on a picture; its Relu gives the picture back.
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(QColor(200, 100, 50));
        ValueList outputs;
        offGui([&] { outputs = vm->evaluator()->evaluate(block, {Value(picture)}); });
        // The image-to-image graph gives two values, and the first is the image checked channel by
        // channel.
        ASSERT_EQ(outputs.size(), 2);
        ASSERT_TRUE(outputs[0].isImage());
        const QColor made = outputs[0].image().pixelColor(1, 1);
        EXPECT_NEAR(made.red(), 200, 1);
        EXPECT_NEAR(made.green(), 100, 1);
        EXPECT_NEAR(made.blue(), 50, 1);
    }
    EXPECT_EQ(m_server.requests(QStringLiteral("net.onnx")), 1);

    // A ".onnx" file that is no graph is refused from its first bytes and is not kept.
    m_server.serve(QStringLiteral("bad.onnx"), readFile(fixturePath(QStringLiteral("document_not_a_model.onnx"))));
    auto vm = document({modelBlock(m_server.url(QStringLiteral("bad.onnx")))});
    const EvaluationError error = preloadError(*vm);
    // Its cause said once.
    EXPECT_EQ(error.message(), QStringLiteral("cannot download the file ") + m_server.url(QStringLiteral("bad.onnx")) +
                                   QStringLiteral(": it is not an ONNX graph: byte 0 starts no field of a graph"));
    // A refused download leaves no cache entry behind.
    EXPECT_FALSE(QFileInfo::exists(cacheEntry(m_server.url(QStringLiteral("bad.onnx")))));
}

TEST_F(PreloadTest, AFileThatIsNoOnnxGraphFailsClearlyAndIsNotKept) {
    // The content is checked as an ONNX graph even when it is served under an .mlmodel name.
    m_server.serve(QStringLiteral("m.mlmodel"), readFile(fixturePath(QStringLiteral("document_not_a_model.onnx"))));
    const Expression block = modelBlock(m_server.url(QStringLiteral("m.mlmodel")));
    auto vm = document({block});
    const EvaluationError error = preloadError(*vm);
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot download the file ") + *block.url +
                                           QStringLiteral(": it is not an ONNX graph")))
        << error.message().toStdString();
    // The entry is gone after the failure; the second request below confirms that nothing stale
    // was kept to be found again.
    EXPECT_FALSE(QFileInfo::exists(cacheEntry(*block.url)));

    // Not a poisoned entry: the next preload fetches the model again.
    m_server.serve(QStringLiteral("m.mlmodel"), readFile(fixturePath(QStringLiteral("document_tiny.onnx"))));
    preload(*vm);
    EXPECT_EQ(m_server.requests(QStringLiteral("m.mlmodel")), 2);
    EXPECT_TRUE(QFileInfo(cacheEntry(*block.url) + QStringLiteral("/model.onnx")).isFile());
}

TEST_F(PreloadTest, AGraphThatCannotBeReadSafelyFailsThePreloadAndTheDocumentStaysUsable) {
    const struct {
        const char* model;
        EvaluationError::Case errorCase;
        QString reason;
    } cases[] = {
        {"vision_hostile_equal_constants.onnx", EvaluationError::Case::unknownError,
         QStringLiteral("reading it stopped with signal 11 (Segmentation fault)")},
        {"vision_hostile_fill_shape_of_sum.onnx", EvaluationError::Case::highMemoryUsage,
         QStringLiteral("it needed more memory than a run may use (4096 MiB)")},
    };
    for (const auto& c : cases) {
        m_server.serve(QStringLiteral("m.mlmodel"), readFile(fixturePath(QString::fromLatin1(c.model))));
        const Expression block = modelBlock(m_server.url(QStringLiteral("m.mlmodel")));
        auto vm = document({block});
        const EvaluationError error = preloadError(*vm);
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.model;
        EXPECT_EQ(error.message(), "cannot load model: the file could not be read safely: " + c.reason) << c.model;
        EXPECT_FALSE(QFileInfo::exists(cacheEntry(*block.url))) << c.model;

        // The same document preloads once the model is sound.
        m_server.serve(QStringLiteral("m.mlmodel"), readFile(fixturePath(QStringLiteral("document_tiny.onnx"))));
        preload(*vm);
        EXPECT_TRUE(QFileInfo(cacheEntry(*block.url) + QStringLiteral("/model.onnx")).isFile()) << c.model;
        // Releasing loaded models and deleting the entry means the next case downloads and checks
        // its file afresh.
        VisionRuntime::shared()->releaseLoadedModels();
        QDir(cacheEntry(*block.url)).removeRecursively();
    }
}

TEST_F(PreloadTest, AFailedDownloadPublishesFailedAfterTheOthersFinished) {
    m_server.serve(QStringLiteral("ok.mlmodel"), readFile(fixturePath(QStringLiteral("document_tiny.onnx"))));
    const Expression good = modelBlock(m_server.url(QStringLiteral("ok.mlmodel")));
    const Expression missing = modelBlock(m_server.url(QStringLiteral("missing.mlmodel")));
    // The missing block comes first, yet the failure is published only after the good download has
    // finished.
    auto vm = document({missing, good});
    StatusRecorder recorder(*vm->processingInfo());
    const EvaluationError error = preloadError(*vm);

    EXPECT_EQ(error.fullDescription(), QStringLiteral("networkFailure(\"cannot download file with url: ") +
                                           *missing.url + QStringLiteral(" with error: HTTP 404\")"));
    EXPECT_EQ(recorder.states().last(), QStringLiteral("failed(") + error.fullDescription() + QLatin1Char(')'));
    // The other download completed and stays, not yet prepared.
    EXPECT_TRUE(QFileInfo(cacheEntry(*good.url)).isFile());
    EXPECT_FALSE(QFileInfo::exists(cacheEntry(*missing.url)));
    const auto states = vm->processingInfo()->urlsDownloadState();
    // Download states remain after a failure: 1.0 for the finished URL, 0.0 for the one that got a
    // 404.
    EXPECT_EQ(states.value(*good.url), 1.0);
    EXPECT_EQ(states.value(*missing.url), 0.0);
    // The block whose model did not come is the one shown failed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->runtimeError().has_value(); }));
    EXPECT_EQ(vm->runtimeError()->first.id, missing.id);
    EXPECT_EQ(vm->runtimeError()->second.fullDescription(), error.fullDescription());
}

// A model refused while it is prepared is that block's error, as a run's
// would be, until a preload of it succeeds; a run's own error outlives a
// preload.
TEST_F(PreloadTest, AModelRefusedAtPreloadIsTheErrorOfItsBlockUntilItPreloads) {
    const QString path = m_cache.root() + QStringLiteral("/my-model.onnx");
    writeFile(path, readFile(fixturePath(QStringLiteral("vision_hostile_gather_axis_constant.onnx"))));
    Expression failing; // a block no run gets through
    // A block of unknown type passes static analysis but fails whenever a run reaches it.
    failing.type = ASTType::unknown;
    const Expression refused = modelBlock(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
    auto vm = document({failing, refused});
    ASSERT_FALSE(vm->staticAnalysisError());

    const EvaluationError error = preloadError(*vm);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot load model: the file could not be read safely")))
        << error.message().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->runtimeError().has_value(); }));
    // The error is attached to the refused block, even though the failing block comes first in the
    // document.
    EXPECT_EQ(vm->runtimeError()->first.toJson(), refused.toJson());
    EXPECT_EQ(vm->runtimeError()->second.fullDescription(), error.fullDescription());

    // Still refused: a run fails before any block runs, and the block stays marked.
    std::optional<QString> outcome;
    ASSERT_TRUE(vm->run([&](std::exception_ptr e) { outcome = toEvaluationError(e).fullDescription(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 60000));
    // The run fails with the preload's error before the failing block runs, so the mark stays on
    // the refused block.
    EXPECT_EQ(*outcome, error.fullDescription());
    // A short pause gives any late post a chance to change the mark before it is checked.
    QTest::qWait(50);
    ASSERT_TRUE(vm->runtimeError());
    EXPECT_EQ(vm->runtimeError()->first.id, refused.id);

    // The file exported again under its name preloads, and the mark goes.
    writeFile(path, readFile(fixturePath(QStringLiteral("document_tiny.onnx"))));
    preload(*vm);
    // Once a preload of the block succeeds, its mark is cleared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm->runtimeError(); }));

    // An error of the run itself is left to the next run.
    outcome.reset();
    ASSERT_TRUE(vm->run([&](std::exception_ptr e) { outcome = toEvaluationError(e).fullDescription(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value() && vm->runtimeError().has_value(); }, 60000));
    // This time the run gets as far as the unknown block, so that block carries the run's error.
    EXPECT_EQ(vm->runtimeError()->first.id, failing.id);
    // A preload that succeeds does not clear an error that came from a run.
    preload(*vm);
    QTest::qWait(50);
    ASSERT_TRUE(vm->runtimeError());
    EXPECT_EQ(vm->runtimeError()->first.id, failing.id);
}

// What the image-to-image block's graph makes of an orange picture: the red
// of its result (Relu gives 200 back, Tanh about 167).
int redAfter(ProgramViewModel& vm, const Expression& block) {
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(QColor(200, 100, 50));
    ValueList outputs;
    offGui([&] { outputs = vm.evaluator()->evaluate(block, {Value(picture)}); });
    // Gives -1 unless the result is two values with an image first, so the caller's EXPECT_NEAR
    // fails visibly instead of reading a missing image.
    return outputs.size() == 2 && outputs[0].isImage() ? outputs[0].image().pixelColor(1, 1).red() : -1;
}

// Writes the file in place (same inode) and gives it back its modification time.
void overwriteKeepingTime(const QString& path, const QByteArray& bytes) {
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    writeFile(path, bytes);
    // UTIME_OMIT leaves the access time as it is, and the second entry restores the old
    // modification time, in seconds and nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    // Same size, same inode and same modification time: a change check based on this metadata
    // alone would see no difference.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(PreloadTest, ALocalModelExportedAgainUnderItsNameRunsTheNewGraph) {
    const QByteArray relu = readFile(fixturePath(QStringLiteral("document_tiny.onnx")));
    const QByteArray tanh = readFile(fixturePath(QStringLiteral("document_tiny_tanh.onnx")));
    // Equal sizes rule out the file size as the way the change is noticed.
    ASSERT_EQ(relu.size(), tanh.size());
    const QString path = m_cache.root() + QStringLiteral("/my-model.onnx");
    writeFile(path, relu);
    Expression block = modelBlock(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded), ModelType::imageToImage);
    block.saliencyType = SaliencyType::disabled;
    block.showConfirmer = false;
    auto vm = document({block});
    preload(*vm);
    EXPECT_NEAR(redAfter(*vm, block), 200, 1);

    // Unchanged, the prepared copy serves.
    m_capture.clear();
    preload(*vm);
    EXPECT_TRUE(m_capture.lines().contains(QStringLiteral("file existed ") + *block.url));
    EXPECT_NEAR(redAfter(*vm, block), 200, 1);

    // Another graph of the same size written over it, its modification time
    // put back: the same document runs the new graph.
    overwriteKeepingTime(path, tanh);
    m_capture.clear();
    preload(*vm);
    // The log reports the file as changed although its size, inode and time are all unchanged, so
    // detection looks beyond that metadata, and the new Tanh graph is what runs.
    EXPECT_TRUE(m_capture.lines().contains(QStringLiteral("file changed ") + *block.url));
    EXPECT_NEAR(redAfter(*vm, block), 167, 1);

    // As after a restart: a new document, no model loaded, the same cache.
    vm.reset();
    VisionRuntime::shared()->releaseLoadedModels();
    vm = document({block});
    m_capture.clear();
    preload(*vm);
    // After the simulated restart, the cache entry matches the current file, so it counts as
    // existing and runs Tanh.
    EXPECT_TRUE(m_capture.lines().contains(QStringLiteral("file existed ") + *block.url));
    EXPECT_NEAR(redAfter(*vm, block), 167, 1);

    // Saved as editors do, through a new file renamed over the old one.
    writeFile(path + QStringLiteral(".new"), relu);
    // Renaming gives the path a new inode, and the preload picks up the Relu content again.
    ASSERT_EQ(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(), QFile::encodeName(path).constData()), 0);
    preload(*vm);
    EXPECT_NEAR(redAfter(*vm, block), 200, 1);

    // A file that is gone is no reason to run its old copy.
    QFile::remove(path);
    const EvaluationError gone = preloadError(*vm);
    // Once the source is gone, the preload fails with resourceNotFound instead of falling back to
    // the cached copy.
    EXPECT_EQ(gone.fullDescription(),
              QStringLiteral("resourceNotFound(\"the file ") + path + QStringLiteral(" does not exist\")"));
}

// A model block whose file is missing or is a named pipe (chosen in the
// editor or named by the document) fails its preload at once, with the
// reason at the block.
TEST_F(PreloadTest, AModelFileThatIsMissingOrNoRegularFileFailsItsBlockAtOnce) {
    const NamedPipe pipe(m_cache.root() + QStringLiteral("/pipe.onnx"));
    const QString missing = m_cache.root() + QStringLiteral("/missing.mlmodel");
    const std::pair<QString, QString> cases[] = {
        {pipe.path(), QStringLiteral("the file ") + pipe.path() + QStringLiteral(" is a named pipe, not a regular file")},
        {missing, QStringLiteral("the file ") + missing + QStringLiteral(" does not exist")},
    };
    // Both cases must fail with resourceNotFound, a final failed status and the block marked with
    // the same error, and neither may leave a cache entry.
    for (const auto& [path, message] : cases) {
        const Expression block = modelBlock(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
        auto vm = document({block});
        StatusRecorder recorder(*vm->processingInfo());
        const EvaluationError error = thrownError([&, &vm = *vm] {
            // The preload runs through offGui with a 10 s limit and a callback that releases the
            // pipe.
            offGui([&] { vm.preload(); }, 10000, [&] { pipe.release(); });
        });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::resourceNotFound);
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(recorder.states().last(), QStringLiteral("failed(") + error.fullDescription() + QLatin1Char(')'));
        ASSERT_TRUE(QTest::qWaitFor([&] { return vm->runtimeError().has_value(); }));
        EXPECT_EQ(vm->runtimeError()->first.id, block.id);
        EXPECT_EQ(vm->runtimeError()->second.fullDescription(), error.fullDescription());
        EXPECT_FALSE(QFileInfo::exists(cacheEntry(*block.url)));
    }
}

namespace {

// Starts the preload, stops it as the person does once `reached` holds, and
// answers how it ended once all it posted to the window's thread has run; the
// stop is to take effect within 10 s.
std::optional<EvaluationError> stoppedPreload(ProgramViewModel& vm, const std::function<bool()>& reached) {
    std::atomic<bool> done{false};
    std::optional<EvaluationError> error;
    // The preload runs on its own thread so that this one keeps handling events inside qWaitFor.
    std::thread worker([&] {
        error = thrownError([&] { vm.preload(); });
        // Atomic because the waiting thread reads it before join.
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor(reached, 30000));
    // This is the stop the person triggers: every download, and the work that follows them, is
    // cancelled.
    vm.processingInfo()->cancelAllDownloads();
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    // error is read only after join, so the worker's write to it is visible here.
    worker.join();
    // Posts run in order: what the preload posted runs before this.
    bool delivered = false;
    post(&vm, [&delivered] { delivered = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return delivered; }, 30000));
    return error;
}

} // namespace

TEST_F(PreloadTest, StoppingTheDownloadsFailsThePreload) {
    PartialServer stalling(1'000'000, 1000, /*drop=*/false);
    const Expression block = modelBlock(stalling.url());
    auto vm = document({block});
    const std::optional<EvaluationError> error =
        stoppedPreload(*vm, [&] { return !vm->processingInfo()->urlsDownloadTaskMap().isEmpty(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fullDescription(),
              QStringLiteral("userCancel(\"the download of ") + stalling.url() + QStringLiteral(" was stopped\")"));
    // The person stopped it: no block is marked as failed.
    EXPECT_FALSE(vm->runtimeError());
}

// The stop reaches the preload after its copy too: the reader checking the
// graph (here one that would wait for ever) is ended, and the preload fails
// as stopped, with no block marked.
TEST_F(PreloadTest, StoppingThePreloadEndsTheReadersCheck) {
    const ReaderStandIn standIn(ReaderStandIn::readerWaitingForInput(ModelReader::executable()));
    const QString path = m_cache.root() + QStringLiteral("/waiting.onnx");
    // Content of its own, which no earlier check remembers a verdict of.
    const QByteArray text = QUuid::createUuid().toByteArray();
    writeFile(path, readFile(fixturePath(QStringLiteral("document_tiny.onnx"))) + char(0x32) + char(text.size()) + text);
    const Expression block = modelBlock(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded), ModelType::imageToImage);
    auto vm = document({block});
    const std::optional<EvaluationError> error =
        stoppedPreload(*vm, [&] { return QFile::exists(standIn.startsFile()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), EvaluationError::Case::userCancel) << error->fullDescription().toStdString();
    EXPECT_FALSE(vm->runtimeError());
    // Even a stop during the check leaves no download task behind.
    EXPECT_TRUE(vm->processingInfo()->urlsDownloadTaskMap().isEmpty());
}

TEST_F(PreloadTest, ASnippetWithAStaticErrorIsNotPreloaded) {
    auto vm = document({invalidFirstBlock(), modelBlock(m_server.url(QStringLiteral("m.mlmodel")))});
    ASSERT_TRUE(vm->staticAnalysisError());
    // A marker state that should survive, showing the preload never touches the download states.
    vm->processingInfo()->setDownloadState(QStringLiteral("earlier"), 0.5);
    StatusRecorder recorder(*vm->processingInfo());
    preload(*vm);
    // A static error stops the preload before it publishes any status or makes any request.
    EXPECT_TRUE(recorder.states().isEmpty());
    EXPECT_EQ(m_server.totalRequests(), 0);
    EXPECT_EQ(vm->processingInfo()->urlsDownloadState().value(QStringLiteral("earlier")), 0.5);
}

TEST_F(PreloadTest, NoModelBlocksGoesStraightToReady) {
    auto vm = document({});
    StatusRecorder recorder(*vm->processingInfo());
    preload(*vm);
    // With no models the count is 0 of 0 at fraction 0, followed straight by ready.
    EXPECT_EQ(recorder.states(), (QStringList{QStringLiteral("downloading(Downloaded 0 resources, 0 remains, 0)"),
                                              QStringLiteral("ready")}));
}

// Archives placed at the cache path, as if downloaded earlier.
struct ArchiveCase {
    const char* name;
    QList<ZipEntry> entries;
    ModelType modelType;
    QStringList expectedFiles; // below the cache entry; empty: the unpacking fails
    // The expected ending of the error message; it is used only when expectedFiles is empty.
    const char* refusal = "";
};

TEST_F(PreloadTest, UnpacksArchivesIntoTheCacheEntry) {
    VisionRuntime::setShared(nullptr); // only the unpacking: no pipeline is loaded from the fake resources
    // For stable diffusion, the folder holding Unet.onnx becomes the entry's root. That lifts
    // top/res's files and drops readme.txt, and a __MACOSX copy is skipped for pipe/. Without
    // Unet, or for another kind of model, the archive keeps its own layout. An entry reaching
    // above the folder, an absolute path or a symbolic link refuses the whole archive.
    const QList<ArchiveCase> cases{
        {"plain", {{QStringLiteral("model.onnx"), "m"}, {QStringLiteral("labels.txt"), "l"}}, ModelType::imageClassification,
         {QStringLiteral("labels.txt"), QStringLiteral("model.onnx")}},
        {"pipeline below a top folder",
         {{QStringLiteral("top/"), {}, ZipEntry::folder},
          {QStringLiteral("top/readme.txt"), "r"},
          {QStringLiteral("top/res/TextEncoder.onnx"), "t"},
          {QStringLiteral("top/res/Unet.onnx"), "u"},
          {QStringLiteral("top/res/vocab.json"), "{}"}},
         ModelType::stableDiffusion,
         {QStringLiteral("TextEncoder.onnx"), QStringLiteral("Unet.onnx"), QStringLiteral("vocab.json")}},
        {"__MACOSX decoy",
         {{QStringLiteral("__MACOSX/res/Unet.onnx"), "junk"}, {QStringLiteral("pipe/Unet.onnx"), "u"},
          {QStringLiteral("pipe/merges.txt"), "m"}},
         ModelType::stableDiffusion, {QStringLiteral("Unet.onnx"), QStringLiteral("merges.txt")}},
        {"pipeline without Unet", {{QStringLiteral("a/TextEncoder.onnx"), "t"}}, ModelType::stableDiffusion,
         {QStringLiteral("a/TextEncoder.onnx")}},
        {"Unet in a model of another kind", {{QStringLiteral("top/res/Unet.onnx"), "u"}}, ModelType::imageToImage,
         {QStringLiteral("top/res/Unet.onnx")}},
        {"parent folder entry", {{QStringLiteral("ok.txt"), "x"}, {QStringLiteral("../evil"), "x"}},
         ModelType::imageClassification, {}, "unsafe entry name: ../evil"},
        {"absolute entry", {{QStringLiteral("/tmp/evil"), "x"}}, ModelType::imageClassification, {},
         "unsafe entry name: /tmp/evil"},
        {"symbolic link", {{QStringLiteral("link"), "/etc/passwd", ZipEntry::symlink}}, ModelType::imageClassification,
         {}, "symbolic link entry: link"},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Blanks in the case name become dashes in the URL. No request is made, because the
        // archive is written straight at its cache entry, where a download would have left it.
        const Expression block = modelBlock(QStringLiteral("https://models.test/%1.zip").arg(QString::fromLatin1(c.name).replace(' ', '-')), c.modelType);
        const QString entry = cacheEntry(*block.url);
        writeZip(entry, c.entries);
        const QByteArray archive = readFile(entry);
        auto vm = document({block});

        if (c.expectedFiles.isEmpty()) {
            const EvaluationError error = preloadError(*vm);
            // Every refusal is a cachingFailure, and the entry is deleted so that the next preload
            // fetches it again.
            EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
            EXPECT_TRUE(error.message().endsWith(QString::fromLatin1(c.refusal))) << error.message().toStdString();
            // as the person knows the archive, not by its name in the cache
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot unzip ") + *block.url + QStringLiteral(": ")))
                << error.message().toStdString();
            EXPECT_FALSE(QFileInfo::exists(entry)); // refused: not kept to be found again
            // Neither the parent-folder entry nor the absolute entry was written anywhere outside
            // the cache.
            EXPECT_FALSE(QFileInfo::exists(m_cache.cachePath() + QStringLiteral("/../evil")));
            EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/evil")));
        } else {
            preload(*vm);
            QStringList files;
            QDirIterator it(entry, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                files << QDir(entry).relativeFilePath(it.next());
            files.sort();
            EXPECT_EQ(files, c.expectedFiles);
        }
        // Whether unpacking succeeds or is refused, no work folder is left behind.
        EXPECT_TRUE(unzipLeftovers().isEmpty()) << unzipLeftovers().join(' ').toStdString();
        EXPECT_EQ(m_server.totalRequests(), 0);
    }
}

TEST_F(PreloadTest, AnArchiveThatUnpacksBeyondTheSizeLimitFailsAndLeavesNothing) {
    // A limit of 1 << 20 bytes (1 MiB): four 1 MiB entries of zeros each fit on their own but
    // declare 4 MiB together. setSizeLimit returns the earlier limit, which is restored right
    // after the preload.
    const qint64 previous = ZipExtractor::setSizeLimit(1 << 20);
    const Expression block = modelBlock(QStringLiteral("https://models.test/bomb.zip"));
    const QString entry = cacheEntry(*block.url);
    // Each entry alone fits; together they are 4 MiB from an archive of a few KiB.
    QList<ZipEntry> entries;
    for (int i = 0; i < 4; ++i)
        entries << ZipEntry{QStringLiteral("part%1.bin").arg(i), QByteArray(1 << 20, '\0'), ZipEntry::file, true};
    writeZip(entry, entries);
    // All zeros compress well, so the whole archive stays under 64 KiB.
    ASSERT_LT(QFileInfo(entry).size(), 64 * 1024);

    auto vm = document({block});
    const EvaluationError error = preloadError(*vm);
    ZipExtractor::setSizeLimit(previous);
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().contains(QStringLiteral("the entries declare more than the size limit of 1 MB")))
        << error.message().toStdString();
    // The refusal rests on the declared sizes, and nothing is left unpacked.
    EXPECT_TRUE(unzipLeftovers().isEmpty()) << unzipLeftovers().join(' ').toStdString();
}

// The archive's own entry unpacks for a long while (a GiB of zeros from a
// MiB); the preload is stopped once its first bytes are on disk.
TEST_F(PreloadTest, StoppingThePreloadWhileAnArchiveUnpacksEndsAsACancelAndLeavesNothing) {
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(QFile::encodeName(m_cache.root()).constData(), &disk), 0);
    // The disk needs the extractor's free-space margin plus 2 GiB (2 << 30 bytes) available to
    // this user, otherwise the test is skipped.
    if (qint64(disk.f_bavail) * qint64(disk.f_frsize) < ZipExtractor::freeSpaceMargin + (qint64(2) << 30))
        GTEST_SKIP() << "the temporary folder's disk has no room for a GiB unpacked";
    VisionRuntime::setShared(nullptr);
    const Expression block = modelBlock(QStringLiteral("https://models.test/large.zip"));
    const QString entry = cacheEntry(*block.url);
    writeRawZip(entry, {deflatedZeros(QStringLiteral("model.onnx"), 1024)});
    const QByteArray archive = readFile(entry);
    // True once any file inside an unzip-* work folder has a non-zero size.
    const auto unpackingStarted = [&] {
        for (const QString& folder : unzipLeftovers()) {
            QDirIterator it(QDir(m_cache.cachePath()).filePath(folder), QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext())
                if (QFileInfo(it.next()).size() > 0)
                    return true;
        }
        return false;
    };

    auto vm = document({block});
    const std::optional<EvaluationError> error = stoppedPreload(*vm, unpackingStarted);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), EvaluationError::Case::userCancel) << error->fullDescription().toStdString();
    // Only the archive is left in the cache folder, unchanged, since a stop is not a refusal and
    // the archive is kept.
    EXPECT_EQ(cacheFolderEntries(), QStringList{QFileInfo(entry).fileName()});
    EXPECT_TRUE(readFile(entry) == archive); // the archive stays for the next preload
    // What the preload posted before it ended has come: the person's stop marks no block.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(vm->runtimeError());
}

TEST_F(PreloadTest, AnArchiveWithABadChecksumFailsAndIsNotKept) {
    const Expression block = modelBlock(QStringLiteral("https://models.test/crc.zip"));
    const QString entry = cacheEntry(*block.url);
    const QByteArray content("model bytes that will be damaged");
    writeZip(entry, {{QStringLiteral("model.onnx"), content}});
    QByteArray archive = readFile(entry);
    // The content sits in the archive as plain bytes, so replacing its first byte keeps the size
    // but breaks the entry's CRC.
    const qsizetype at = archive.indexOf(content);
    ASSERT_GE(at, 0);
    archive[at] = 'M';
    writeFile(entry, archive);

    auto vm = document({block});
    StatusRecorder recorder(*vm->processingInfo());
    const EvaluationError error = preloadError(*vm);
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().contains(QStringLiteral("CRC"))) << error.message().toStdString();
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_TRUE(unzipLeftovers().isEmpty());
    // Unpacking was shown, and its failure ends the preload (the status is not left on it).
    const QStringList states = recorder.states();
    ASSERT_GE(states.size(), 2);
    EXPECT_TRUE(states.at(states.size() - 2).startsWith(QStringLiteral("uncompressing(decompressing model: Expression(")));
    EXPECT_TRUE(states.last().startsWith(QStringLiteral("failed(cachingFailure("))) << states.last().toStdString();
}

// A file that is no archive is refused from its first bytes, before it is
// copied; an archive refused when unpacked is not kept, and the next preload
// fetches it again.
TEST_F(PreloadTest, ARefusedArchiveLeavesNothingAndIsFetchedAgain) {
    VisionRuntime::setShared(nullptr); // only the unpacking
    const QString junk = m_cache.root() + QStringLiteral("/junk.zip");
    // 64 KiB of 't' fails the archive check on its first bytes, so the error comes from the copy
    // ("cannot copy the file") and nothing is cached.
    writeFile(junk, QByteArray(64 << 10, 't'));
    const Expression local = modelBlock(QUrl::fromLocalFile(junk).toString(QUrl::FullyEncoded));
    auto vm = document({local});
    EXPECT_EQ(preloadError(*vm).fullDescription(),
              QStringLiteral("cachingFailure(\"cannot copy the file ") + junk +
                  QStringLiteral(": it is not a ZIP archive: it does not start as one\")"));
    EXPECT_FALSE(QFileInfo::exists(cacheEntry(*local.url)));

    const QString sound = m_cache.root() + QStringLiteral("/sound.zip");
    writeZip(sound, {{QStringLiteral("model.onnx"), "model bytes that will be damaged"}});
    QByteArray damaged = readFile(sound);
    damaged[damaged.indexOf("model bytes")] = 'M';
    m_server.serve(QStringLiteral("a.zip"), damaged);
    const Expression network = modelBlock(m_server.url(QStringLiteral("a.zip")));
    vm = document({network});
    // A damaged archive served over the network is downloaded, refused at unpacking for its CRC,
    // and deleted.
    EXPECT_TRUE(preloadError(*vm).message().contains(QStringLiteral("CRC")));
    EXPECT_FALSE(QFileInfo::exists(cacheEntry(*network.url)));
    m_server.serve(QStringLiteral("a.zip"), readFile(sound)); // mended
    preload(*vm);
    // The second request shows the refused archive was not kept; the mended one then unpacks.
    EXPECT_EQ(m_server.requests(QStringLiteral("a.zip")), 2);
    EXPECT_EQ(readFile(cacheEntry(*network.url) + QStringLiteral("/model.onnx")), "model bytes that will be damaged");
    // QDir::Hidden is needed because the part files are dot files.
    const QStringList parts = QDir(m_cache.cachePath()).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
    EXPECT_TRUE(parts.isEmpty()) << parts.join(' ').toStdString();
    EXPECT_TRUE(unzipLeftovers().isEmpty());
}

// A preparation killed mid-work leaves an unpacking folder and a part file;
// the next preparation removes them, but not what a live one holds aside,
// which the start-up sweep removes once its holder is gone.
TEST_F(PreloadTest, WhatAKilledPreparationLeftIsRemovedByTheNext) {
    const QByteArray onnx = readFile(fixturePath(QStringLiteral("document_tiny.onnx")));
    m_server.serve(QStringLiteral("m.onnx"), onnx);
    const Expression block = modelBlock(m_server.url(QStringLiteral("m.onnx")));
    const QString cache = m_cache.cachePath();
    ASSERT_TRUE(QDir().mkpath(cache));
    // The child creates an unzip- work folder and a part file, writes 1 MiB to each and kills
    // itself with SIGKILL, so none of its cleanup runs.
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            QString folder;
            const FileDescriptor unzip = CacheLeftovers::makeFolder(cache, QStringLiteral("unzip-"), folder);
            writeFile(folder + QStringLiteral("/model.onnx"), QByteArray(1 << 20, 'm'));
            const auto part = downloads::openPartFile(QUrl(RuntimeUtils::cachePath(*block.url)));
            part->write(QByteArray(1 << 20, 'p'));
            part->flush();
            ::raise(SIGKILL);
        } catch (const EvaluationError& error) {
            std::fprintf(stderr, "%s\n", qPrintable(error.fullDescription()));
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const auto parts = [&] { return QDir(cache).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden); };
    ASSERT_EQ(unzipLeftovers().size(), 1);
    ASSERT_EQ(parts().size(), 1);
    QString live;
    // This process holds its own work folder open through the returned descriptor, so the folder
    // belongs to a live holder.
    std::optional<FileDescriptor> held(CacheLeftovers::makeFolder(cache, QStringLiteral("unzip-"), live));

    auto vm = document({block});
    preload(*vm);
    EXPECT_EQ(readFile(cacheEntry(*block.url) + QStringLiteral("/model.onnx")), onnx);
    // The preload removed the dead child's folder and part file but left the held one alone.
    EXPECT_EQ(unzipLeftovers(), QStringList{QFileInfo(live).fileName()});
    EXPECT_TRUE(parts().isEmpty()) << parts().join(' ').toStdString();

    held.reset();
    // With the descriptor closed, the start-up sweep removes that folder and reports one removal.
    EXPECT_EQ(CacheLeftovers::sweepCacheFolder(), 1);
    EXPECT_TRUE(unzipLeftovers().isEmpty());
}

TEST_F(PreloadTest, LoadsEachPipelineOnceAndUnloadsWithoutForgettingIt) {
    auto runtime = std::make_shared<PipelineRuntime>();
    VisionRuntime::setShared(runtime);
    const QString url = QStringLiteral("https://models.test/sd.zip");
    // Two blocks share one archive whose Unet.onnx lies under sd/res, so exactly one load is
    // expected, from the cache entry with the two files lifted to its top.
    writeZip(cacheEntry(url), {{QStringLiteral("sd/res/Unet.onnx"), "u"}, {QStringLiteral("sd/res/vocab.json"), "{}"}});
    const Expression first = modelBlock(url, ModelType::stableDiffusion);
    const Expression second = modelBlock(url, ModelType::stableDiffusion);
    auto vm = document({first, second});
    StatusRecorder recorder(*vm->processingInfo());
    preload(*vm);

    ASSERT_EQ(runtime->loadedFolders.size(), 1);
    EXPECT_EQ(runtime->loadedFolders.first(), cacheEntry(url));
    EXPECT_EQ(runtime->folderContents.first(), (QStringList{QStringLiteral("Unet.onnx"), QStringLiteral("vocab.json")}));
    EXPECT_EQ(runtime->flags.first(), std::make_pair(false, false));
    const QStringList states = recorder.states();
    // The loading status appears once, under the first block's description.
    EXPECT_EQ(states.count(QStringLiteral("loading(loading model: ") + ExpressionDescription::describe(first) + ')'), 1);
    EXPECT_EQ(vm->processingInfo()->stableDiffusionPipeline(url), runtime->pipelines.first());
    EXPECT_TRUE(std::any_of(m_capture.lines().cbegin(), m_capture.lines().cend(),
                            [](const QString& l) { return l.startsWith(QStringLiteral("Pipeline loaded in ")); }));

    vm->unloadPipelines();
    QThreadPool::globalInstance()->waitForDone();
    // Unloading runs on the global pool; once the pool is done, unloadResources has been called
    // once.
    EXPECT_EQ(runtime->pipelines.first()->unloads, 1);
    preload(*vm);
    EXPECT_EQ(runtime->loadedFolders.size(), 1);
    // The next preload reuses the unloaded pipeline from the cache, with no second load and the
    // same object.
    EXPECT_EQ(vm->processingInfo()->stableDiffusionPipeline(url), runtime->pipelines.first());
}

// A pipeline archive chosen from this machine and exported again under its
// name is unpacked and loaded again; an unchanged one is not.
TEST_F(PreloadTest, ALocalPipelineArchiveExportedAgainIsLoadedAgain) {
    auto runtime = std::make_shared<PipelineRuntime>();
    VisionRuntime::setShared(runtime);
    const QString path = m_cache.root() + QStringLiteral("/sd.zip");
    writeZip(path, {{QStringLiteral("res/Unet.onnx"), "u1"}});
    const QString url = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    auto vm = document({modelBlock(url, ModelType::stableDiffusion)});
    preload(*vm);
    // A second preload of an unchanged local archive loads nothing new.
    preload(*vm);
    ASSERT_EQ(runtime->loadedFolders.size(), 1);

    writeZip(path, {{QStringLiteral("res/Unet.onnx"), "u2"}, {QStringLiteral("res/vocab.json"), "{}"}});
    preload(*vm);
    // The archive rewritten at the same path is unpacked and loaded again, with its new contents.
    ASSERT_EQ(runtime->loadedFolders.size(), 2);
    EXPECT_EQ(runtime->folderContents.last(), (QStringList{QStringLiteral("Unet.onnx"), QStringLiteral("vocab.json")}));
    EXPECT_EQ(readFile(cacheEntry(url) + QStringLiteral("/Unet.onnx")), "u2");
    EXPECT_EQ(vm->processingInfo()->stableDiffusionPipeline(url), runtime->pipelines.last());
}

// Unloading waits for a generation in progress; the window that asks for it must not.
class BusyPipeline : public StableDiffusionPipeline {
public:
    // Blocks until finishGeneration is called.
    void unloadResources() override {
        std::unique_lock lock(mutex);
        released.wait(lock, [this] { return generationDone; });
    }
    void finishGeneration() {
        std::lock_guard lock(mutex);
        generationDone = true;
        released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool generationDone = false;
};

TEST_F(PreloadTest, UnloadingDoesNotWaitOnTheCallingThread) {
    auto vm = document({});
    auto pipeline = std::make_shared<BusyPipeline>();
    vm->processingInfo()->initializeStableDiffusionPipelineCache();
    vm->processingInfo()->cacheStableDiffusionPipeline(pipeline, QStringLiteral("https://models.test/sd.zip"));
    // finishGeneration is only called after this returns, so the test would hang if unloading
    // waited on this thread.
    vm->unloadPipelines(); // returns although the pipeline is busy
    pipeline->finishGeneration();
    // Lets the pool's unload finish before the pipeline goes away.
    QThreadPool::globalInstance()->waitForDone();
}

TEST_F(PreloadTest, WithoutAModelRuntimeNoPipelineIsLoaded) {
    VisionRuntime::setShared(nullptr);
    const QString url = QStringLiteral("https://models.test/sd.zip");
    writeZip(cacheEntry(url), {{QStringLiteral("res/Unet.onnx"), "u"}});
    auto vm = document({modelBlock(url, ModelType::stableDiffusion)});
    StatusRecorder recorder(*vm->processingInfo());
    preload(*vm);
    // Without a runtime the archive is still unpacked, but no pipeline cache is set up and no
    // loading status appears.
    EXPECT_TRUE(QFileInfo(cacheEntry(url) + QStringLiteral("/Unet.onnx")).isFile());
    EXPECT_FALSE(vm->processingInfo()->isStableDiffusionPipelineCacheInitialized());
    EXPECT_FALSE(std::any_of(recorder.states().cbegin(), recorder.states().cend(),
                             [](const QString& s) { return s.startsWith(QStringLiteral("loading(")); }));
    vm->unloadPipelines(); // nothing cached: nothing to do
}

} // namespace
