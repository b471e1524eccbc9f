#include "../DocumentTestSupport.h"

#include "core/CacheEntryLock.h"
#include "core/StatusState.h"
#include "document/ProgramViewModel.h"
#include "support/TempCache.h"
#include "vision/VisionRuntimeImplementation.h"

#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <mutex>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

constexpr int rounds = 20;

// The small graph, made a MiB long by its doc string: a download and a copy
// take long enough for the two preparations to meet.
QByteArray paddedGraph() {
    const QByteArray graph = readFile(fixturePath(QStringLiteral("document_tiny.onnx")));
    EXPECT_FALSE(graph.isEmpty());
    const int length = 1 << 20;
    QByteArray field("\x32", 1); // doc_string, length-delimited
    quint32 value = length;
    for (; value >= 0x80; value >>= 7)
        field.append(char((value & 0x7f) | 0x80));
    field.append(char(value));
    return graph + field + QByteArray(length, 'd');
}

// The three models of a round: a network graph, a local graph and a network
// archive, each under a name of its own so that every round starts with
// nothing in the cache.
struct RoundModels {
    QString network;
    QString local;
    QString archive;
    QList<Expression> blocks() const {
        return {modelBlock(network, ModelType::imageToImage), modelBlock(local, ModelType::imageToImage),
                modelBlock(archive, ModelType::imageToImage)};
    }
};

// `where` is the server's address and the local graphs' folder, apart by a blank.
RoundModels roundModels(const QString& where, int round) {
    const QString server = where.section(QLatin1Char(' '), 0, 0);
    const QString folder = where.section(QLatin1Char(' '), 1);
    return {server + QStringLiteral("/net-%1.onnx").arg(round),
            QUrl::fromLocalFile(folder + QStringLiteral("/graph-%1.onnx").arg(round)).toString(QUrl::FullyEncoded),
            server + QStringLiteral("/archive-%1.zip").arg(round)};
}

// How one document's preload ended: "preloaded", or its error.
QString preloadOutcome(const QList<Expression>& blocks) {
    ProgramViewModel document(programOf(blocks));
    try {
        document.preload();
        return QStringLiteral("preloaded");
    } catch (const EvaluationError& error) {
        return error.fullDescription();
    }
}

class SharedCacheEntry : public ::testing::Test {
protected:
    SharedCacheEntry() {
        installVisionRuntime();
        const QByteArray graph = paddedGraph();
        const QString archivePath = m_cache.root() + QStringLiteral("/archive.zip");
        writeZip(archivePath, {{QStringLiteral("model.onnx"), graph}, {QStringLiteral("labels.txt"), "a\nb\n"}});
        m_archive = readFile(archivePath);
        m_graph = graph;
        QDir().mkpath(m_cache.root() + QStringLiteral("/local"));
        for (int round = 0; round < rounds; ++round) {
            m_server.serve(QStringLiteral("net-%1.onnx").arg(round), graph);
            m_server.serve(QStringLiteral("archive-%1.zip").arg(round), m_archive);
            writeFile(localPath(round), graph);
        }
    }
    ~SharedCacheEntry() override { VisionRuntime::setShared(m_previousRuntime); }

    QString localPath(int round) const { return m_cache.root() + QStringLiteral("/local/graph-%1.onnx").arg(round); }
    // Where the models of every round are.
    QString pattern() const {
        return m_server.url(QString()).chopped(1) + QLatin1Char(' ') + m_cache.root() + QStringLiteral("/local");
    }

