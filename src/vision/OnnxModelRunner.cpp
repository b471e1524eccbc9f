/*
 * Runs ONNX models and text recognition over input lists that may nest pictures inside lists.
 * plan() flattens the inputs into a list of pictures plus a tree whose leaves index it, and each
 * picture gets one JobBatch job, or one job per strip, that writes only its own result slot.
 * results() then rebuilds the input's nesting with each picture replaced by its observations, and
 * paired() interleaves each input with its result. evalCoreMLForImageInput makes sure the model
 * file is in the cache, loads it under a shared entry lock and applies it. Detectors whose input
 * is much wider than the picture run in strips whose detections are remapped and merged.
 */
#include "vision/OnnxModelRunner.h"

#include "core/CacheEntryLock.h"
#include "core/CommonUtility.h"
#include "core/Continuation.h"
#include "core/ModelLimits.h"
#include "core/ProcessingInfo.h"
#include "core/RuntimeUtils.h"
#include "core/StandardOutput.h"
#include "core/StopWait.h"
#include "vision/CroppingStore.h"
#include "vision/JobBatch.h"
#include "vision/OnnxModel.h"
#include "vision/TextRecognizer.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <QFileInfo>
#include <atomic>
#include <cmath>
#include <mutex>

namespace quillmarsh {

namespace {

// The inputs as a tree whose leaves index a flat list of pictures.
struct ResultNode {
    // Index into FanOut::pictures for a leaf; -1 marks an inner node, whose children carry the
    // nesting.
    qsizetype picture = -1;
    QList<ResultNode> children;
};

// results gets one slot per picture, sized in plan() before any job starts. Jobs hold references
// into results and pictures, so neither list may be resized once jobs are scheduled.
struct FanOut {
    QList<ResultNode> nodes;
    QList<QImage> pictures;
    std::vector<QList<ObservationPtr>> results;
};

using ElementCheck = std::function<void(const Value&)>;

// Depth first, so leaves are numbered in visiting order: the inputs [a, [b, c]] give pictures a,
// b, c at 0, 1, 2, a leaf node for a and an inner node with leaves 1 and 2.
ResultNode walk(const Value& element, const ElementCheck& check, QList<QImage>& pictures) {
    ResultNode node;
    if (element.isList()) {
        for (const Value& child : element.list())
            node.children << walk(child, check, pictures);
        return node;
    }
    // The caller's check runs before the null-image test, so a non-image element fails with the
    // caller's mismatch message rather than the retrieval failure.
    check(element);
    if (element.image().isNull())
        throw EvaluationError::cgImageRetrievalFailure();
    node.picture = pictures.size();
    pictures << element.image();
    return node;
}

// Checks every element, in input order, before any job starts.
FanOut plan(const ValueList& inputs, const ElementCheck& check) {
    FanOut fanOut;
    for (const Value& element : inputs)
        fanOut.nodes << walk(element, check, fanOut.pictures);
    fanOut.results.resize(size_t(fanOut.pictures.size()));
    return fanOut;
}

// A leaf becomes the list of its picture's observations and an inner node the list of its
// children's, so a picture with no observations yields an empty list in its place.
Value materialize(const ResultNode& node, const FanOut& fanOut) {
    if (node.picture >= 0) {
        const auto& observations = fanOut.results[size_t(node.picture)];
        return ValueList(observations.cbegin(), observations.cend());
    }
    ValueList list;
    for (const auto& child : node.children)
        list << materialize(child, fanOut);
    return list;
}

ValueList results(const FanOut& fanOut) {
    ValueList list;
    for (const auto& node : fanOut.nodes)
        list << materialize(node, fanOut);
    return list;
}

// Relies on results having one entry per input, which results() gives by yielding one value per
// top-level node; the output is [input0, result0, input1, result1, ...].
ValueList paired(const ValueList& inputs, const ValueList& results) {
    ValueList output;
    for (qsizetype i = 0; i < inputs.size(); ++i)
        output << inputs[i] << results[i];
    return output;
}

// The state of one picture's strips, shared by its strip jobs; the last job
// to finish hands the detections on.
struct StripRun {
    QImage image;
    bool vertical = false;
    QList<QRect> rects;
    OnnxModelRunner::StripDetection perStrip;
    std::function<void(QList<ObservationPtr>)> done;
    // One slot per strip; it stays empty when the strip threw.
    std::vector<std::optional<QList<ObservationPtr>>> found;
    std::vector<std::exception_ptr> errors;
    // Strips still running; the job that brings it to zero merges them.
    std::atomic<qsizetype> remaining{0};

