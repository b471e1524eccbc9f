/*
 * Holds one document's download progress, running download tasks and optional pipeline cache
 * behind a single mutex, and every accessor locks m_mutex for its whole body. Readers get hashes
 * built entry by entry rather than shared Qt copies, so later writes never reach what a caller
 * holds. The pipeline cache must be initialised before pipelines are stored or fetched, or those
 * calls throw.
 */
#include "core/ProcessingInfo.h"

namespace quillmarsh {

namespace {

// A hash of its own for a caller, not one sharing the stored data: Qt tells
// whether data is shared by a load that orders nothing, so a writer that no
// longer saw the caller's share could change in place what the caller was
// still reading outside the lock.
template <typename Key, typename T>
QHash<Key, T> ownCopy(const QHash<Key, T>& stored) {
    QHash<Key, T> copy;
    copy.reserve(stored.size());
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        copy.insert(it.key(), it.value());
    return copy;
}

} // namespace

QHash<QString, double> ProcessingInfo::urlsDownloadState() const {
    std::lock_guard lock(m_mutex);
    return ownCopy(m_urlsDownloadState);
}

void ProcessingInfo::setDownloadState(const QString& url, double fraction) {
    std::lock_guard lock(m_mutex);
    // An existing entry for the same URL is overwritten, so the latest fraction wins.
    m_urlsDownloadState.insert(url, fraction);
}

void ProcessingInfo::clearDownloadStates() {
    std::lock_guard lock(m_mutex);
    m_urlsDownloadState.clear();
}

QHash<QString, std::shared_ptr<DownloadTask>> ProcessingInfo::urlsDownloadTaskMap() const {
    std::lock_guard lock(m_mutex);
    return ownCopy(m_urlsDownloadTaskMap);
}

void ProcessingInfo::setDownloadTask(const QString& url, std::shared_ptr<DownloadTask> task) {
    std::lock_guard lock(m_mutex);
    m_urlsDownloadTaskMap.insert(url, std::move(task));
}

void ProcessingInfo::removeDownloadTask(const QString& url) {
    std::lock_guard lock(m_mutex);
    m_urlsDownloadTaskMap.remove(url);
}

void ProcessingInfo::cancelAllDownloads() {
    QHash<QString, std::shared_ptr<DownloadTask>> tasks;
    {
        std::lock_guard lock(m_mutex);
        // The tasks are taken out under the lock and cancelled after it is released: m_mutex is
        // not recursive, so a cancel() that calls back into this object's setters would otherwise
        // deadlock. The download fractions are left as they are.
        tasks.swap(m_urlsDownloadTaskMap);
    }
    for (const auto& task : std::as_const(tasks))
        if (task)
            task->cancel();
    m_preloadState.send(StatusState::ready());
}

void ProcessingInfo::initializeStableDiffusionPipelineCache() {
    std::lock_guard lock(m_mutex);
    // Calling this again keeps the existing cache and its pipelines.
    if (!m_stableDiffusionPipelineCache)
        m_stableDiffusionPipelineCache = StableDiffusionPipelineCache();
}

bool ProcessingInfo::isStableDiffusionPipelineCacheInitialized() const {
    std::lock_guard lock(m_mutex);
    return m_stableDiffusionPipelineCache.has_value();
}

void ProcessingInfo::cacheStableDiffusionPipeline(std::shared_ptr<StableDiffusionPipeline> pipeline, const QString& url) {
    std::lock_guard lock(m_mutex);
    if (!m_stableDiffusionPipelineCache)
        throw EvaluationError::unknownError(QStringLiteral("Stable Diffusion caching is not initialized"));
    // A second pipeline for the same URL replaces the first in the cache.
    m_stableDiffusionPipelineCache->insert(url, std::move(pipeline));
}

std::shared_ptr<StableDiffusionPipeline> ProcessingInfo::stableDiffusionPipeline(const QString& url) const {
    std::lock_guard lock(m_mutex);
    if (!m_stableDiffusionPipelineCache)
        throw EvaluationError::unknownError(QStringLiteral("Stable Diffusion caching is not initialized"));
    // value() yields an empty shared_ptr for an unknown URL.
    return m_stableDiffusionPipelineCache->value(url);
}

std::optional<StableDiffusionPipelineCache> ProcessingInfo::stableDiffusionPipelineCache() const {
    std::lock_guard lock(m_mutex);
    if (!m_stableDiffusionPipelineCache)
        return std::nullopt;
    // The copy holds the same pipeline pointers; only the hash belongs to the caller.
    return ownCopy(*m_stableDiffusionPipelineCache);
}

double ProcessingInfo::averageDownloadProgress() const {
    std::lock_guard lock(m_mutex);
    if (m_urlsDownloadState.isEmpty())
        return 0.0;
    // Example: fractions 0.5 and 1.0 give 1.5 / 2 = 0.75.
    double sum = 0.0;
    for (double f : std::as_const(m_urlsDownloadState))
        sum += f;
    return sum / double(m_urlsDownloadState.size());
}

} // namespace quillmarsh
