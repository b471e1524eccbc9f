#include "vision/OnnxModel.h"

#include "core/Continuation.h"
#include "core/EvaluationError.h"
#include "core/MemoryInfo.h"
#include "core/StopWait.h"
#include "core/Value.h"
#include "vision/GraphFile.h"
#include "vision/ImageTensor.h"
#include "vision/LayerBuffers.h"
#include "vision/GraphImport.h"
#include "vision/ModelReader.h"
#include "vision/SaturatingMath.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace quillmarsh {

namespace {

using SizeKey = std::pair<int, int>;

SizeKey sizeKey(QSize size) { return {size.width(), size.height()}; }

std::atomic<size_t> sizesRemembered{4096};

// What a model remembers per picture size, for the sizes used last: past the
// bound the least recently used one goes, so a run over more sizes than that
// costs the oldest, never every other.
template <typename Value>
class RecentSizes {
public:
    // Marks the size as used.
    const Value* find(QSize size) {
        const auto found = m_index.find(sizeKey(size));
        if (found == m_index.end())
            return nullptr;
        m_order.splice(m_order.end(), m_order, found->second);
        return &found->second->second;
    }
    void insert(QSize size, Value value) {
        if (const auto found = m_index.find(sizeKey(size)); found != m_index.end()) {
            found->second->second = std::move(value);
            m_order.splice(m_order.end(), m_order, found->second);
            return;
        }
        while (!m_order.empty() && m_order.size() >= OnnxModel::rememberedSizes()) {
            m_index.erase(m_order.front().first);
            m_order.pop_front();
        }
        m_order.emplace_back(sizeKey(size), std::move(value));
        m_index.emplace(sizeKey(size), std::prev(m_order.end()));
    }

private:
    using Order = std::list<std::pair<SizeKey, Value>>;
    Order m_order; // least recently used first
    std::map<SizeKey, typename Order::iterator> m_index;
};

} // namespace

struct OnnxModel::Network {
    std::mutex mutex;
    cv::dnn::Net net;
    // What the layers hold at each input size worked out, and the reader's
    // verdict on each size it read (a reason when it refused it), under a
    // lock of their own: pictures being prepared need not wait for a run.
    std::mutex sizesMutex;
    RecentSizes<LayerMemory> layerMemory;
    RecentSizes<std::optional<QString>> verdicts;
    // The picture size the reader worked the shapes out at when the graph was
    // loaded; a graph of open size keeps its bytes (outside memory) for the
    // reader to try each other size before the shapes are worked out here.
    std::optional<QSize> readAt;
    std::unique_ptr<GraphImport::PrivateCopy> graph;
    // One reader at a time for the graph (`reading`), with its bytes read back
    // once for all the sizes it is asked about together. A check waiting for
    // it looks at its stop.
    std::mutex readerMutex;
    std::condition_variable readerFreed;
    bool reading = false;
};

