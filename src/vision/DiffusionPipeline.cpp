#include "vision/DiffusionPipeline.h"

#include "core/CallsInFlight.h"
#include "core/EvaluationError.h"
#include "core/MemoryInfo.h"
#include "core/StopWait.h"
#include "vision/ClipTokenizer.h"
#include "vision/DpmSolverScheduler.h"
#include "vision/GraphFile.h"
#include "vision/GraphImport.h"
#include "vision/ImageTensor.h"
#include "vision/LayerBuffers.h"
#include "vision/OnnxGraphInfo.h"
#include "vision/OnnxModel.h"
#include "vision/SaturatingMath.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <random>

namespace quillmarsh {

namespace {

constexpr float latentScale = 0.18215f;

// What a run's network calls are given: the run's stop, its hold on the
// pipeline, which a call left running keeps until it ends, the pipeline's
// files, under which one call runs at a time, and whom to tell of a wait.
struct CallContext {
    const CancellationToken* stop;
    std::shared_ptr<const void> hold;
    QString files;
    const DiffusionPipeline::WaitHandler& waiting;
};

// NumPy's legacy normal samples (Mersenne Twister, polar method), so a seed
// gives the same noise everywhere.
class NumPyRandomSource {
public:
    explicit NumPyRandomSource(quint32 seed) : m_engine(seed) {}

    double nextNormal() {
        if (m_hasSpare) {
            m_hasSpare = false;
            return m_spare;
        }
        double x1, x2, r2;
        do {
            x1 = 2.0 * nextDouble() - 1.0;
            x2 = 2.0 * nextDouble() - 1.0;
            r2 = x1 * x1 + x2 * x2;
        } while (r2 >= 1.0 || r2 == 0.0);
        const double f = std::sqrt(-2.0 * std::log(r2) / r2);
        m_spare = f * x1;
        m_hasSpare = true;
        return f * x2;
    }

    std::vector<float> normalTensor(size_t count) {
        std::vector<float> values(count);
        for (auto& v : values)
            v = float(nextNormal());
        return values;
    }

private:
    double nextDouble() {
        const quint32 a = m_engine() >> 5, b = m_engine() >> 6;
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }

    std::mt19937 m_engine;
    bool m_hasSpare = false;
    double m_spare = 0.0;
};

struct Graph {
    cv::dnn::Net net;
    OnnxGraphInfo info;
    QString name;
    std::optional<LayerBuffers> layers;
    std::exception_ptr layersFailure;

    // The inputs a run gives a graph, as far as its layers' memory is worked out.
    using Inputs = QList<QPair<OnnxTensorInfo, cv::dnn::MatShape>>;

    // Reads the graph at `path`. When `inputs` answers the inputs a run will
    // give it, the reader works the layers' shapes out at them too, and so
    // does this process then (layers): OpenCV's shape pass can crash on a
    // graph its importer survived, and the file's bytes are at hand only here.
    static std::optional<Graph> open(const QString& path, bool required,
                                     const std::function<std::optional<Inputs>(const Graph&)>& inputs = {},
                                     const CancellationToken* stop = nullptr) {
        // Looked at by its name only: GraphFile opens nothing that could wait.
        if (!QFileInfo::exists(path)) {
            if (required)
                throw EvaluationError::resourceNotFound(QStringLiteral("pipeline resource is missing: ") + path);
            return std::nullopt;
        }
        QByteArray bytes = GraphFile::read(path, QStringLiteral("cannot load %1: ").arg(path), stop);
        Graph graph;
        graph.name = QFileInfo(path).fileName();
        graph.info = OnnxGraphInfo::read(bytes);
        OnnxModel::checkConstants(graph.info);
        const std::optional<Inputs> given = inputs ? inputs(graph) : std::nullopt;
        const std::vector<cv::dnn::MatShape> shapes = given ? graph.shapes(*given) : std::vector<cv::dnn::MatShape>{};
        graph.net = GraphImport::checkAndImport(QStringLiteral("cannot load %1: ").arg(path), bytes, shapes, stop).net;
        if (given) {
            try {
                graph.layers = LayerBuffers::estimate(graph.net, shapes, {graph.info.outputs.value(0).name},
                                                      given->value(0).first.name);
            } catch (const EvaluationError&) {
                // Reported by the run's memory check, as before a run.
                graph.layersFailure = std::current_exception();
            }
        }
        return graph;
    }

