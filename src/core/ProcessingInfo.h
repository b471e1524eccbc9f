#pragma once

#include "core/CurrentValueSubject.h"
#include "core/StatusState.h"

#include <QHash>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmarsh {

// A running download that a stop can cancel.
class DownloadTask {
public:
    virtual ~DownloadTask() = default;
    virtual void cancel() = 0;
};

// A loaded image generation pipeline; the vision runtime implements it.
class StableDiffusionPipeline {
public:
    virtual ~StableDiffusionPipeline() = default;
    virtual void unloadResources() = 0;
};

using StableDiffusionPipelineCache = QHash<QString, std::shared_ptr<StableDiffusionPipeline>>;

// The processing state of one open document, shared by the evaluator
// context, the preloader, the image generation step and the views.
class ProcessingInfo {
public:
    ProcessingInfo() = default;
    ProcessingInfo(const ProcessingInfo&) = delete;
    ProcessingInfo& operator=(const ProcessingInfo&) = delete;

    CurrentValueSubject<StatusState>& preloadState() { return m_preloadState; }

    // Progress of each model download (0.0 .. 1.0) and the running tasks, per URL text.
    QHash<QString, double> urlsDownloadState() const;
    void setDownloadState(const QString& url, double fraction);
    void clearDownloadStates();
    QHash<QString, std::shared_ptr<DownloadTask>> urlsDownloadTaskMap() const;
    void setDownloadTask(const QString& url, std::shared_ptr<DownloadTask> task);
    void removeDownloadTask(const QString& url);

    // Cancels every stored task, empties the task map and sends ready.
    void cancelAllDownloads();

    // The pipeline cache: absent until model preparation initialises it.
    void initializeStableDiffusionPipelineCache();
    bool isStableDiffusionPipelineCacheInitialized() const;
    // Throws unknownError "Stable Diffusion caching is not initialized".
    void cacheStableDiffusionPipeline(std::shared_ptr<StableDiffusionPipeline> pipeline, const QString& url);
    // Throws unknownError when the cache is not initialised; nullptr when no pipeline for the URL.
    std::shared_ptr<StableDiffusionPipeline> stableDiffusionPipeline(const QString& url) const;
    std::optional<StableDiffusionPipelineCache> stableDiffusionPipelineCache() const;

    // Arithmetic mean of the download fractions; 0.0 when there are none.
    double averageDownloadProgress() const;

private:
    CurrentValueSubject<StatusState> m_preloadState{StatusState::ready()};
    mutable std::mutex m_mutex;
    QHash<QString, double> m_urlsDownloadState;
    QHash<QString, std::shared_ptr<DownloadTask>> m_urlsDownloadTaskMap;
    std::optional<StableDiffusionPipelineCache> m_stableDiffusionPipelineCache;
};

} // namespace quillmarsh