namespace {

const QString imageInputName = QStringLiteral("image");

const QString loadContext = QStringLiteral("cannot load model: ");

[[noreturn]] void loadFailure(const QString& reason) {
    throw EvaluationError::unknownError(loadContext + reason);
}

// The shapes the reader works the layers out at when the graph is loaded: at
// the size every run of a fixed input uses; an open size is only known per
// picture, and tried there (checkSizes).
std::vector<std::vector<int>> readerShapes(const OnnxGraphInfo& info) {
    const std::optional<QSize> size = OnnxModel::readerSize(info);
    return size ? std::vector<std::vector<int>>{ModelReader::pictureShape(*size)} : std::vector<std::vector<int>>{};
}

QString shapeText(const OnnxTensorInfo& input) {
    QStringList sides;
    for (const qint64 side : input.shape)
        sides << (side < 0 ? QStringLiteral("?") : QString::number(side));
    return QLatin1Char('[') + sides.join(QLatin1Char(',')) + QLatin1Char(']');
}

QString typeText(int elementType) {
    // TensorProto.DataType, in its order.
    static const char* const names[] = {"undefined", "float", "uint8", "int8", "uint16", "int16", "int32",
                                        "int64", "string", "bool", "float16", "double", "uint32", "uint64",
                                        "complex64", "complex128", "bfloat16"};
    if (elementType >= 0 && elementType < int(std::size(names)))
        return QString::fromLatin1(names[elementType]);
    return QStringLiteral("type %1").arg(elementType);
}

// The picture goes in as float [1,3,H,W]; a declared height or width must be
// positive and at most OnnxModel::maximumInputSide (a size taken unchecked from
// a downloaded graph would be allocated as it stands). What a size costs is
// checked against the memory a run may use before each picture is prepared.
void checkPictureInput(const OnnxTensorInfo& input) {
    const auto& shape = input.shape;
    const bool batchOfOne = shape.size() == 4 && (shape[0] == 1 || shape[0] < 0);
    if (input.elementType != OnnxTensorInfo::floatType || !batchOfOne || shape[1] != 3)
        loadFailure(QStringLiteral("the input \"%1\" must be float [1,3,H,W]; the graph has %2 %3")
                        .arg(input.name, typeText(input.elementType), shapeText(input)));
    for (const qint64 side : {shape[2], shape[3]}) {
        if (side == 0 || side > OnnxModel::maximumInputSide)
            loadFailure(QStringLiteral("the input \"%1\" declares %2; height and width must be from 1 to %3")
                            .arg(input.name, shapeText(input))
                            .arg(OnnxModel::maximumInputSide));
    }
}
static_assert(3 * sizeof(float) * OnnxModel::maximumInputSide * OnnxModel::maximumInputSide <= MemoryInfo::budget,
              "the largest picture input fits the memory budget");

// What one picture holds at the input's size while it is prepared: the
// picture scaled to it (3 bytes a pixel) and the float tensor (12). The
// network's own copy of its input is one of its layers' outputs.
constexpr quint64 pictureBytesPerPixel = 3 + 12;

// What glibc's malloc takes for a block of `bytes`: a size word before it,
// rounded up to 16 bytes, 32 at least.
constexpr quint64 heapBlock(quint64 bytes) {
    return std::max<quint64>(32, (bytes + 8 + 15) / 16 * 16);
}

// An object made by std::make_shared: one block with its counts before it.
template <typename T>
constexpr quint64 sharedObjectBytes = heapBlock(sizeof(T) + 16);

// Qt's header of a list's or a string's data.
constexpr quint64 arrayHeaderBytes = 16;

// A QList of `count` elements appended one at a time: Qt grows its block to
// the next power of two.
quint64 grownListBytes(quint64 count, quint64 elementBytes) {
    const quint64 bytes = saturatingSum(arrayHeaderBytes, saturatingProduct(count, elementBytes));
    return heapBlock(bytes >= (quint64(1) << 62) ? bytes : qNextPowerOfTwo(bytes));
}

// The name of a score beyond the labels, its index as text: at most 10 digits.
constexpr quint64 indexNameBytes = heapBlock(arrayHeaderBytes + 11 * sizeof(char16_t));

// What one classifier score costs once it is a result, with the allocator's
// overhead: the object, its shared count, its uuid and its name, and its
// place in each list that holds it on the way out (the sorted list, the
// observation list and the run's list of values). About 175 bytes measured,
// over a few million scores.
constexpr quint64 scoreResultBytes = 200;

// What one detected row of `classes` scores costs once it is a result: the
// object, an object for each score and the list of them, the names of the
// scores beyond the labels, and its place in the observation list (grown) and
// in the run's list of values.
quint64 rowResultBytes(quint64 classes, quint64 labels) {
    const quint64 row = sharedObjectBytes<RecognizedObjectObservation> + 2 * sizeof(ObservationPtr) + sizeof(Value);
    const quint64 scores = saturatingSum(saturatingProduct(classes, sharedObjectBytes<ClassificationObservation>),
                                         grownListBytes(classes, sizeof(ObservationPtr)));
    const quint64 names = saturatingProduct(classes > labels ? classes - labels : 0, indexNameBytes);
    return saturatingSum(saturatingSum(row, scores), names);
}

// A detector's output as rows: a leading axis of 1, as exported detectors
// often give, holds the rows.
cv::dnn::MatShape rowShape(cv::dnn::MatShape shape) {
    while (shape.size() > 2 && shape.front() == 1)
        shape.erase(shape.begin());
    return shape;
}

quint64 elementCount(const cv::dnn::MatShape& shape) {
    quint64 count = 1;
    for (const int side : shape)
        count = saturatingProduct(count, quint64(std::max(side, 0)));
    return count;
}

// What the run makes of outputs of these shapes, as apply() reads them. The
// network hands out a copy of each output, which the run copies again before
// the first copy goes; then a detector's rows, an output picture or a
// classifier's scores are made of the second.
void addResultMemory(OnnxModel::LayerMemory& memory, const std::vector<cv::dnn::MatShape>& outputs,
                     const QList<QString>& names, const OnnxTensorInfo& input, quint64 labels) {
    if (outputs.empty())
        return;
    quint64 copies = 0;
    for (const cv::dnn::MatShape& shape : outputs)
        copies = saturatingSum(copies, LayerBuffers::bytes(shape, input.name));
    const qsizetype confidence = names.indexOf(QStringLiteral("confidence"));
    const qsizetype coordinates = names.indexOf(QStringLiteral("coordinates"));
    quint64 results = 0;
    if (confidence >= 0 && coordinates >= 0) {
        const cv::dnn::MatShape scores = rowShape(outputs[size_t(confidence)]);
        const quint64 rows = scores.empty() ? 0 : quint64(std::max(scores[0], 0));
        const quint64 classes = rows == 0 ? 0 : elementCount(scores) / rows;
        results = saturatingProduct(rows, rowResultBytes(classes, labels));
    } else if (const cv::dnn::MatShape& first = outputs.front(); ImageTensor::isPicture(first)) {
        memory.outputPicture = QSize(first[3], first[2]);
        results = ImageTensor::pictureBytes(first[3], first[2], first[1]).value_or(std::numeric_limits<quint64>::max());
    } else {
        results = saturatingProduct(elementCount(outputs.front()), scoreResultBytes);
    }
    memory.resultBytes = saturatingSum(copies, std::max(copies, results));
}

// What the network allocates while it runs a picture of `size`, then what
// the run makes of the outputs, while those buffers stay.
OnnxModel::LayerMemory estimateLayerMemory(const cv::dnn::Net& net, const OnnxTensorInfo& input, cv::Size size,
                                           const QList<QString>& outputNames, quint64 labels) {
    const LayerBuffers buffers =
        LayerBuffers::estimate(net, {cv::dnn::MatShape{1, 3, size.height, size.width}}, outputNames, input.name);
    OnnxModel::LayerMemory memory;
    memory.peakBytes = buffers.peakBytes;
    memory.largestBuffer = buffers.largestBuffer;
    addResultMemory(memory, buffers.outputs, outputNames, input, labels);
    return memory;
}

QString mebibytes(quint64 bytes, bool roundUp) {
    constexpr double mebibyte = 1024.0 * 1024.0;
    const double value = double(bytes) / mebibyte;
    return QString::number(roundUp ? std::ceil(value) : std::floor(value), 'f', 0);
}

// A run refused because what it needs cannot be had.
[[noreturn]] void tooLarge(const QString& inputName, QSize size, const QString& reason) {
    throw EvaluationError::highMemoryUsage(QStringLiteral("the model's input \"%1\" of %2 x %3 %4")
                                               .arg(inputName)
                                               .arg(size.width())
                                               .arg(size.height())
                                               .arg(reason));
}

[[noreturn]] void tooLarge(const OnnxTensorInfo& input, cv::Size size, const QString& reason) {
    tooLarge(input.name, QSize(size.width, size.height), reason);
}

// A run starts only while the process holds at most half of the budget, so it
// may use the other half, and never more than what is left of the budget.
quint64 runAllowance() {
    quint64 allowed = MemoryInfo::budget / 2;
    try {
        const quint64 used = MemoryInfo::shared().getMemoryUsage().first;
        allowed = std::min(allowed, used < MemoryInfo::budget ? MemoryInfo::budget - used : 0);
    } catch (const EvaluationError&) {
        // Unmeasured: the run's half of the budget is the bound.
    }
    return allowed;
}

// The largest single layer buffer a run may ask OpenCV 4.6 for. A transposed
// convolution whose column buffer is 5.3 GiB (1350 x 1024 x 1024 floats) dies
// with SIGSEGV in OpenCV's own code, one at 4.0 GiB (1350 x 892 x 892) runs:
// buffers stay within the 4 GiB seen to work.
constexpr quint64 largestLayerBuffer = quint64(1) << 32;

} // namespace