    // The input with this name, or else the one at this position.
    OnnxTensorInfo input(const QString& name, qsizetype position) const {
        return info.input(name).value_or(info.inputs.value(position, OnnxTensorInfo{name, {}}));
    }

    // What the layers allocate when run() is given the inputs open() was
    // given, worked out there; throws as LayerBuffers::estimate does.
    const LayerBuffers& buffers() const {
        if (layersFailure)
            std::rethrow_exception(layersFailure);
        if (!layers)
            throw EvaluationError::unknownError(QStringLiteral("cannot run model: the layers of %1 were not worked out").arg(name));
        return *layers;
    }

    // Each input's shape in the graph's order, for run() given these inputs;
    // an input not given counts at its declared sides.
    std::vector<cv::dnn::MatShape> shapes(const Inputs& inputs) const {
        std::vector<cv::dnn::MatShape> shapes;
        for (const OnnxTensorInfo& declared : info.inputs) {
            const auto given = std::find_if(inputs.begin(), inputs.end(),
                                            [&](const auto& input) { return input.first.name == declared.name; });
            if (given != inputs.end()) {
                shapes.push_back(given->second);
                continue;
            }
            std::vector<int> sides;
            for (const qint64 side : declared.shape)
                sides.push_back(int(std::clamp<qint64>(side, 1, INT_MAX)));
            shapes.push_back(matShape(sides));
        }
        return shapes;
    }

    // The shape OpenCV gives a tensor of these sides (one side is a row).
    static cv::dnn::MatShape matShape(std::vector<int> sides) {
        float placeholder = 0.0f; // a header only: nothing is allocated
        return cv::dnn::shape(cv::Mat(int(sides.size()), sides.data(), CV_32F, &placeholder));
    }

    // Runs the network on a thread of its own while this one waits for it,
    // looking at the stop: OpenCV cannot interrupt forward(), so a stop ends
    // the run at once and the call finishes on its own. It holds shares of
    // the net and of its inputs, and the pipeline (the same net must not run
    // twice at once), never the pipeline's own objects. It starts on its turn
    // among the calls on the pipeline's files and in all (CallsInFlight).
    cv::Mat run(const QList<QPair<OnnxTensorInfo, cv::Mat>>& inputs, const CallContext& context) {
        struct Answer {
            std::mutex mutex;
            std::condition_variable given;
            bool done = false;
            cv::Mat output;
            std::exception_ptr error;
        };
        std::vector<std::pair<std::string, cv::Mat>> given;
        for (const auto& [tensor, value] : inputs)
            given.emplace_back(tensor.name.toStdString(), value);
        const auto answer = std::make_shared<Answer>();
        // The net and the inputs are let go first, then the call's turn, then
        // the pipeline, and only then is the answer given: a run that ends on
        // it leaves the pipeline free, and whoever takes the pipeline next
        // finds the turn free too.
        auto work = [net = net, given = std::move(given), output = info.outputs.value(0).name.toStdString(),
                     answer]() mutable {
            cv::Mat result;
            std::exception_ptr error;
            try {
                for (const auto& [tensorName, value] : given)
                    net.setInput(value, tensorName);
                result = net.forward(output).clone();
            } catch (...) {
                error = std::current_exception();
            }
            given.clear();
            net = cv::dnn::Net();
            std::lock_guard lock(answer->mutex);
            answer->output = std::move(result);
            answer->error = error;
        };
        auto done = [answer, hold = context.hold]() mutable {
            hold.reset();
            {
                std::lock_guard lock(answer->mutex);
                answer->done = true;
            }
            answer->given.notify_all();
        };
        if (!CallsInFlight::instance().start(context.files, std::move(work), std::move(done), context.stop,
                                             context.waiting))
            throw EvaluationError::userCancel(QStringLiteral("user canceled"));
        {
            // Looked at once the call is under way, then every poll until it answers.
            std::unique_lock lock(answer->mutex);
            if (!answer->done) {
                lock.unlock();
                heedStop(context.stop);
                lock.lock();
            }
            if (!waitUnlessStopped(answer->given, lock, [&] { return answer->done; }, context.stop))
                throw EvaluationError::userCancel(QStringLiteral("user canceled"));
        }
        try {
            if (answer->error)
                std::rethrow_exception(answer->error);
        } catch (const cv::Exception& e) {
            throw EvaluationError::unknownError(
                QStringLiteral("image generation failed in %1: %2").arg(name, QString::fromStdString(e.msg)));
        }
        if (answer->output.depth() != CV_32F)
            throw EvaluationError::unknownError(QStringLiteral("image generation failed in %1: its output is not float").arg(name));
        return std::move(answer->output);
    }

