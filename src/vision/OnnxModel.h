#pragma once

#include "core/Enumerations.h"
#include "core/Observation.h"
#include "vision/OnnxGraphInfo.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <map>
#include <memory>
#include <opencv2/dnn.hpp>
#include <optional>
#include <utility>

namespace quillmarsh {

class CancellationToken;

// A loaded ONNX graph that turns pictures into observations. The picture
// goes into the input named "image" (or else the first input) as float RGB
// NCHW in [0, 1]; the outputs decide the observations: "confidence" and
// "coordinates" give detections, an image tensor gives a pixel buffer, and
// anything else is read as one classification score vector. Safe to use
// from several threads: pictures are prepared and read in parallel, while the
// graph runs one picture at a time on OpenCV's own threads, so a model is
// parsed once and never holds more than one network.
class OnnxModel {
public:
    // The largest height or width a graph may declare for its picture input.
    static constexpr qint64 maximumInputSide = 16384;

    // Throws EvaluationError unknownError when the file cannot be read or
    // loaded, or when its picture input is not float [1,3,H,W] of a supported
    // size; highMemoryUsage when its constants pass what a run may use.
    // A model stays loaded per file across runs: the same file (unchanged
    // size, time and inode) answers the loaded model without reading it again.
    // userCancel once `stop` is cancelled while the file is read or checked.
    static std::shared_ptr<OnnxModel> load(const QString& path, const CancellationToken* stop = nullptr);
    // The importer builds a graph's constants as it reads it: throws
    // EvaluationError highMemoryUsage when they pass what a run may use, so
    // that such a graph is never handed to it.
    static void checkConstants(const OnnxGraphInfo& info);
    // Has the graph read first by the model reader (ModelReader), its layers'
    // shapes worked out at the picture input's declared size: throws as
    // ModelReader::check does, answers the importer's reason to refuse it.
    static std::optional<QString> readFirst(const OnnxGraphInfo& info, const QByteArray& bytes,
                                            const CancellationToken* stop = nullptr);
    // The picture size readFirst has the shapes worked out at: a fixed float
    // picture input's; none for an open size.
    static std::optional<QSize> readerSize(const OnnxGraphInfo& info);
    // Forgets every loaded model, for when memory is needed; models in use stay
    // alive with their users.
    static void releaseLoaded();
    ~OnnxModel();

    const OnnxGraphInfo& info() const { return m_info; }
    // Width over height of the "image" input; -1 without such an input of fixed size.
    double modelAspect() const;
    // Labels from the metadata property "labels" (a JSON array).
    QStringList labels() const { return m_labels; }

    // The reader's verdict on each size a run's pictures run at: a reason
    // where it refused the size, none where it passed. The run holds them, so
    // its pictures never have the graph read again for a size the model has
    // forgotten meanwhile.
    struct CheckedSizes {
        std::map<std::pair<int, int>, std::optional<QString>> verdicts;
    };

    // Throws EvaluationError mismatchOutput, naming the model by `name`, when
    // the outputs are not what they are read as: an image-to-image model's
    // first output a picture, a detector's one box of four values for each
    // row of scores. Other types read the outputs by their names and shapes.
    // A size the reader has not read the graph at yet is read there first,
    // heeding `stop`, unless `checked` (a run's checkSizes()) holds its verdict.
    QList<ObservationPtr> apply(const QImage& image, ModelType type = ModelType::vision,
                                const QString& name = QString(), const CancellationToken* stop = nullptr,
                                const CheckedSizes* checked = nullptr) const;

    // What the network holds while it runs one picture.
    struct LayerMemory {
        quint64 pictureBytes = 0;  // the inputs as they are prepared for the run
        quint64 peakBytes = 0;     // every buffer the layers allocate, outputs and internal, reused as OpenCV does
        quint64 largestBuffer = 0; // the largest single output or internal buffer
        // What the run makes of the outputs while the layers' buffers stay:
        // the network's copies of them and the run's, and the output picture
        // or the result objects of the scores and rows.
        quint64 resultBytes = 0;
        QSize outputPicture;       // the output picture's size, when the outputs make one
        // All a run holds at once.
        quint64 totalBytes() const;
    };
    // Worked out once per size from the layers' shapes, without running, and
    // remembered for the sizes used last. A size unknown to the reader is
    // read there first, as apply() does.
    LayerMemory layerMemory(QSize size, const CancellationToken* stop = nullptr,
                            const CheckedSizes* checked = nullptr) const;
    // The input size a picture of `picture` runs at: the input's fixed size, else its own.
    QSize runSize(QSize picture) const;
    // Has the model reader work the layers' shapes out at the sizes pictures
    // of these sizes run at, one size after another, unless its verdict on a
    // size is remembered: the graph's bytes are read back once for them all
    // and let go, and one reader at a time reads this graph (a check waiting
    // for another's reader gives way to `stop` too). Answers the verdicts for
    // the run and remembers them; past rememberedSizes() sizes the least
    // recently used one is forgotten, one at a time. layerMemory() throws the
    // reason of a refused size. Throws as ModelReader::check does when the
    // reader reached no verdict.
    CheckedSizes checkSizes(const QList<QSize>& pictures, const CancellationToken* stop = nullptr) const;
    // How many picture sizes a model remembers its verdicts and layers'
    // memory for.
    static size_t rememberedSizes();
    // For the tests: a bound small enough to be passed; answers the previous one.
    static size_t setRememberedSizes(size_t count);
    // Throws EvaluationError highMemoryUsage, naming the input and its size,
    // when a run that holds `memory` cannot be had: one of its buffers too
    // large for OpenCV, an output picture too large to be made, or more in all
    // than a run may use.
    static void checkRunMemory(const QString& inputName, QSize size, const LayerMemory& memory);

private:
    OnnxModel();
    static std::shared_ptr<OnnxModel> read(const QString& path, const CancellationToken* stop);
    // checkSizes() for the input sizes themselves.
    CheckedSizes readSizes(const QList<QSize>& sizes, const CancellationToken* stop) const;
    struct Network; // the one parsed graph, run by one thread at a time

    OnnxGraphInfo m_info;
    QStringList m_labels;
    std::unique_ptr<Network> m_net;
};

} // namespace quillmarsh