void OnnxModel::checkRunMemory(const QString& inputName, QSize size, const LayerMemory& layers) {
    if (layers.largestBuffer > largestLayerBuffer)
        tooLarge(inputName, size,
                 QStringLiteral("needs a layer buffer of %1 MiB; a layer's buffer may hold %2 MiB")
                     .arg(mebibytes(layers.largestBuffer, true), mebibytes(largestLayerBuffer, false)));
    const QSize picture = layers.outputPicture;
    if (!picture.isEmpty() && !ImageTensor::pictureBytes(picture.width(), picture.height()))
        tooLarge(inputName, size,
                 QStringLiteral("gives a picture of %1 x %2, which cannot be made").arg(picture.width()).arg(picture.height()));
    const quint64 pictureBytes = layers.pictureBytes;
    const quint64 needed = layers.totalBytes();
    const quint64 allowed = runAllowance();
    if (needed > allowed)
        tooLarge(inputName, size,
                 QStringLiteral("needs %1 MiB to prepare and run (%2 MiB for the picture, %3 MiB for the layers' "
                                "buffers, %4 MiB for the outputs and results); a run may use %5 MiB")
                     .arg(mebibytes(needed, true), mebibytes(pictureBytes, true), mebibytes(layers.peakBytes, true),
                          mebibytes(layers.resultBytes, true), mebibytes(allowed, false)));
}