    // How the step after a network reads its output: a score by its number
    // of values (OpenCV works a reduction to one value out as [1] and runs
    // it as [1,1]), a latent or a picture by its layout.
    enum class Reading { values, layout };

    static bool fits(const cv::dnn::MatShape& given, const cv::dnn::MatShape& read, Reading reading) {
        return reading == Reading::values ? valueCount(given) == valueCount(read) : given == read;
    }

    static quint64 valueCount(const cv::dnn::MatShape& shape) {
        quint64 count = 1;
        for (const int side : shape)
            count = saturatingProduct(count, quint64(std::max(side, 0)));
        return count;
    }

    EvaluationError mismatch(const cv::dnn::MatShape& given, const QString& reader, const QString& read) const {
        return EvaluationError::unknownError(
            QStringLiteral("image generation failed in %1: it gives %2 where %3 reads %4").arg(name, shapeText(given), reader, read));
    }

    void expect(const cv::dnn::MatShape& given, const cv::dnn::MatShape& read, Reading reading, const QString& reader) const {
        if (!fits(given, read, reading))
            throw mismatch(given, reader, shapeText(read));
    }

    // Refuses, before anything runs, an output worked out at a shape the next
    // step cannot read.
    void expectOutput(const cv::dnn::MatShape& read, Reading reading, const QString& reader) const {
        expect(buffers().outputs.front(), read, reading, reader);
    }

    // Runs the graph and answers its output once it has the shape the next
    // step reads; nothing past here reads the output by any other size.
    cv::Mat run(const QList<QPair<OnnxTensorInfo, cv::Mat>>& inputs, const cv::dnn::MatShape& read, Reading reading,
                const QString& reader, const CallContext& context) {
        cv::Mat output = run(inputs, context);
        expect(cv::dnn::shape(output), read, reading, reader);
        return output;
    }

    static QString shapeText(const cv::dnn::MatShape& shape) {
        QStringList sides;
        for (const int side : shape)
            sides << QString::number(side);
        return QLatin1Char('[') + sides.join(QLatin1Char(',')) + QLatin1Char(']');
    }
};

template <typename Values>
cv::Mat tensor(std::vector<int> shape, const Values& values, const CancellationToken* stop = nullptr) {
    cv::Mat mat(int(shape.size()), shape.data(), CV_32F);
    if (mat.total() != size_t(values.size()))
        throw EvaluationError::unknownError(QStringLiteral("image generation failed: %1 values for a tensor of %2")
                                                .arg(values.size())
                                                .arg(Graph::shapeText(shape)));
    float* const target = mat.ptr<float>();
    inPieces(size_t(values.size()), stopPiece, stop,
             [&](size_t from, size_t to) { std::copy(values.begin() + from, values.begin() + to, target + from); });
    return mat;
}

std::vector<float> values(const cv::Mat& mat) {
    const cv::Mat continuous = mat.isContinuous() ? mat : mat.clone();
    return std::vector<float>(continuous.ptr<float>(), continuous.ptr<float>() + continuous.total());
}

int dimension(const OnnxTensorInfo& info, qsizetype index, int fallback) {
    const qint64 value = info.shape.value(index, -1);
    return value > 0 ? int(std::min<qint64>(value, INT_MAX)) : fallback;
}

} // namespace

struct DiffusionPipeline::Graphs {
    // The steps that read the networks' outputs, as errors name them.
    inline static const QString schedulerReader = QStringLiteral("the scheduler"), pictureReader = QStringLiteral("the picture"),
                                safetyReader = QStringLiteral("the safety check");

    ClipTokenizer tokenizer;
    Graph textEncoder, unet, decoder;
    std::optional<Graph> encoder, safetyChecker;

    // Each network's output is read only at the shape the step after it was
    // worked out at: the text encoding as the denoiser's layers were, a
    // prediction or an encoded picture as the latent, a decoded picture as
    // the decoder's layers gave it, and a score as one value.
    cv::Mat encodeText(const QString& text, const CallContext& context) {
        const OnnxTensorInfo ids = idsInput(textEncoder);
        const int length = tokenCount(textEncoder);
        // The token list is let go before the run: besides the network's own
        // copy of its input, only the tensor is held then (tokenBytes).
        const cv::Mat input = tensor({1, length}, tokenizer.tokenize(text, length, context.stop), context.stop);
        return textEncoder.run({{ids, input}}, textEncoder.buffers().outputs.front(), Graph::Reading::layout, unet.name,
                               context);
    }