    // Each entry of the round is a whole folder holding the model, and
    // nothing was left beside it.
    void expectWhole(const RoundModels& models) {
        for (const QString& url : {models.network, models.local, models.archive}) {
            SCOPED_TRACE(url.toStdString());
            EXPECT_TRUE(QFileInfo(cacheEntry(url)).isDir());
            EXPECT_TRUE(readFile(cacheEntry(url) + QStringLiteral("/model.onnx")) == m_graph);
        }
        EXPECT_EQ(readFile(cacheEntry(models.archive) + QStringLiteral("/labels.txt")), "a\nb\n");
        const QStringList leftovers = QDir(m_cache.cachePath())
                                          .entryList({QStringLiteral("unzip-*"), QStringLiteral("compile-*"),
                                                      QStringLiteral("*.part")},
                                                     QDir::AllEntries | QDir::Hidden);
        EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(' ').toStdString();
    }

    TempCache m_cache;
    ModelServer m_server;
    QByteArray m_graph;
    QByteArray m_archive;
    std::shared_ptr<VisionRuntime> m_previousRuntime = VisionRuntime::shared();
};

TEST_F(SharedCacheEntry, TwoDocumentsPreloadingOneModelAtOnceBothGetIt) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const RoundModels models = roundModels(pattern(), round);
        QString first, second;
        offGui([&] {
            std::thread other([&] { second = preloadOutcome(models.blocks()); });
            first = preloadOutcome(models.blocks());
            other.join();
        });
        EXPECT_EQ(first, QStringLiteral("preloaded"));
        EXPECT_EQ(second, QStringLiteral("preloaded"));
        expectWhole(models);
        // One fetch of each: the other document waited and used it.
        EXPECT_EQ(m_server.requests(QStringLiteral("net-%1.onnx").arg(round)), 1);
        EXPECT_EQ(m_server.requests(QStringLiteral("archive-%1.zip").arg(round)), 1);
    }
}

// The second process is this test binary again, preloading the same models
// round by round in step with this one: each round starts when a file says
// so, and the other's outcome comes back in a file.
TEST_F(SharedCacheEntry, TwoProcessesPreloadingOneModelAtOnceBothGetIt) {
#if defined(__SANITIZE_THREAD__)
    // QProcess forks this threaded process, which ThreadSanitizer ends; and
    // what two processes share is no race it could see.
    GTEST_SKIP() << "a second process is not started under ThreadSanitizer";
#endif
    const QString steps = m_cache.root() + QStringLiteral("/steps");
    ASSERT_TRUE(QDir().mkpath(steps));
    QProcess other;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLMARSH_PRELOAD_STEPS"), steps);
    environment.insert(QStringLiteral("QUILLMARSH_PRELOAD_MODELS"), pattern());
    other.setProcessEnvironment(environment);
    other.setProcessChannelMode(QProcess::MergedChannels);
    other.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=SharedCacheEntryOtherProcess.DISABLED_PreloadsRoundByRound")});
    ASSERT_TRUE(other.waitForStarted());
    const auto stopOther = qScopeGuard([&] {
        other.kill();
        other.waitForFinished();
    });
    // A round's first download is answered only once the other process has
    // started its preload too, so that the two preparations meet every round.
    m_server.holdFirstUntil([&](const QString& name) {
        const QString round = name.section(QLatin1Char('-'), 1).section(QLatin1Char('.'), 0, 0);
        return QFileInfo::exists(steps + QStringLiteral("/started-") + round) || other.waitForFinished(0);
    });
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const RoundModels models = roundModels(pattern(), round);
        writeFile(steps + QStringLiteral("/go-%1").arg(round), {});
        QString mine;
        offGui([&] { mine = preloadOutcome(models.blocks()); });
        const QString done = steps + QStringLiteral("/done-%1").arg(round);
        // The other's downloads are served here, on this thread.
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(done) || other.state() == QProcess::NotRunning; },
                                    120000))
            << other.readAll().toStdString();
        ASSERT_TRUE(QFileInfo::exists(done)) << other.readAll().toStdString();
        EXPECT_EQ(mine, QStringLiteral("preloaded"));
        EXPECT_EQ(QString::fromUtf8(readFile(done)), QStringLiteral("preloaded"));
        expectWhole(models);
        EXPECT_EQ(m_server.requests(QStringLiteral("net-%1.onnx").arg(round)), 1);
        EXPECT_EQ(m_server.requests(QStringLiteral("archive-%1.zip").arg(round)), 1);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(other.exitCode(), 0) << other.readAll().toStdString();
}