    // Each detection is moved from strip coordinates into the whole picture, offset along the
    // strip axis: by rect.y() for vertical strips, otherwise by rect.x().
    void runStrip(qsizetype index) {
        const QRect rect = rects[index];
        try {
            const QImage strip = CroppingStore::crop(image, rect);
            QList<ObservationPtr> detections = perStrip(strip);
            for (const auto& detection : std::as_const(detections))
                CroppingStore::remap(*detection, strip.size(), image.size(), vertical ? rect.y() : rect.x(),
                                     vertical);
            found[size_t(index)] = std::move(detections);
        } catch (...) {
            // A strip wholly outside the picture is expected and not an error.
            if (rect.intersects(image.rect()))
                errors[size_t(index)] = std::current_exception();
        }
        // fetch_sub answers the value before subtracting, so only the job that takes it from 1 to
        // 0 calls finish(). The acquire-release order makes the other strips' writes to found and
        // errors visible to that job.
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
            finish();
    }

    // Concatenates detections in strip order. An error is rethrown, the first in strip order, only
    // when no strip succeeded, and it leaves the last strip's job without calling done.
    void finish() {
        QList<ObservationPtr> all;
        bool anyFound = false;
        for (const auto& strip : found) {
            if (!strip)
                continue;
            anyFound = true;
            all << *strip;
        }
        // A single failing strip adds nothing; when every strip fails, the picture fails.
        if (!anyFound)
            for (const auto& error : errors)
                if (error)
                    std::rethrow_exception(error);
        done(std::move(all));
    }
};

// The state is shared by the jobs and outlives this call, which returns before any strip runs.
// With no strip rects no job is added and done is never called.
void scheduleStrips(JobBatch& batch, const QImage& image, OnnxModelRunner::StripDetection perStrip,
                    std::function<void(QList<ObservationPtr>)> done) {
    auto run = std::make_shared<StripRun>();
    CroppingStore store(image.size());
    run->image = image;
    run->vertical = store.isVertical;
    run->rects = store.stripRects();
    run->perStrip = std::move(perStrip);
    run->done = std::move(done);
    run->found.resize(size_t(run->rects.size()));
    run->errors.resize(size_t(run->rects.size()));
    // Set before the first job is added, so a strip that finishes early cannot bring the count to
    // zero while others are still being scheduled.
    run->remaining = run->rects.size();
    for (qsizetype i = 0; i < run->rects.size(); ++i)
        batch.add([run, i] { run->runStrip(i); });
}

// Only detection, classification and image-to-image models pass.
void checkModelType(ModelType modelType) {
    if (modelType != ModelType::imageObjectDetection && modelType != ModelType::imageClassification &&
        modelType != ModelType::imageToImage)
        throw EvaluationError::notImplemented(QStringLiteral("model type %1 is not supported").arg(toString(modelType)));
}

ElementCheck imageCheck(const QString& message) {
    return [message](const Value& element) {
        if (!element.isImage())
            throw EvaluationError::mismatchInput(message);
    };
}

QList<ObservationPtr> mergedStrips(const QImage& image, const OnnxModelRunner::StripDetection& perStrip) {
    QList<ObservationPtr> detections;
    JobBatch batch;
    scheduleStrips(batch, image, perStrip, [&detections](QList<ObservationPtr> all) {
        // Runs inside the last strip job; batch.run() returns after it, so detections is filled
        // before it is returned.
        detections = OnnxModelRunner::mergeStripDetections(std::move(all));
    });
    batch.run();
    return detections;
}

// A detector's strip yields detected objects only; anything else fails the strip.
QList<ObservationPtr> detectedObjects(const OnnxModel& model, const QString& modelName, const QImage& strip) {
    // Run without a stop token or checked sizes, so apply() reads the graph for each new strip
    // size itself.
    QList<ObservationPtr> observations = model.apply(strip, ModelType::imageObjectDetection, modelName);
    for (const auto& observation : std::as_const(observations))
        if (!CroppingStore::boundingBox(*observation))
            throw EvaluationError::unknownError(QStringLiteral("cannot cast to [VNDetectedObjectObservation]"));
    return observations;
}

const QString modelInputMessage =
    QStringLiteral("all input for evalCoreMLFunctionCallExpression with type .vision should be UIImage");
const QString textInputMessage = QStringLiteral("all input for evalVNRecognizeTextFunctionCallExpression should be UIImage");

} // namespace

// Strips are only for detectors with a fixed model aspect. A 640x640 model (aspect 1) on a
// 1000x2000 picture (aspect 0.5) gives a ratio of 2, over 1.5, so it runs in strips; a 1000x1000
// picture gives 1 and runs whole.
bool OnnxModelRunner::needsStrips(double modelAspect, QSize picture, ModelType modelType) {
    if (modelType != ModelType::imageObjectDetection || modelAspect <= 0 || picture.isEmpty())
        return false;
    const double pictureAspect = double(picture.width()) / double(picture.height());
    return modelAspect / pictureAspect > 1.5;
}

QString OnnxModelRunner::modelFileInCacheEntry(const QString& entryPath) {
    // A cache entry is either the model file itself or a folder holding model.onnx.
    return QFileInfo(entryPath).isDir() ? QDir(entryPath).filePath(QStringLiteral("model.onnx")) : entryPath;
}

namespace {

// A preload of another document or process prepares the entry meanwhile.
std::function<void()> sayWaiting(const QString& url) {
    return [url] { StandardOutput::printLine(QStringLiteral("waiting for ") + url); };
}

} // namespace

// Answers true only when this call fetched the file, false when it was already cached. The entry
// lock is held for the whole transfer, so a waiter for the same entry finds the finished file.
bool OnnxModelRunner::ensureModelInCache(const QString& url, const QString& cachePath, const CancellationToken* stop) {
    const CacheEntryLock held(QUrl(cachePath).toLocalFile(), stop, sayWaiting(url));
    if (QFileInfo::exists(QUrl(cachePath).toLocalFile())) {
        StandardOutput::printLine(QStringLiteral("file existed ") + url);
        return false;
    }
    // Its progress is not shown. The run's stop cancels the transfer at once,
    // whether bytes arrive or not, and also before it is handed over (on one
    // thread: the calling one for a local copy, the network thread for a download).
    struct Transfer {
        std::mutex mutex;
        std::shared_ptr<DownloadTask> task;
        bool stopped = false;
    };
    const auto transfer = std::make_shared<Transfer>();
    // A stop may come before the download task exists; the flag lets the handover callback cancel
    // the task as soon as it arrives. The mutex orders the two so that neither cancel is missed.
    const int stopHandler = stop ? stop->addHandler([transfer] {
        const std::lock_guard lock(transfer->mutex);
        transfer->stopped = true;
        if (transfer->task)
            transfer->task->cancel();
    })
                                 : 0;
    try {
        CommonUtility::downloadAndSaveFile(
            url, cachePath, {},
            [transfer](std::shared_ptr<DownloadTask> task) {
                const std::lock_guard lock(transfer->mutex);
                transfer->task = std::move(task);
                if (transfer->stopped)
                    transfer->task->cancel();
            },
            ModelLimits::largestModelFile(url), ModelLimits::modelFileHead(url));
    } catch (const EvaluationError&) {
        // The handler is removed on both the failing and the succeeding path, so a later stop no
        // longer reaches this transfer.
        if (stop) {
            stop->removeHandler(stopHandler);
            stop->check(); // a transfer the stop ended is the person's cancel
        }
        throw;
    }
    if (stop)
        stop->removeHandler(stopHandler);
    return true;
}

ValueList OnnxModelRunner::evalCoreMLForImageInput(const QString& url, ModelType modelType, const ValueList& inputs,
                                                   const CancellationToken* stop) {
    const QString cachePath = RuntimeUtils::cachePath(url);
    const QUrl cacheUrl(cachePath);
    // The cache path must be a valid URL naming a local file; anything else is refused before any
    // download.
    if (!cacheUrl.isValid() || !cacheUrl.isLocalFile())
        throw EvaluationError::resourceNotFound(QStringLiteral("the format of cache url %1 is invalid").arg(cachePath));
    const QString entryPath = cacheUrl.toLocalFile();
    const bool fetched = ensureModelInCache(url, cachePath, stop);
    std::shared_ptr<OnnxModel> model;
    // A preload elsewhere swaps the file for its prepared folder and removes
    // the file: not while the graph is read from it.
    const CacheEntryLock reading(entryPath, stop, sayWaiting(url), CacheEntryLock::Mode::shared);
    try {
        model = OnnxModel::load(modelFileInCacheEntry(entryPath), stop);
    } catch (const EvaluationError& error) {
        // A broken download would otherwise be found in the cache on every later run.
        if (fetched && error.errorCase() != EvaluationError::Case::userCancel)
            QFile::remove(entryPath);
        throw;
    }
    // The model stays alive through the shared_ptr until every job has applied it.
    return paired(inputs, applyModelToInputs(inputs, modelType, *model, url, stop));
}

ValueList OnnxModelRunner::applyModelToInputs(const ValueList& inputs, ModelType modelType, const OnnxModel& model,
                                              const QString& modelName, const CancellationToken* stop) {
    // The type is checked per element, so an empty input list passes with any model type and
    // yields an empty result.
    const ElementCheck check = [modelType, inner = imageCheck(modelInputMessage)](const Value& element) {
        checkModelType(modelType);
        inner(element);
    };
    FanOut fanOut = plan(inputs, check);
    const double aspect = model.modelAspect();
    const StripDetection detect = [&](const QImage& strip) { return detectedObjects(model, modelName, strip); };
    // A graph of open size is read for each size the pictures need before
    // any runs, one size after another, rather than a reader per picture.
    QList<QSize> sizes;
    for (const QImage& picture : std::as_const(fanOut.pictures))
        sizes << picture.size();
    // Every job shares these verdicts by reference; they outlive batch.run(), so no picture has
    // the graph read again for a size already judged.
    const OnnxModel::CheckedSizes checked = model.checkSizes(sizes, stop);
    JobBatch batch;
    for (qsizetype i = 0; i < fanOut.pictures.size(); ++i) {
        auto& slot = fanOut.results[size_t(i)];
        const QImage& picture = fanOut.pictures[i];
        // Strip jobs run without the stop token or checked verdicts; only whole pictures pass them
        // to apply().
        if (needsStrips(aspect, picture.size(), modelType))
            scheduleStrips(batch, picture, detect,
                           [&slot](QList<ObservationPtr> all) { slot = mergeStripDetections(std::move(all)); });
        else
            batch.add([&slot, &picture, &model, &modelName, modelType, stop, &checked] {
                slot = model.apply(picture, modelType, modelName, stop, &checked);
            });
    }
    batch.run();
    return results(fanOut);
}

QList<ObservationPtr> OnnxModelRunner::applyModelToCgImage(const QImage& image, double modelAspect,
                                                           ModelType modelType, const OnnxModel& model,
                                                           const QString& modelName) {
    if (needsStrips(modelAspect, image.size(), modelType))
        return mergedStrips(image, [&](const QImage& strip) { return detectedObjects(model, modelName, strip); });
    return model.apply(image, modelType, modelName);
}

ValueList OnnxModelRunner::evalVNRecognizeTextForImageInput(const ValueList& inputs, const QStringList& languages,
                                                            const CancellationToken* stop) {
    return paired(inputs, recognizeTextInInputs(inputs, languages, stop));
}

ValueList OnnxModelRunner::recognizeTextInInputs(const ValueList& inputs, const QStringList& languages,
                                                 const CancellationToken* stop) {
    FanOut fanOut = plan(inputs, imageCheck(textInputMessage));
    // With no pictures there is no need to resolve the language list; the result keeps the inputs'
    // nesting with nothing in it.
    if (fanOut.pictures.isEmpty())
        return results(fanOut);
    const QString tesseractLanguages = TextRecognizer::tesseractLanguages(languages);
    // One job per whole picture: Tesseract reads at full resolution, and strips
    // would only cut its lines apart.
    JobBatch batch;
    for (qsizetype i = 0; i < fanOut.pictures.size(); ++i)
        batch.add([&slot = fanOut.results[size_t(i)], &picture = fanOut.pictures[i], &tesseractLanguages, stop] {
            slot = TextRecognizer::recognize(picture, tesseractLanguages, stop);
        });
    batch.run();
    // A stop that came as the last picture ended is the person's cancel too.
    heedStop(stop);
    return results(fanOut);
}

QList<ObservationPtr> OnnxModelRunner::recognizeTextInPicture(const QImage& image, const QStringList& languages,
                                                              const CancellationToken* stop) {
    return TextRecognizer::recognize(image, TextRecognizer::tesseractLanguages(languages), stop);
}

// Unlike mergedStrips, this answers the strips' detections concatenated, overlaps across strip
// borders included.
QList<ObservationPtr> OnnxModelRunner::applyInStrips(const QImage& image, const StripDetection& perStrip) {
    QList<ObservationPtr> detections;
    JobBatch batch;
    scheduleStrips(batch, image, perStrip, [&detections](QList<ObservationPtr> all) { detections = std::move(all); });
    batch.run();
    return detections;
}

// Greedy suppression: repeatedly takes the most confident detection, removes every entry with its
// uuid, and drops each remaining one that overlaps it enough. Best box 0,0 10x10 (area 100) and
// box 0,0 10x8 (area 80): intersection 80, IoU 0.8, dropped. Box 5,0 10x10: intersection 50, IoU
// 50/150 = 0.33, and 50/100 = 0.5 covered, so it is kept.
QList<ObservationPtr> OnnxModelRunner::mergeStripDetections(QList<ObservationPtr> detections) {
    const auto box = [](const ObservationPtr& observation) {
        const QRectF* rect = CroppingStore::boundingBox(*observation);
        // An observation without a box gets an empty rect, which intersects nothing, so it never
        // suppresses another and is never suppressed.
        return rect ? *rect : QRectF();
    };
    const auto area = [](const QRectF& r) { return r.width() * r.height(); };
    QList<ObservationPtr> merged;
    while (!detections.isEmpty()) {
        const auto best = *std::max_element(detections.cbegin(), detections.cend(), [](const auto& a, const auto& b) {
            return a->confidence < b->confidence; // first of equals wins
        });
        detections.removeIf([&best](const ObservationPtr& e) { return e->uuid == best->uuid; });
        merged << best;
        const QRectF bestBox = box(best);
        detections.removeIf([&](const ObservationPtr& e) {
            const QRectF entryBox = box(e);
            if (!entryBox.intersects(bestBox))
                return false;
            const double i = area(entryBox.intersected(bestBox));
            const double a = area(entryBox), b = area(bestBox);
            // NaN quotients (zero areas) fail both tests.
            return i / (a + b - i) > 0.5 || std::abs(i / a - 1.0) < 0.2;
        });
    }
    return merged;
}

} // namespace quillmarsh