    static OnnxTensorInfo idsInput(const Graph& textEncoder) { return textEncoder.input(QStringLiteral("input_ids"), 0); }
    // The token ids the encoder is given: its declared length, else CLIP's.
    static int tokenCount(const Graph& textEncoder) { return dimension(idsInput(textEncoder), 1, 77); }

    // What a text's token ids hold beside the encoder's layers while it is
    // encoded: the token list and the float tensor made of it, 4 bytes an id each.
    quint64 tokenBytes() const { return saturatingProduct(quint64(tokenCount(textEncoder)), 8); }

    std::vector<int> latentShape() const { return latentOf(unet); }

    static std::vector<int> latentOf(const Graph& unet) {
        const OnnxTensorInfo sample = unet.input(QStringLiteral("sample"), 0);
        return {1, dimension(sample, 1, 4), dimension(sample, 2, 64), dimension(sample, 3, 64)};
    }

    // The latents, text encodings and pictures of a run of one picture, apart
    // from the layers; a latent for which these pass the whole budget is
    // refused as it is, its layers' sides would not fit OpenCV's int.
    static quint64 latentBytes(const std::vector<int>& latent, quint64 images) {
        return saturatingProduct(LayerBuffers::bytes(latent, QStringLiteral("sample")),
                                 saturatingSum(saturatingProduct(3, images), 6));
    }

    // What a picture of `from` holds as it is prepared for a network at
    // `size`: scaled to it (3 bytes a pixel, unless it is of that size) and
    // made a float tensor (12).
    static quint64 preparedBytes(cv::Size size, std::optional<QSize> from = std::nullopt) {
        const bool scaled = !from || from->width() != size.width || from->height() != size.height;
        return saturatingProduct(saturatingProduct(quint64(size.width), quint64(size.height)), (scaled ? 3 : 0) + 12);
    }

    // The picture sizes the encoder and the safety checker are run at: their
    // declared sides, else eight times the latent's and the decoded picture's.
    cv::Size encoderSize(const Graph& graph) const {
        const std::vector<int> latent = latentShape();
        const OnnxTensorInfo input = graph.input(QStringLiteral("sample"), 0);
        const auto scaled = [](int side) { return int(std::min<qint64>(qint64(side) * 8, INT_MAX)); };
        return {dimension(input, 3, scaled(latent[3])), dimension(input, 2, scaled(latent[2]))};
    }
    std::optional<cv::Size> checkerSize(const Graph& graph) const {
        const OnnxTensorInfo input = graph.input(QStringLiteral("images"), 0);
        const cv::dnn::MatShape decoded = decoder.layers ? decoder.layers->outputs.front() : cv::dnn::MatShape();
        const bool declared = dimension(input, 2, 0) > 0 && dimension(input, 3, 0) > 0;
        if (!declared && !ImageTensor::isImage(decoded))
            return std::nullopt;
        return cv::Size(dimension(input, 3, declared ? 0 : decoded[3]), dimension(input, 2, declared ? 0 : decoded[2]));
    }

    // The inputs each network's layers are worked out at, as a run gives them.
    static std::optional<Graph::Inputs> textInputs(const Graph& textEncoder) {
        return Graph::Inputs{{idsInput(textEncoder), {1, tokenCount(textEncoder)}}};
    }
    std::optional<Graph::Inputs> unetInputs(const Graph& graph) const {
        const std::vector<int> latent = latentOf(graph);
        if (latentBytes(latent, 1) > MemoryInfo::budget || !textEncoder.layers)
            return std::nullopt;
        return Graph::Inputs{{graph.input(QStringLiteral("sample"), 0), latent},
                             {graph.input(QStringLiteral("timestep"), 1), Graph::matShape({1})},
                             {graph.input(QStringLiteral("encoder_hidden_states"), 2), textEncoder.layers->outputs.front()}};
    }
    std::optional<Graph::Inputs> decoderInputs(const Graph& graph) const {
        const std::vector<int> latent = latentShape();
        if (latentBytes(latent, 1) > MemoryInfo::budget)
            return std::nullopt;
        return Graph::Inputs{{graph.input(QStringLiteral("z"), 0), latent}};
    }
    // A picture too large to be prepared leaves the layers unworked: the run's
    // memory check refuses it by the picture alone.
    std::optional<Graph::Inputs> encoderInputs(const Graph& graph) const {
        const cv::Size size = encoderSize(graph);
        if (latentBytes(latentShape(), 1) > MemoryInfo::budget || preparedBytes(size) > MemoryInfo::budget)
            return std::nullopt;
        return Graph::Inputs{{graph.input(QStringLiteral("sample"), 0), {1, 3, size.height, size.width}}};
    }
    std::optional<Graph::Inputs> checkerInputs(const Graph& graph) const {
        const std::optional<cv::Size> size = checkerSize(graph);
        if (!size || preparedBytes(*size) > MemoryInfo::budget)
            return std::nullopt;
        return Graph::Inputs{{graph.input(QStringLiteral("images"), 0), {1, 3, size->height, size->width}}};
    }