// The other process of the test above; run only by it.
TEST(SharedCacheEntryOtherProcess, DISABLED_PreloadsRoundByRound) {
    const QString steps = qEnvironmentVariable("QUILLMARSH_PRELOAD_STEPS");
    const QString pattern = qEnvironmentVariable("QUILLMARSH_PRELOAD_MODELS");
    ASSERT_FALSE(steps.isEmpty());
    installVisionRuntime();
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(steps + QStringLiteral("/go-%1").arg(round)); },
                                    120000));
        writeFile(steps + QStringLiteral("/started-%1").arg(round), {});
        const QString outcome = preloadOutcome(roundModels(pattern, round).blocks());
        QSaveFile file(steps + QStringLiteral("/done-%1").arg(round));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(outcome.toUtf8());
        ASSERT_TRUE(file.commit());
    }
}

// A preparation waits for the entry, and says so; the person's stop ends
// the wait.
TEST_F(SharedCacheEntry, APreloadWaitingForTheEntrySaysSoAndStops) {
    const RoundModels models = roundModels(pattern(), 0);
    ProgramViewModel document(programOf({modelBlock(models.network, ModelType::imageToImage)}));
    std::mutex mutex;
    QStringList statuses;
    const int token = document.processingInfo()->preloadState().subscribe([&](const StatusState& s) {
        std::lock_guard lock(mutex);
        statuses << s.message;
    });
    const auto said = [&] {
        std::lock_guard lock(mutex);
        return statuses.contains(QStringLiteral(
            "waiting for model: net-0.onnx (another window or instance is preparing it)"));
    };
    std::optional<EvaluationError> error;
    {
        // Held as another process would hold it.
        const CacheEntryLock held(cacheEntry(models.network), nullptr);
        std::thread preload([&] { error = thrownError([&] { document.preload(); }); });
        EXPECT_TRUE(QTest::qWaitFor(said, 30000));
        document.processingInfo()->cancelAllDownloads();
        // A stop the wait does not heed hangs here, for the test's time-out to catch.
        preload.join();
    }
    document.processingInfo()->preloadState().unsubscribe(token);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), EvaluationError::Case::userCancel) << error->fullDescription().toStdString();
    EXPECT_EQ(m_server.totalRequests(), 0);
    EXPECT_FALSE(QFileInfo::exists(cacheEntry(models.network)));
}

// A run reading a graph holds the entry shared: readers do not wait for one
// another, a preparation waits for them, and a reader waiting for a
// preparation says so and heeds the stop.
TEST_F(SharedCacheEntry, ReadersShareTheEntryAndPreparationsWaitForThem) {
    const QString entry = cacheEntry(roundModels(pattern(), 0).local);
    using Mode = CacheEntryLock::Mode;
    {
        const CacheEntryLock reader(entry, nullptr, {}, Mode::shared);
        bool waited = false;
        const CacheEntryLock other(entry, nullptr, [&] { waited = true; }, Mode::shared);
        EXPECT_FALSE(waited);
        CancellationToken stop;
        const EvaluationError error =
            thrownError([&] { const CacheEntryLock preparer(entry, &stop, [&] { stop.cancel(); }); });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    }
    {
        const CacheEntryLock preparer(entry, nullptr);
        CancellationToken stop;
        bool waited = false;
        const EvaluationError error = thrownError([&] {
            const CacheEntryLock reader(entry, &stop, [&] {
                waited = true;
                stop.cancel();
            }, Mode::shared);
        });
        EXPECT_TRUE(waited);
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel);
    }
    // Nothing is held once they went.
    const CacheEntryLock preparer(entry, nullptr, [] { ADD_FAILURE() << "the entry is still held"; });
}

} // namespace