namespace {

// The fixed positive height and width of an NCHW input, if declared within
// OnnxModel::maximumInputSide (a larger side is refused when the model loads).
std::optional<cv::Size> fixedSize(const OnnxTensorInfo& input) {
    const auto within = [](qint64 side) { return side > 0 && side <= OnnxModel::maximumInputSide; };
    if (input.shape.size() != 4 || !within(input.shape[2]) || !within(input.shape[3]))
        return std::nullopt;
    return cv::Size(int(input.shape[3]), int(input.shape[2]));
}

QList<ObservationPtr> classifications(const cv::Mat& scores, const QStringList& labels) {
    const cv::Mat flat = scores.reshape(1, 1);
    QList<std::shared_ptr<ClassificationObservation>> list;
    for (int i = 0; i < int(flat.total()); ++i) {
        auto observation = std::make_shared<ClassificationObservation>();
        observation->identifier = i < labels.size() ? labels[i] : QString::number(i);
        observation->confidence = flat.at<float>(0, i);
        list << observation;
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a->confidence > b->confidence; });
    return QList<ObservationPtr>(list.cbegin(), list.cend());
}

QString modelText(const QString& name) {
    return name.isEmpty() ? QStringLiteral("the model") : QStringLiteral("the model ") + name;
}

QString outputText(const QString& name, const cv::Mat& output) {
    QStringList sides;
    for (const int side : cv::dnn::shape(output))
        sides << QString::number(side);
    return QStringLiteral("\"%1\" [%2]").arg(name, sides.join(QLatin1Char(',')));
}

// Rows of "confidence" [N, classes] and "coordinates" [N, 4] (centre x,
// centre y, width, height, normalised, top-left origin): one box for each row
// of scores, never another row's box nor a row read as scores.
QList<ObservationPtr> detections(const cv::Mat& confidence, const cv::Mat& coordinates, const QStringList& labels,
                                 const QString& model) {
    const cv::dnn::MatShape scoreRows = rowShape(cv::dnn::shape(confidence));
    const cv::dnn::MatShape boxRows = rowShape(cv::dnn::shape(coordinates));
    if (scoreRows.size() != 2 || boxRows.size() != 2 || boxRows[0] != scoreRows[0] || boxRows[1] != 4)
        throw EvaluationError::mismatchOutput(
            QStringLiteral("%1 gives %2 and %3 where a detector gives one box of four values for each row of "
                           "scores: \"confidence\" [N,classes] and \"coordinates\" [N,4]")
                .arg(modelText(model), outputText(QStringLiteral("confidence"), confidence),
                     outputText(QStringLiteral("coordinates"), coordinates)));
    const int count = scoreRows[0];
    if (count <= 0)
        return {};
    const cv::Mat scores = confidence.reshape(1, count);
    const cv::Mat boxes = coordinates.reshape(1, count);
    QList<ObservationPtr> list;
    for (int row = 0; row < count; ++row) {
        auto observation = std::make_shared<RecognizedObjectObservation>();
        auto labelList = classifications(scores.row(row), labels);
        for (const auto& label : std::as_const(labelList))
            observation->labels << std::static_pointer_cast<ClassificationObservation>(label);
        observation->confidence = labelList.isEmpty() ? 0.0f : labelList.first()->confidence;
        const float cx = boxes.at<float>(row, 0), cy = boxes.at<float>(row, 1);
        const float w = boxes.at<float>(row, 2), h = boxes.at<float>(row, 3);
        observation->boundingBox = QRectF(cx - w / 2, 1.0 - (cy + h / 2), w, h);
        list << observation;
    }
    return list;
}

} // namespace