    // What a generation holds at once. Each network keeps its layers' buffers
    // once it has run, so all the networks the run starts add up: the text
    // encoder, the denoiser and the decoder, the encoder for a starting
    // picture and the safety checker unless it is off. Besides them: the
    // latents (each picture's, its scheduler's two last predictions, and the
    // step's sample, predictions, guided noise and next latent), the copies
    // the pipeline keeps of the networks' outputs (both text encodings, two
    // of a prediction, the decoded tensor, the check's score) and the
    // pictures, each as it is prepared for a network and as it is made.
    OnnxModel::LayerMemory runMemory(const PipelineConfiguration& configuration) const {
        const std::vector<int> latent = latentShape();
        const QString name = unet.input(QStringLiteral("sample"), 0).name;
        const auto bytes = [&](const cv::dnn::MatShape& shape) { return LayerBuffers::bytes(shape, name); };
        const quint64 images = quint64(std::max(configuration.imageCount, 1));
        const Graph* const start = configuration.startingImage ? (encoder ? &*encoder : nullptr) : nullptr;
        const Graph* const checker = configuration.disableSafety ? nullptr : (safetyChecker ? &*safetyChecker : nullptr);
        OnnxModel::LayerMemory memory;
        memory.pictureBytes = latentBytes(latent, images);
        if (memory.pictureBytes > MemoryInfo::budget)
            return memory;
        // The texts' token ids and a picture for the encoder are prepared
        // before the first step, a picture for the checker once the decoded
        // tensor is let go: the largest of them is held at once, in that
        // tensor's place.
        quint64 prepared = tokenBytes();
        if (start) {
            // The starting picture's RGB copy and the encoder's latent as
            // copied out and as kept scaled stay besides.
            const QSize picture = configuration.startingImage->size();
            const quint64 copy = ImageTensor::pictureBytes(picture.width(), picture.height()).value_or(0);
            memory.pictureBytes = saturatingSum(memory.pictureBytes, saturatingSum(copy, saturatingProduct(2, bytes(latent))));
            prepared = std::max(prepared, preparedBytes(encoderSize(*start), picture));
        }
        if (checker)
            if (const std::optional<cv::Size> size = checkerSize(*checker)) {
                const cv::dnn::MatShape decoded = decoder.layers ? decoder.layers->outputs.front() : cv::dnn::MatShape();
                const std::optional<QSize> picture =
                    ImageTensor::isImage(decoded) ? std::optional<QSize>(QSize(decoded[3], decoded[2])) : std::nullopt;
                prepared = std::max(prepared, preparedBytes(*size, picture));
            }
        if (saturatingSum(memory.pictureBytes, prepared) > MemoryInfo::budget) {
            memory.pictureBytes = saturatingSum(memory.pictureBytes, prepared);
            return memory;
        }
        std::vector<const LayerBuffers*> layers{&textEncoder.buffers(), &unet.buffers(), &decoder.buffers()};
        for (const Graph* graph : {start, checker})
            if (graph)
                layers.push_back(&graph->buffers());
        for (const LayerBuffers* graph : layers) {
            memory.peakBytes = saturatingSum(memory.peakBytes, graph->peakBytes);
            memory.largestBuffer = std::max(memory.largestBuffer, graph->largestBuffer);
        }
        const cv::dnn::MatShape hidden = textEncoder.buffers().outputs.front();
        const cv::dnn::MatShape decoded = decoder.buffers().outputs.front();
        quint64 results = saturatingProduct(2, saturatingSum(bytes(hidden), bytes(unet.buffers().outputs.front())));
        results = saturatingSum(results, bytes(decoded));
        if (prepared > bytes(decoded))
            memory.pictureBytes = saturatingSum(memory.pictureBytes, prepared - bytes(decoded));
        if (checker)
            results = saturatingSum(results, saturatingProduct(2, bytes(checker->buffers().outputs.front())));
        if (ImageTensor::isImage(decoded)) {
            memory.outputPicture = QSize(decoded[3], decoded[2]);
            const auto each = ImageTensor::pictureBytes(decoded[3], decoded[2]);
            results = saturatingSum(results, saturatingProduct(images, each.value_or(std::numeric_limits<quint64>::max())));
        }
        memory.resultBytes = results;
        return memory;
    }

