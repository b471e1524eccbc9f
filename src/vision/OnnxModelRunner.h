#pragma once

#include "core/EvaluationError.h"
#include "core/Enumerations.h"
#include "core/Value.h"

#include <QImage>
#include <QStringList>
#include <functional>
#include <memory>

namespace quillmarsh {

class CancellationToken;
class OnnxModel;
class JobBatch;

// The model and text-recognition blocks' work on pictures. Results come in
// pairs, [input0, result0, input1, result1, ...] in input order: a picture's
// result is its list of observations, a nested list's result the list of its
// elements' results. Every picture (or detector strip) is one leaf job.
class OnnxModelRunner {
public:
    OnnxModelRunner() = delete;

    using StripDetection = std::function<QList<ObservationPtr>(const QImage& strip)>;

    // Brings the model into its cache entry when missing, loads it and
    // applies it to every picture of the inputs. `stop` stops the copy and
    // the reader's check of the graph (EvaluationError userCancel).
    static ValueList evalCoreMLForImageInput(const QString& url, ModelType modelType, const ValueList& inputs,
                                             const CancellationToken* stop = nullptr);
    // The results alone (the odd positions of the paired output). Errors about
    // what the model gives name it by `modelName` (the block's URL). `stop`
    // ends the reader's check of the sizes the pictures need.
    static ValueList applyModelToInputs(const ValueList& inputs, ModelType modelType, const OnnxModel& model,
                                        const QString& modelName = QString(),
                                        const CancellationToken* stop = nullptr);
    static QList<ObservationPtr> applyModelToCgImage(const QImage& image, double modelAspect, ModelType modelType,
                                                     const OnnxModel& model, const QString& modelName = QString());

    // `stop` ends the recognition of every picture (userCancel); nothing of
    // a stopped recognition is returned.
    static ValueList evalVNRecognizeTextForImageInput(const ValueList& inputs, const QStringList& languages,
                                                      const CancellationToken* stop = nullptr);
    static ValueList recognizeTextInInputs(const ValueList& inputs, const QStringList& languages,
                                           const CancellationToken* stop = nullptr);
    // The text lines of one whole picture, most confident first.
    static QList<ObservationPtr> recognizeTextInPicture(const QImage& image, const QStringList& languages,
                                                        const CancellationToken* stop = nullptr);

    // Detections of every strip, remapped to the whole picture, unmerged, in strip order.
    static QList<ObservationPtr> applyInStrips(const QImage& image, const StripDetection& perStrip);
    // Greedy suppression: the most confident detection of each overlapping group, by falling confidence.
    static QList<ObservationPtr> mergeStripDetections(QList<ObservationPtr> detections);

    // Whether a detector runs over strips of a picture of this size.
    static bool needsStrips(double modelAspect, QSize picture, ModelType modelType);

    // The model file inside a cache entry: the entry itself, or "model.onnx" in it.
    static QString modelFileInCacheEntry(const QString& entryPath);
    // Downloads the model of a URL to its cache entry (a file URL text) when
    // the entry is missing, until `stop`. Returns true when it was fetched now.
    static bool ensureModelInCache(const QString& url, const QString& cachePath,
                                   const CancellationToken* stop = nullptr);
};

} // namespace quillmarsh