OnnxModel::OnnxModel() : m_net(std::make_unique<Network>()) {}
OnnxModel::~OnnxModel() = default;

namespace {

// What tells a file apart from the one a model was read from.
struct FileStamp {
    qint64 size = -1;
    qint64 modified = 0;
    quint64 inode = 0;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stampOf(const QString& path) {
    struct stat s {};
    if (::stat(QFile::encodeName(path).constData(), &s) != 0)
        return std::nullopt;
    return FileStamp{qint64(s.st_size), qint64(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec, quint64(s.st_ino)};
}

struct LoadedModels {
    std::mutex mutex;
    QHash<QString, std::pair<FileStamp, std::shared_ptr<OnnxModel>>> byPath;
};

LoadedModels& loadedModels() {
    static LoadedModels models;
    return models;
}

} // namespace

std::shared_ptr<OnnxModel> OnnxModel::load(const QString& path, const CancellationToken* stop) {
    const QString key = QFileInfo(path).absoluteFilePath();
    const std::optional<FileStamp> stamp = stampOf(key);
    LoadedModels& loaded = loadedModels();
    {
        std::lock_guard lock(loaded.mutex);
        const auto found = loaded.byPath.constFind(key);
        if (found != loaded.byPath.constEnd() && stamp && found->first == *stamp)
            return found->second;
        // A deleted or replaced file lets its model go.
        loaded.byPath.remove(key);
    }
    std::shared_ptr<OnnxModel> model = read(key, stop);
    if (stamp && stampOf(key) == stamp) {
        std::lock_guard lock(loaded.mutex);
        loaded.byPath.insert(key, {*stamp, model});
    }
    return model;
}

void OnnxModel::releaseLoaded() {
    LoadedModels& loaded = loadedModels();
    std::lock_guard lock(loaded.mutex);
    loaded.byPath.clear();
}

std::shared_ptr<OnnxModel> OnnxModel::read(const QString& path, const CancellationToken* stop) {
    QByteArray bytes = GraphFile::read(path, QStringLiteral("cannot load model: "), stop);
    std::shared_ptr<OnnxModel> model(new OnnxModel());
    try {
        model->m_info = OnnxGraphInfo::read(bytes);
    } catch (const EvaluationError& error) {
        loadFailure(error.message());
    }
    if (model->m_info.inputs.isEmpty())
        loadFailure(QStringLiteral("the graph has no input"));
    checkPictureInput(model->m_info.input(imageInputName).value_or(model->m_info.inputs.first()));
    checkConstants(model->m_info);
    for (const auto& label : QJsonDocument::fromJson(model->m_info.metadata.value("labels").toUtf8()).array())
        model->m_labels << label.toString();
    GraphImport::Imported imported =
        GraphImport::checkAndImport(loadContext, bytes, readerShapes(model->m_info), stop);
    if (imported.net.empty())
        loadFailure(QStringLiteral("the graph has no layers"));
    model->m_net->net = std::move(imported.net);
    model->m_net->readAt = readerSize(model->m_info);
    if (!model->m_net->readAt)
        model->m_net->graph = std::move(imported.graph);
    return model;
}

std::optional<QSize> OnnxModel::readerSize(const OnnxGraphInfo& info) {
    if (info.inputs.isEmpty())
        return std::nullopt;
    const OnnxTensorInfo input = info.input(imageInputName).value_or(info.inputs.first());
    const std::optional<cv::Size> fixed = fixedSize(input);
    if (fixed && input.elementType == OnnxTensorInfo::floatType && input.shape[1] == 3 && input.shape[0] <= 1)
        return QSize(fixed->width, fixed->height);
    return std::nullopt;
}

std::optional<QString> OnnxModel::readFirst(const OnnxGraphInfo& info, const QByteArray& bytes,
                                            const CancellationToken* stop) {
    return ModelReader::check(loadContext, bytes, readerShapes(info), stop);
}

void OnnxModel::checkConstants(const OnnxGraphInfo& info) {
    const quint64 allowed = runAllowance();
    if (info.constantBytes > allowed)
        throw EvaluationError::highMemoryUsage(
            QStringLiteral("cannot load model: the graph's constants need %1 MiB; a run may use %2 MiB")
                .arg(mebibytes(info.constantBytes, true), mebibytes(allowed, false)));
}

double OnnxModel::modelAspect() const {
    const auto input = m_info.input(imageInputName);
    const auto size = input ? fixedSize(*input) : std::nullopt;
    return size ? double(size->width) / double(size->height) : -1.0;
}

quint64 OnnxModel::LayerMemory::totalBytes() const {
    return saturatingSum(saturatingSum(pictureBytes, peakBytes), resultBytes);
}

namespace {

const QString runContext = QStringLiteral("cannot run model: ");

} // namespace

size_t OnnxModel::rememberedSizes() { return sizesRemembered.load(); }

size_t OnnxModel::setRememberedSizes(size_t count) { return sizesRemembered.exchange(std::max<size_t>(count, 1)); }

QSize OnnxModel::runSize(QSize picture) const {
    const OnnxTensorInfo input = m_info.input(imageInputName).value_or(m_info.inputs.first());
    const std::optional<cv::Size> fixed = fixedSize(input);
    return fixed ? QSize(fixed->width, fixed->height) : picture;
}

OnnxModel::CheckedSizes OnnxModel::checkSizes(const QList<QSize>& pictures, const CancellationToken* stop) const {
    QList<QSize> sizes;
    for (const QSize picture : pictures)
        sizes << runSize(picture);
    return readSizes(sizes, stop);
}

OnnxModel::CheckedSizes OnnxModel::readSizes(const QList<QSize>& sizes, const CancellationToken* stop) const {
    Network& net = *m_net;
    {
        std::unique_lock lock(net.readerMutex);
        if (!waitUnlessStopped(net.readerFreed, lock, [&] { return !net.reading; }, stop))
            throw EvaluationError::userCancel(QStringLiteral("user canceled"));
        net.reading = true;
    }
    const auto freeReader = qScopeGuard([&net] {
        std::lock_guard lock(net.readerMutex);
        net.reading = false;
        net.readerFreed.notify_one();
    });
    CheckedSizes checked;
    QList<QSize> unread;
    {
        std::lock_guard lock(net.sizesMutex);
        for (const QSize size : sizes) {
            if (size == net.readAt || checked.verdicts.count(sizeKey(size)))
                continue;
            const std::optional<QString>* known = net.verdicts.find(size);
            if (!known)
                unread << size;
            checked.verdicts.emplace(sizeKey(size), known ? *known : std::nullopt);
        }
    }
    if (unread.isEmpty())
        return checked;
    heedStop(stop);
    // Read back once, for every size, and let go before the pictures run. A
    // fixed-size graph keeps no copy: another size is refused as no graph.
    const QByteArray bytes = net.graph ? net.graph->bytes() : QByteArray();
    for (const QSize size : std::as_const(unread)) {
        // A verdict the reader remembers answers without looking at the stop,
        // after hashing the whole graph.
        heedStop(stop);
        std::optional<QString> reason = ModelReader::check(runContext, bytes, {ModelReader::pictureShape(size)}, stop);
        checked.verdicts[sizeKey(size)] = reason;
        std::lock_guard lock(net.sizesMutex);
        net.verdicts.insert(size, std::move(reason));
    }
    return checked;
}

OnnxModel::LayerMemory OnnxModel::layerMemory(QSize size, const CancellationToken* stop,
                                              const CheckedSizes* checked) const {
    const OnnxTensorInfo input = m_info.input(imageInputName).value_or(m_info.inputs.first());
    {
        std::lock_guard lock(m_net->sizesMutex);
        if (const LayerMemory* found = m_net->layerMemory.find(size))
            return *found;
    }
    // A size the reader has not worked the shapes out at is tried there
    // first: OpenCV's shape pass can crash on a graph its importer survived.
    if (m_net->readAt != size) {
        const bool held = checked && checked->verdicts.count(sizeKey(size));
        const std::optional<QString> refused = held ? checked->verdicts.at(sizeKey(size))
                                                    : readSizes({size}, stop).verdicts.at(sizeKey(size));
        if (refused)
            throw EvaluationError::unknownError(runContext + *refused);
    }
    LayerMemory memory;
    {
        // Working out the shapes sets up the layers, as a run does.
        std::lock_guard lock(m_net->mutex);
        memory = estimateLayerMemory(m_net->net, input, cv::Size(size.width(), size.height()), m_info.outputNames(),
                                     quint64(m_labels.size()));
    }
    memory.pictureBytes = saturatingProduct(saturatingProduct(quint64(std::max(size.width(), 0)),
                                                              quint64(std::max(size.height(), 0))),
                                            pictureBytesPerPixel);
    std::lock_guard lock(m_net->sizesMutex);
    m_net->layerMemory.insert(size, memory);
    return memory;
}

namespace {

// The observations of a run's outputs: a detector's rows, a picture, or a
// classifier's scores. An image-to-image model's first output is its picture.
QList<ObservationPtr> observations(const std::vector<cv::Mat>& outputs, const QList<QString>& outputNames,
                                   const QStringList& labels, ModelType type, const QString& model) {
    if (outputs.empty())
        throw EvaluationError::invalidExpression(QStringLiteral("cannot find observations in result"));
    for (const cv::Mat& output : outputs)
        if (output.depth() != CV_32F || output.channels() != 1)
            throw EvaluationError::invalidExpression(QStringLiteral("cannot find observations in result"));
    const bool picture = ImageTensor::isPicture(cv::dnn::shape(outputs.front()));
    if (type == ModelType::imageToImage && !picture)
        throw EvaluationError::mismatchOutput(
            QStringLiteral("%1 gives %2 where an image-to-image model gives a picture: [1,C,H,W] of 1 (gray), "
                           "3 (RGB) or 4 (RGBA) channels")
                .arg(modelText(model), outputText(outputNames.value(0), outputs.front())));
    const qsizetype confidence = outputNames.indexOf(QStringLiteral("confidence"));
    const qsizetype coordinates = outputNames.indexOf(QStringLiteral("coordinates"));
    if (type != ModelType::imageToImage && confidence >= 0 && coordinates >= 0)
        return detections(outputs[size_t(confidence)], outputs[size_t(coordinates)], labels, model);
    if (picture) {
        auto observation = std::make_shared<PixelBufferObservation>();
        observation->pixelBuffer = ImageTensor::toImage(outputs.front());
        if (observation->pixelBuffer.isNull())
            throw std::bad_alloc();
        return {observation};
    }
    return classifications(outputs.front(), labels);
}

} // namespace

QList<ObservationPtr> OnnxModel::apply(const QImage& image, ModelType type, const QString& name,
                                       const CancellationToken* stop, const CheckedSizes* checked) const {
    const OnnxTensorInfo input = m_info.input(imageInputName).value_or(m_info.inputs.first());
    const QSize pictureSize = runSize(image.size());
    const cv::Size size(pictureSize.width(), pictureSize.height());
    checkRunMemory(input.name, pictureSize, layerMemory(pictureSize, stop, checked));
    const cv::Mat blob = ImageTensor::fromImage(image, size);

    const QList<QString> outputNames = m_info.outputNames();
    std::vector<cv::Mat> outputs;
    std::vector<cv::String> names;
    for (const auto& name : outputNames)
        names.push_back(name.toStdString());
    try {
        std::lock_guard lock(m_net->mutex);
        m_net->net.setInput(blob, input.name.toStdString());
        m_net->net.forward(outputs, names);
        // The outputs can share the network's buffers, which the next picture reuses.
        for (cv::Mat& output : outputs)
            output = output.clone();
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem)
            tooLarge(input, size, QStringLiteral("needs more memory than could be had: ") + QString::fromStdString(e.msg));
        throw EvaluationError::unknownError(QStringLiteral("cannot run model: ") + QString::fromStdString(e.msg));
    } catch (const std::bad_alloc&) {
        tooLarge(input, size, QStringLiteral("needs more memory than could be had"));
    }
    try {
        return observations(outputs, outputNames, m_labels, type, name);
    } catch (const std::bad_alloc&) {
        tooLarge(input, size, QStringLiteral("needs more memory than could be had for its results"));
    }
}

} // namespace quillmarsh