    // Every output whose shape is known before the first step is checked
    // then, so that a network whose output the next step cannot read fails
    // at once rather than after all the steps.
    void checkOutputs(const PipelineConfiguration& configuration) const {
        checkTextEncoding();
        unet.expectOutput(latentShape(), Graph::Reading::layout, schedulerReader);
        if (configuration.startingImage)
            encoder->expectOutput(latentShape(), Graph::Reading::layout, unet.name);
        const cv::dnn::MatShape decoded = decoder.buffers().outputs.front();
        if (!ImageTensor::isImage(decoded))
            throw decoder.mismatch(decoded, pictureReader, QStringLiteral("[1,3,height,width]"));
        if (!configuration.disableSafety && safetyChecker)
            safetyChecker->expectOutput(Graph::matShape({1}), Graph::Reading::values, safetyReader);
    }

    // The denoiser's layers are worked out at the text encoder's output, so
    // a width its weights do not take would only fail inside OpenCV in the
    // first step: its declared sides (beyond the batch) are what it reads.
    void checkTextEncoding() const {
        const OnnxTensorInfo declared = unet.input(QStringLiteral("encoder_hidden_states"), 2);
        const cv::dnn::MatShape given = textEncoder.buffers().outputs.front();
        if (declared.shape.isEmpty())
            return;
        bool fits = qsizetype(given.size()) == declared.shape.size();
        for (qsizetype i = 1; fits && i < declared.shape.size(); ++i)
            fits = declared.shape[i] <= 0 || declared.shape[i] == given[size_t(i)];
        if (fits)
            return;
        QStringList sides;
        for (const qint64 side : declared.shape)
            sides << (side <= 0 ? QStringLiteral("?") : QString::number(side));
        throw textEncoder.mismatch(given, unet.name,
                                   QStringLiteral("\"%1\" [%2]").arg(declared.name, sides.join(QLatin1Char(','))));
    }

    std::vector<float> predictNoise(const std::vector<float>& latent, int timeStep, const cv::Mat& hidden,
                                    const CallContext& context) {
        const cv::Mat sample = tensor(latentShape(), latent);
        const cv::Mat time = tensor({1}, std::vector<float>{float(timeStep)});
        return values(unet.run({{unet.input(QStringLiteral("sample"), 0), sample},
                                {unet.input(QStringLiteral("timestep"), 1), time},
                                {unet.input(QStringLiteral("encoder_hidden_states"), 2), hidden}},
                               latentShape(), Graph::Reading::layout, schedulerReader, context));
    }

    std::vector<float> encodeImage(const QImage& image, const CallContext& context) {
        const OnnxTensorInfo input = encoder->input(QStringLiteral("sample"), 0);
        const cv::Mat picture = ImageTensor::fromImage(image, encoderSize(*encoder), 2.0, -1.0);
        const cv::Mat latent = encoder->run({{input, picture}}, latentShape(), Graph::Reading::layout, unet.name, context);
        std::vector<float> scaled = values(latent);
        for (auto& v : scaled)
            v *= latentScale;
        return scaled;
    }

    QImage decode(const std::vector<float>& latent, const CallContext& context) {
        std::vector<float> unscaled = latent;
        for (auto& v : unscaled)
            v /= latentScale;
        const cv::Mat image = decoder.run({{decoder.input(QStringLiteral("z"), 0), tensor(latentShape(), unscaled)}},
                                          decoder.buffers().outputs.front(), Graph::Reading::layout, pictureReader,
                                          context);
        QImage picture = ImageTensor::toImage(image, 0.5f, 0.5f, context.stop);
        if (picture.isNull())
            throw EvaluationError::highMemoryUsage(QStringLiteral("the decoded picture cannot be made"));
        return picture;
    }

