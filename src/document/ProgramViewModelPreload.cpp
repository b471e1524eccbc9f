#include "document/ProgramViewModel.h"

#include "core/CacheEntryLock.h"
#include "core/CacheLeftovers.h"
#include "core/CommonUtility.h"
#include "core/DownloadParts.h"
#include "core/Logger.h"
#include "core/ModelLimits.h"
#include "core/Post.h"
#include "core/RuntimeUtils.h"
#include "core/StandardOutput.h"
#include "document/ExpressionDescription.h"
#include "document/ModelCompiler.h"
#include "document/ZipExtractor.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>
#include <filesystem>
#include <thread>
#include <sys/stat.h>

namespace quillmarsh {

const Logger& programLogger() {
    static const Logger logger(QStringLiteral("Program"));
    return logger;
}

namespace {

void print(const QStringList& items) { StandardOutput::printLine(items.join(QLatin1Char(' '))); }

QString describeUrls(const QList<Expression>& blocks) {
    QStringList parts;
    for (const Expression& block : blocks)
        parts << ExpressionDescription::describe(block.url);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString describeFraction(double value) {
    const QString text = QString::number(value, 'g', 15);
    return text.contains(QLatin1Char('.')) || text.contains(QLatin1Char('e')) ? text : text + QStringLiteral(".0");
}

QString describeStates(const QHash<QString, double>& states) {
    if (states.isEmpty())
        return QStringLiteral("[:]");
    QStringList parts;
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        parts << QLatin1Char('"') + it.key() + QStringLiteral("\": ") + describeFraction(it.value());
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString downloadStatusText(const ProcessingInfo& info) {
    const QHash<QString, double> states = info.urlsDownloadState();
    const auto finished = std::count_if(states.cbegin(), states.cend(), [](double f) { return f >= 1.0; });
    return QStringLiteral("Downloaded %1 resources, %2 remains").arg(finished).arg(states.size());
}

QString fileUrl(const QString& path) { return QUrl::fromLocalFile(path).toString(); }

void removeQuietly(const QString& path) {
    std::error_code ignored;
    std::filesystem::remove_all(QFile::encodeName(path).toStdString(), ignored);
}

// Whatever was at `to` is replaced in one step and removed.
void moveItem(const QString& from, const QString& to) {
    const std::error_code error = downloads::putInPlace(from, to);
    if (error) {
        removeQuietly(from);
        throw EvaluationError::cachingFailure(QStringLiteral("cannot move file from ") + fileUrl(from) +
                                              QStringLiteral(" to ") + fileUrl(to) + QStringLiteral(" with error: ") +
                                              QString::fromStdString(error.message()));
    }
}

// Another document or process prepares the same entry: said, as what the
// preload waits for, until the entry is free.
void announceWait(ProcessingInfo& info, const QString& url) {
    print({QStringLiteral("waiting for"), url});
    info.preloadState().send(StatusState::processing(
        QStringLiteral("waiting for model: ") + QUrl(url).fileName() +
            QStringLiteral(" (another window or instance is preparing it)"),
        0.0));
}

// Progress of one download counts only while that download runs: a report
// that comes after it (or the whole preload) ended is dropped.
struct ProgressGate {
    std::mutex mutex;
    bool open = true;
};

void reportProgress(ProcessingInfo& info, const Expression& block, const CommonUtility::DownloadProgress& progress,
                    ProgressGate& gate) {
    std::lock_guard lock(gate.mutex);
    if (!gate.open)
        return;
    print({QStringLiteral("download progress:"), progress.description()});
    const QHash<QString, double> states = info.urlsDownloadState();
    if (states.contains(*block.url))
        info.setDownloadState(*block.url, progress.fractionCompleted());
    else
        print({QStringLiteral("do not contain key:"), ExpressionDescription::describe(block), describeStates(states)});
    info.preloadState().send(StatusState::downloading(downloadStatusText(info), info.averageDownloadProgress()));
    print({QStringLiteral("download progress done")});
}

// What the person's stop reaches in a preload: its download while one runs,
// and the preload's own stop, which the later stages (the reader's check of
// a graph) heed. The stop remembers that they stopped it, so that the
// failure it ends in is not shown as the model's.
class StoppableDownload final : public DownloadTask {
public:
    StoppableDownload(std::shared_ptr<DownloadTask> task, std::shared_ptr<CancellationToken> stop)
        : m_task(std::move(task)), m_stop(std::move(stop)) {}
    void cancel() override {
        m_stop->cancel();
        if (m_task)
            m_task->cancel();
    }

private:
    std::shared_ptr<DownloadTask> m_task;
    std::shared_ptr<CancellationToken> m_stop;
};

// A local model file is copied into the cache; the copy stands for the file
// only while the file is the one it was copied from. Its size, times and
// identity tell: writing a file changes its change time, which no tool can
// set back, so a graph exported again under the same name (same size, even
// the same modification time) is told apart without reading it.
const QString sourceStampName = QStringLiteral(".source-stamp");

bool isLocalModel(const QString& url) { return QUrl(url, QUrl::StrictMode).isLocalFile(); }

// Empty when the file cannot be looked at: such a file matches no copy.
QByteArray sourceStamp(const QString& url) {
    struct stat s {};
    if (::stat(QFile::encodeName(QUrl(url, QUrl::StrictMode).toLocalFile()).constData(), &s) != 0)
        return {};
    return QStringLiteral("size %1 modified %2.%3 changed %4.%5 file %6:%7")
        .arg(qint64(s.st_size))
        .arg(qint64(s.st_mtim.tv_sec))
        .arg(qint64(s.st_mtim.tv_nsec), 9, 10, QLatin1Char('0'))
        .arg(qint64(s.st_ctim.tv_sec))
        .arg(qint64(s.st_ctim.tv_nsec), 9, 10, QLatin1Char('0'))
        .arg(quint64(s.st_dev))
        .arg(quint64(s.st_ino))
        .toLatin1();
}

// The stamp a prepared entry keeps of the file it was copied from; empty for
// anything else (a download not yet prepared, an entry of an older build).
QByteArray recordedStamp(const QString& entryPath) {
    QFile file(QDir(entryPath).filePath(sourceStampName));
    if (!QFileInfo(entryPath).isDir() || !file.open(QIODevice::ReadOnly))
        return {};
    return file.read(256);
}

// Without its stamp the entry is only prepared again next time.
void recordStamp(const QString& entryPath, const QByteArray& stamp) {
    QSaveFile file(QDir(entryPath).filePath(sourceStampName));
    if (file.open(QIODevice::WriteOnly) && file.write(stamp) == stamp.size() && file.commit())
        return;
    programLogger().info(QStringLiteral("cannot record the source of ") + fileUrl(entryPath) +
                         QStringLiteral(": ") + file.errorString());
}

} // namespace

void ProgramViewModel::preload() {
    std::lock_guard serial(m_preloadMutex);
    if (staticAnalysisError())
        return;
    ProcessingInfo& info = *m_processingInfo;
    info.clearDownloadStates();
    for (const QString& url : info.urlsDownloadTaskMap().keys())
        info.removeDownloadTask(url);

    QList<Expression> blocks;
    StaticAnalyzer::coreMLExpressions(program(), blocks);
    if (!blocks.isEmpty())
        // What a killed preparation left aside goes before this one makes its own.
        CacheLeftovers::sweepCacheFolder();
    print({QStringLiteral("start preloading"), describeUrls(blocks)});
    for (const Expression& block : std::as_const(blocks))
        info.setDownloadState(*block.url, 0.0);
    print({QStringLiteral("start preloading"), describeStates(info.urlsDownloadState())});
    info.preloadState().send(StatusState::downloading(downloadStatusText(info), 0.0));

    // Stoppable from the start to the end, not only while a download runs.
    const auto stop = std::make_shared<CancellationToken>();
    for (const Expression& block : std::as_const(blocks))
        info.setDownloadTask(*block.url, std::make_shared<StoppableDownload>(nullptr, stop));
    const auto unregister = qScopeGuard([&info, &blocks] {
        for (const Expression& block : std::as_const(blocks))
            info.removeDownloadTask(*block.url);
    });

    // One download per distinct URL, all at once; the first failure to finish wins.
    QSet<QString> seen;
    std::mutex resultsMutex;
    QList<ModelDownload> results; // in completion order
    std::vector<std::thread> children;
    for (const Expression& block : std::as_const(blocks)) {
        if (seen.contains(*block.url))
            continue;
        seen.insert(*block.url);
        children.emplace_back([this, block, &resultsMutex, &results, &stop] {
            ModelDownload result = preloadModel(block, stop);
            std::lock_guard lock(resultsMutex);
            results.append(std::move(result));
        });
    }
    for (std::thread& child : children)
        child.join();

    const auto blockOf = [&blocks](const QString& url) {
        return *std::find_if(blocks.cbegin(), blocks.cend(), [&url](const Expression& b) { return *b.url == url; });
    };
    QHash<QString, QByteArray> sourceStamps;
    for (const ModelDownload& result : std::as_const(results)) {
        if (result.error) {
            info.preloadState().send(StatusState::failed(*result.error));
            if (!result.stopped)
                publishPreloadFailure(blockOf(result.url), *result.error);
            throw *result.error;
        }
        if (!result.sourceStamp.isEmpty())
            sourceStamps.insert(result.url, result.sourceStamp);
    }

    std::optional<Expression> working;
    try {
        prepareModels(blocks, sourceStamps, working, stop);
    } catch (...) {
        // A model that does not compile or unpack ends the preload as a failure,
        // so that the status row and the run control are given back.
        const EvaluationError error = toEvaluationError(std::current_exception());
        info.preloadState().send(StatusState::failed(error));
        if (working && !stop->isCancelled())
            publishPreloadFailure(*working, error);
        throw;
    }
    print({QStringLiteral("preloading done, clearning"), describeUrls(blocks)});
    info.clearDownloadStates();
    clearPreloadFailure();
    info.preloadState().send(StatusState::ready());
}

void ProgramViewModel::publishPreloadFailure(const Expression& block, const EvaluationError& error) {
    post(this, [this, block, error] {
        // Shown at the block as it is now, while it still names that model.
        const Program current = program();
        const Expression* now = current.statement(block.id);
        if (!now || now->url != block.url)
            return;
        setRuntimeError(std::make_pair(*now, error));
        m_runtimeErrorFromPreload = true;
    });
}

void ProgramViewModel::clearPreloadFailure() {
    post(this, [this] {
        if (m_runtimeErrorFromPreload)
            setRuntimeError(std::nullopt);
    });
}

bool ProgramViewModel::startPreload(Completion completion) {
    if (m_preloadActive)
        return false;
    if (m_preloadThread.joinable())
        m_preloadThread.join();
    m_preloadActive = true;
    m_preloadedUrls = modelUrls();
    m_preloadCompletion = completion;
    startWorker(
        m_preloadThread, [this] { preload(); },
        [this, completion = std::move(completion)](std::exception_ptr error) {
            if (m_preloadThread.joinable())
                m_preloadThread.join();
            m_preloadActive = false;
            if (completion)
                completion(error);
            if (std::exchange(m_preloadAgain, false))
                preloadIfModelsChanged();
        });
    return true;
}

QStringList ProgramViewModel::modelUrls() const {
    QList<Expression> blocks;
    StaticAnalyzer::coreMLExpressions(program(), blocks);
    QStringList urls;
    for (const Expression& block : std::as_const(blocks))
        urls << block.url.value_or(QString());
    return urls;
}

void ProgramViewModel::preloadIfModelsChanged() {
    if (!m_preloadedUrls || modelUrls() == *m_preloadedUrls)
        return;
    if (m_preloadActive)
        m_preloadAgain = true;
    else
        startPreload(m_preloadCompletion);
}

ProgramViewModel::ModelDownload ProgramViewModel::preloadModel(const Expression& block,
                                                               const std::shared_ptr<CancellationToken>& stop) {
    const QString url = *block.url;
    ProcessingInfo& info = *m_processingInfo;
    ModelDownload result{url, std::nullopt, false, {}};
    try {
        programLogger().info(QStringLiteral("preloading: ") + ExpressionDescription::describe(block));
        const QString entryPath = QUrl(RuntimeUtils::cachePath(url)).toLocalFile();
        {
            const CacheEntryLock held(entryPath, stop.get(), [this, url] { announceWait(*m_processingInfo, url); });
            result.sourceStamp = fetchModel(block, entryPath, stop);
        }
        programLogger().info(QStringLiteral("done preloading: ") + ExpressionDescription::describe(block));
        info.setDownloadState(url, 1.0);
        const QString status = downloadStatusText(info);
        print({status});
        info.preloadState().send(StatusState::downloading(status, info.averageDownloadProgress()));
    } catch (...) {
        result.error = toEvaluationError(std::current_exception());
        result.stopped = stop->isCancelled();
    }
    return result;
}

QByteArray ProgramViewModel::fetchModel(const Expression& block, const QString& entryPath,
                                        const std::shared_ptr<CancellationToken>& stop) {
    const QString url = *block.url;
    // Taken before the copy: a file written meanwhile is copied again next time.
    const QByteArray stamp = isLocalModel(url) ? sourceStamp(url) : QByteArray();
    const bool existed = QFileInfo::exists(entryPath);
    if (existed && (!isLocalModel(url) || (!stamp.isEmpty() && recordedStamp(entryPath) == stamp))) {
        print({QStringLiteral("file existed"), url});
        return {};
    }
    if (existed)
        print({QStringLiteral("file changed"), url});
    auto gate = std::make_shared<ProgressGate>();
    auto closeGate = [gate] {
        std::lock_guard lock(gate->mutex);
        gate->open = false;
    };
    auto infoRef = m_processingInfo;
    try {
        CommonUtility::downloadAndSaveFile(
            url, RuntimeUtils::cachePath(url),
            [infoRef, block, gate](const CommonUtility::DownloadProgress& progress) {
                reportProgress(*infoRef, block, progress, *gate);
            },
            [infoRef, url, stop](std::shared_ptr<DownloadTask> task) {
                infoRef->setDownloadTask(url, std::make_shared<StoppableDownload>(task, stop));
                // A stop that came before this download did.
                if (stop->isCancelled())
                    task->cancel();
            },
            ModelLimits::largestModelFile(url), ModelLimits::modelFileHead(url));
    } catch (...) {
        closeGate();
        throw;
    }
    closeGate();
    return stamp;
}

void ProgramViewModel::prepareModels(const QList<Expression>& blocks, const QHash<QString, QByteArray>& sourceStamps,
                                     std::optional<Expression>& working,
                                     const std::shared_ptr<CancellationToken>& stop) {
    QSet<QString> preparedNow;
    for (const Expression& block : blocks) {
        working = block;
        stop->check();
        if (prepareCacheEntry(block, sourceStamps.value(*block.url), stop))
            preparedNow.insert(*block.url);
    }
    for (const Expression& block : blocks) {
        working = block;
        loadPipeline(block, preparedNow.contains(*block.url), *stop);
    }
    working.reset();
}

bool ProgramViewModel::prepareCacheEntry(const Expression& block, QByteArray sourceStamp,
                                         const std::shared_ptr<CancellationToken>& stopToken) {
    ProcessingInfo& info = *m_processingInfo;
    const CancellationToken& stop = *stopToken;
    const QString url = *block.url;
    const QString cachePathText = RuntimeUtils::cachePath(url);
    const QUrl modelUrl(url, QUrl::StrictMode);
    const QUrl cacheUrl(cachePathText, QUrl::StrictMode);
    if (!modelUrl.isValid() || !cacheUrl.isValid())
        throw EvaluationError::invalidExpression(QStringLiteral("url is not valid"));
    const QString plainPath = cacheUrl.toLocalFile();
    // What another document or process does with the entry meanwhile is
    // waited for; one that refused the file took it away, and it is fetched again.
    const CacheEntryLock held(plainPath, &stop, [this, url] { announceWait(*m_processingInfo, url); });
    if (!QFileInfo::exists(plainPath))
        sourceStamp = fetchModel(block, plainPath, stopToken);

    // A ".onnx" file is one graph, compiled and kept as a ".mlmodel" file is;
    // endings compare without regard to case, as the static check does.
    if (url.endsWith(QStringLiteral(".mlmodel"), Qt::CaseInsensitive) ||
        url.endsWith(QStringLiteral(".onnx"), Qt::CaseInsensitive)) {
        if (QFileInfo(plainPath).isDir()) {
            print({QStringLiteral("url ") + url + QStringLiteral(" is compiled"), cacheUrl.toString()});
            return false;
        }
        print({QStringLiteral("url ") + url + QStringLiteral(" is not compiled"), cacheUrl.toString()});
        info.preloadState().send(StatusState::processing(QStringLiteral("compiling model: ") + modelUrl.fileName(), 0.0));
        ModelCompiler::Compiled compiled;
        try {
            compiled = ModelCompiler::compileModel(plainPath, modelUrl.fileName(), &stop);
        } catch (...) {
            // A file that does not load would fail every later preload too;
            // a stopped check said nothing of it.
            if (!stop.isCancelled())
                removeQuietly(plainPath);
            throw;
        }
        // The model file is swapped out for the folder, and removed with what is left of the folder.
        moveItem(compiled.folder, plainPath);
        if (!sourceStamp.isEmpty())
            recordStamp(plainPath, sourceStamp);
        return true;
    }

    if (url.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive)) {
        if (CommonUtility::directoryExists(plainPath)) {
            print({QStringLiteral("url ") + url + QStringLiteral(" is unzipped"), cacheUrl.toString()});
            return false;
        }
        print({QStringLiteral("url ") + url + QStringLiteral(" is not unzipped"), cacheUrl.toString()});
        info.preloadState().send(
            StatusState::uncompressing(QStringLiteral("decompressing model: ") + ExpressionDescription::describe(block)));
        if (!QDir::isAbsolutePath(plainPath))
            throw EvaluationError::unknownError(QStringLiteral("cannot create unzip path"));
        QString unzipFolder;
        // Held until it is the entry or discarded: one nobody holds was left by a killed process.
        const FileDescriptor unzipHeld =
            CacheLeftovers::makeFolder(QFileInfo(plainPath).path(), QStringLiteral("unzip-"), unzipFolder);
        try {
            ZipExtractor::extractAll(plainPath, unzipFolder, &stop, url);
            const std::optional<QUrl> unet = CommonUtility::findFile(QUrl::fromLocalFile(unzipFolder), QStringLiteral("Unet"));
            if (block.modelType == ModelType::stableDiffusion && unet) {
                const QString resources = QFileInfo(unet->toLocalFile()).path();
                print({QStringLiteral("moving stable diffusion files:"), fileUrl(resources), cacheUrl.toString()});
                moveItem(resources, plainPath);
                // What the archive held around the pipeline's folder is not used.
                ZipExtractor::discard(unzipFolder);
            } else {
                print({QStringLiteral("moving normal files:"), fileUrl(unzipFolder), cacheUrl.toString()});
                moveItem(unzipFolder, plainPath);
            }
        } catch (...) {
            ZipExtractor::discard(unzipFolder);
            // A refused archive would be found again by every later preload,
            // which would then not fetch it; a stopped unpacking said nothing of it.
            if (!stop.isCancelled() && QFileInfo(plainPath).isFile())
                removeQuietly(plainPath);
            throw;
        }
        if (!sourceStamp.isEmpty())
            recordStamp(plainPath, sourceStamp);
        return true;
    }
    return false;
}

void ProgramViewModel::loadPipeline(const Expression& block, bool entryPreparedNow, const CancellationToken& stop) {
    ProcessingInfo& info = *m_processingInfo;
    const QString url = *block.url;
    const QUrl cacheUrl(RuntimeUtils::cachePath(url), QUrl::StrictMode);
    if (!cacheUrl.isValid())
        throw EvaluationError::invalidExpression(QStringLiteral("url is not valid"));
    // Without a model runtime no pipeline can be made, as on systems that lack one.
    const std::shared_ptr<VisionRuntime> runtime = VisionRuntime::shared();
    if (!runtime || block.modelType != ModelType::stableDiffusion)
        return;
    info.initializeStableDiffusionPipelineCache();
    // A local archive copied again holds another pipeline; the one loaded
    // from the earlier copy is replaced.
    if (info.stableDiffusionPipeline(url) && !(entryPreparedNow && isLocalModel(url)))
        return;

    info.preloadState().send(StatusState::loading(QStringLiteral("loading model: ") + ExpressionDescription::describe(block)));
    QElapsedTimer elapsed;
    elapsed.start();
    print({QStringLiteral("Model Info:"), QStringLiteral("ModelInfo(supportsEncoder: false)"), QStringLiteral("true"),
           QStringLiteral("false")});
    // Another document or process may be replacing the entry.
    const CacheEntryLock reading(cacheUrl.toLocalFile(), &stop, [this, url] { announceWait(*m_processingInfo, url); },
                                 CacheEntryLock::Mode::shared);
    std::shared_ptr<StableDiffusionPipeline> pipeline =
        runtime->loadStableDiffusionPipeline(cacheUrl.toLocalFile(), false, false, &stop);
    info.cacheStableDiffusionPipeline(std::move(pipeline), url);
    print({QStringLiteral("Pipeline loaded in ") + QString::number(double(elapsed.nsecsElapsed()) / 1e9)});
}

} // namespace quillmarsh
