#include "vision/LayerBuffers.h"

#include "core/EvaluationError.h"
#include "vision/SaturatingMath.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace quillmarsh {

quint64 LayerBuffers::bytes(const cv::dnn::MatShape& shape, const QString& inputName) {
    quint64 bytes = sizeof(float);
    for (const int side : shape) {
        if (side < 0)
            throw EvaluationError::unknownError(
                QStringLiteral("cannot run model: a layer's output size is unknown for the input \"%1\"").arg(inputName));
        bytes = saturatingProduct(bytes, quint64(side));
    }
    return bytes;
}

namespace {

// OpenCV 4.6's blob manager keeps every buffer it makes until the run ends.
// A freed buffer goes only to a later buffer that fits in it, the smallest
// free one that does; it stays at its own size.
class BufferPool {
public:
    // Answers the size of the buffer taken: a free one, else a new one.
    quint64 take(quint64 bytes) {
        const auto found = m_free.lower_bound(bytes);
        if (found == m_free.end()) {
            m_total = saturatingSum(m_total, bytes);
            return bytes;
        }
        const quint64 size = *found;
        m_free.erase(found);
        return size;
    }
    void release(quint64 size) { m_free.insert(size); }
    quint64 total() const { return m_total; }

private:
    std::multiset<quint64> m_free;
    quint64 m_total = 0;
};

// OpenCV works out the sides of a graph whose inputs are of open size only
// as it sets the graph up for a run: until then a layer such as a reshape
// answers the sides it was imported with, or none. Hands each such layer, in
// order, the sides of its inputs as a run would, which the layer keeps for
// later runs; one fed by a layer of several outputs is left as it is, since
// which output feeds it cannot be told here.
void settleOpenSizes(const cv::dnn::Net& net, const std::vector<cv::dnn::MatShape>& inputShapes) {
    std::vector<cv::dnn::MatShape> in, out;
    for (const std::string& name : net.getLayerNames()) {
        const int id = net.getLayerId(name);
        try {
            net.getLayerShapes(inputShapes, id, in, out);
            continue;
        } catch (const cv::Exception&) {
            // Its sides wait for its inputs' sides, worked out below.
        }
        std::vector<cv::dnn::MatShape> sides;
        for (const cv::Ptr<cv::dnn::Layer>& producer : net.getLayerInputs(id)) {
            net.getLayerShapes(inputShapes, net.getLayerId(producer->name), in, out);
            if (out.size() != 1 || out.front().empty())
                break;
            sides.push_back(out.front());
        }
        if (!sides.empty() && sides.size() == net.getLayerInputs(id).size())
            net.getLayer(id)->updateMemoryShapes(sides);
    }
}

} // namespace

// The layers are set up in id order, as OpenCV does: each layer's
// outputs and internal buffers are placed largest first; its outputs are freed
// after their last consumer, its internal buffers after itself. A layer that
// works in place on an input no one else reads (batch norm and activations,
// which OpenCV otherwise fuses into the convolution before them) takes no
// buffer. The network's copy of its inputs is kept throughout.
LayerBuffers LayerBuffers::estimate(const cv::dnn::Net& net, const std::vector<cv::dnn::MatShape>& inputShapes,
                                    const QList<QString>& outputNames, const QString& inputName) {
    std::vector<int> ids;
    std::vector<std::vector<cv::dnn::MatShape>> inShapes, outShapes;
    LayerBuffers memory;
    try {
        try {
            net.getLayersShapes(inputShapes, ids, inShapes, outShapes);
        } catch (const cv::Exception&) {
            settleOpenSizes(net, inputShapes);
            net.getLayersShapes(inputShapes, ids, inShapes, outShapes);
        }
        std::unordered_map<int, size_t> position;
        for (size_t i = 0; i < ids.size(); ++i)
            position.emplace(ids[i], i);
        // Each layer's producers, once per input, and how many inputs read each layer.
        std::vector<std::vector<size_t>> producers(ids.size());
        std::vector<int> readers(ids.size(), 0);
        for (size_t i = 1; i < ids.size(); ++i) {
            for (const cv::Ptr<cv::dnn::Layer>& layer : net.getLayerInputs(ids[i])) {
                const auto found = position.find(net.getLayerId(layer->name));
                if (found == position.end())
                    continue;
                producers[i].push_back(found->second);
                ++readers[found->second];
            }
        }
        BufferPool pool;
        // The buffers each layer's outputs hold, at the size taken.
        std::vector<std::vector<quint64>> held(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            std::vector<cv::dnn::MatShape> outputs, internals;
            const bool inPlace = i > 0 && net.getLayer(ids[i])->getMemoryShapes(inShapes[i], int(outShapes[i].size()),
                                                                                 outputs, internals);
            const bool shares = inPlace && producers[i].size() == 1 && producers[i][0] != 0 && readers[producers[i][0]] == 1;
            // Bytes and whether an output, to be placed largest first.
            std::vector<std::pair<quint64, bool>> buffers;
            for (const cv::dnn::MatShape& shape : outShapes[i])
                buffers.emplace_back(bytes(shape, inputName), true);
            for (const cv::dnn::MatShape& shape : internals)
                buffers.emplace_back(bytes(shape, inputName), false);
            std::stable_sort(buffers.begin(), buffers.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            std::vector<quint64> taken;
            for (const auto& [size, isOutput] : buffers) {
                memory.largestBuffer = std::max(memory.largestBuffer, size);
                if (size == 0 || (isOutput && shares))
                    continue;
                (isOutput ? held[i] : taken).push_back(pool.take(size));
            }
            for (const size_t producer : producers[i]) {
                if (--readers[producer] > 0 || producer == 0)
                    continue;
                if (shares)
                    held[i] = std::move(held[producer]);
                else
                    for (const quint64 buffer : held[producer])
                        pool.release(buffer);
                held[producer].clear();
            }
            for (const quint64 buffer : taken)
                pool.release(buffer);
        }
        memory.peakBytes = pool.total();
        // The graph's outputs as the layers that make them; one not found as
        // the largest of all.
        for (const QString& name : outputNames) {
            const auto found = position.find(net.getLayerId(name.toStdString()));
            if (found != position.end() && !outShapes[found->second].empty()) {
                memory.outputs.push_back(outShapes[found->second].front());
                continue;
            }
            cv::dnn::MatShape largest;
            quint64 largestBytes = 0;
            for (const auto& layer : outShapes)
                for (const cv::dnn::MatShape& shape : layer)
                    if (const quint64 size = bytes(shape, inputName); size > largestBytes)
                        std::tie(largest, largestBytes) = std::pair(shape, size);
            memory.outputs.push_back(largest);
        }
    } catch (const cv::Exception& e) {
        throw EvaluationError::unknownError(QStringLiteral("cannot run model: ") + QString::fromStdString(e.msg));
    }
    return memory;
}

} // namespace quillmarsh