    bool isSafe(const QImage& image, const CallContext& context) {
        const OnnxTensorInfo input = safetyChecker->input(QStringLiteral("images"), 0);
        const std::optional<cv::Size> size = checkerSize(*safetyChecker);
        if (!size)
            throw EvaluationError::unknownError(QStringLiteral("the safety checker's picture size is unknown"));
        const cv::Mat score = safetyChecker->run({{input, ImageTensor::fromImage(image, *size)}}, Graph::matShape({1}),
                                                 Graph::Reading::values, safetyReader, context);
        // A score that is no number refuses the picture as a high one does.
        for (float v : values(score))
            if (!std::isfinite(v) || v > 0.5f)
                return false;
        return true;
    }
};

// Who uses the graphs: one generation at a time, and after a stop the
// network call it left running, for as long as any share of its hold lives.
struct DiffusionPipeline::Gate {
    std::mutex mutex;
    std::condition_variable freed;
    bool busy = false;

    // Waits until the pipeline is free, looking at the stop every stopPoll;
    // `waiting` is told of a wait as it begins and as it ends.
    static std::shared_ptr<const void> take(const std::shared_ptr<Gate>& gate, const CancellationToken* stop = nullptr,
                                            const WaitHandler& waiting = {}) {
        std::unique_lock lock(gate->mutex);
        if (gate->busy && waiting) {
            lock.unlock();
            waiting(true);
            const auto told = qScopeGuard([&] { waiting(false); });
            return take(gate, stop);
        }
        if (!waitUnlessStopped(gate->freed, lock, [&] { return !gate->busy; }, stop))
            throw EvaluationError::userCancel(QStringLiteral("user canceled"));
        gate->busy = true;
        return std::shared_ptr<const void>(nullptr, [gate](const void*) {
            {
                std::lock_guard lock(gate->mutex);
                gate->busy = false;
            }
            gate->freed.notify_all();
        });
    }
};

DiffusionPipeline::DiffusionPipeline() : m_gate(std::make_shared<Gate>()) {}
DiffusionPipeline::~DiffusionPipeline() = default;

bool DiffusionPipeline::isBusy() const {
    std::lock_guard lock(m_gate->mutex);
    return m_gate->busy;
}

std::shared_ptr<DiffusionPipeline> DiffusionPipeline::load(const QString& folder, bool disableSafety,
                                                           bool reduceMemory, const CancellationToken* stop) {
    std::shared_ptr<DiffusionPipeline> pipeline(new DiffusionPipeline());
    pipeline->m_folder = folder;
    const QFileInfo files(folder);
    pipeline->m_files = files.exists() ? files.canonicalFilePath() : files.absoluteFilePath();
    pipeline->m_disableSafety = disableSafety;
    pipeline->m_reduceMemory = reduceMemory;
    const auto hold = Gate::take(pipeline->m_gate);
    pipeline->graphs(stop); // a broken folder fails here, not at the first run
    if (reduceMemory)
        pipeline->m_graphs.reset();
    return pipeline;
}

DiffusionPipeline::Graphs& DiffusionPipeline::graphs(const CancellationToken* stop) {
    if (m_graphs)
        return *m_graphs;
    const QDir dir(m_folder);
    auto graphs = std::make_unique<Graphs>();
    graphs->tokenizer = ClipTokenizer::load(dir.filePath("vocab.json"), dir.filePath("merges.txt"));
    Graphs& g = *graphs;
    g.textEncoder = *Graph::open(dir.filePath("TextEncoder.onnx"), true, &Graphs::textInputs, stop);
    g.unet = *Graph::open(dir.filePath("Unet.onnx"), true, [&](const Graph& unet) { return g.unetInputs(unet); }, stop);
    g.decoder = *Graph::open(dir.filePath("VAEDecoder.onnx"), true,
                             [&](const Graph& decoder) { return g.decoderInputs(decoder); }, stop);
    g.encoder = Graph::open(dir.filePath("VAEEncoder.onnx"), false,
                            [&](const Graph& encoder) { return g.encoderInputs(encoder); }, stop);
    if (!m_disableSafety)
        g.safetyChecker = Graph::open(dir.filePath("SafetyChecker.onnx"), false,
                                      [&](const Graph& checker) { return g.checkerInputs(checker); }, stop);
    m_graphs = std::move(graphs);
    return *m_graphs;
}

OnnxModel::LayerMemory DiffusionPipeline::runMemory(const PipelineConfiguration& configuration) {
    const auto hold = Gate::take(m_gate);
    return graphs().runMemory(configuration);
}

OnnxModel::LayerMemory DiffusionPipeline::runMemory(int imageCount) {
    PipelineConfiguration configuration;
    configuration.imageCount = imageCount;
    return runMemory(configuration);
}

void DiffusionPipeline::unloadResources() {
    const auto hold = Gate::take(m_gate);
    m_graphs.reset();
}

QList<std::optional<QImage>> DiffusionPipeline::generateImages(const PipelineConfiguration& configuration,
                                                               const ProgressHandler& progress,
                                                               const CancellationToken* stop,
                                                               const WaitHandler& waiting) {
    // Looked at before every stage and while anything long runs, so that a
    // stop waits for none of them: a network still running is left to finish
    // on its own, holding the pipeline (the context's hold) until it ends.
    const CallContext context{stop, Gate::take(m_gate, stop, waiting), m_files, waiting};
    struct Release {
        DiffusionPipeline* pipeline;
        ~Release() {
            if (pipeline->m_reduceMemory)
                pipeline->m_graphs.reset();
        }
    } release{this};
    heedStop(stop); // the graphs are loaded here when unloaded
    Graphs& g = graphs();
    if (configuration.startingImage && !g.encoder)
        throw EvaluationError::resourceNotFound(QStringLiteral("VAEEncoder.onnx is needed to start from a picture"));
    const std::vector<int> latentSides = g.latentShape();
    OnnxModel::checkRunMemory(g.unet.input(QStringLiteral("sample"), 0).name, QSize(latentSides[3], latentSides[2]),
                              g.runMemory(configuration));
    g.checkOutputs(configuration);

    heedStop(stop);
    const cv::Mat conditioned = g.encodeText(configuration.prompt, context);
    heedStop(stop);
    const cv::Mat unconditioned = g.encodeText(configuration.negativePrompt, context);
    const std::vector<int> shape = g.latentShape();
    const size_t latentSize = size_t(shape[1]) * size_t(shape[2]) * size_t(shape[3]);

    NumPyRandomSource random(configuration.seed);
    QList<DpmSolverScheduler> schedulers;
    QList<std::vector<float>> latents;
    std::vector<float> start;
    if (configuration.startingImage) {
        heedStop(stop);
        start = g.encodeImage(*configuration.startingImage, context);
    }
    qsizetype firstStep = 0;
    for (int i = 0; i < configuration.imageCount; ++i) {
        schedulers << DpmSolverScheduler(configuration.stepCount);
        std::vector<float> noise = random.normalTensor(latentSize);
        if (configuration.startingImage) {
            // Strength picks how far into the noise the picture starts.
            const int kept = std::clamp(int(float(configuration.stepCount) * configuration.strength), 1,
                                        configuration.stepCount);
            firstStep = configuration.stepCount - kept;
            noise = schedulers.last().addNoise(start, noise, schedulers.last().timeSteps()[firstStep]);
        }
        latents << noise;
    }

    const QList<int> timeSteps = schedulers.isEmpty() ? QList<int>() : schedulers.first().timeSteps();
    const int stepCount = int(timeSteps.size() - firstStep);
    for (qsizetype index = firstStep; index < timeSteps.size(); ++index) {
        for (qsizetype i = 0; i < latents.size(); ++i) {
            heedStop(stop);
            const auto plain = g.predictNoise(latents[i], timeSteps[index], unconditioned, context);
            heedStop(stop);
            const auto guided = g.predictNoise(latents[i], timeSteps[index], conditioned, context);
            std::vector<float> noise(plain.size());
            for (size_t k = 0; k < noise.size(); ++k)
                noise[k] = plain[k] + configuration.guidanceScale * (guided[k] - plain[k]);
            latents[i] = schedulers[i].step(noise, int(index), latents[i]);
        }
        if (!progress(PipelineProgress{int(index - firstStep), stepCount}))
            throw EvaluationError::userCancel(QStringLiteral("user canceled"));
    }

    QList<std::optional<QImage>> images;
    for (const auto& latent : std::as_const(latents)) {
        heedStop(stop);
        const QImage image = g.decode(latent, context);
        const bool checked = !configuration.disableSafety && g.safetyChecker;
        if (checked)
            heedStop(stop);
        images << (checked && !g.isSafe(image, context) ? std::nullopt : std::optional<QImage>(image));
    }
    return images;
}

} // namespace quillmarsh
