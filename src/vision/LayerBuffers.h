#pragma once

#include <QList>
#include <QString>
#include <opencv2/dnn.hpp>
#include <vector>

namespace quillmarsh {

// What OpenCV 4.6 allocates for a network's layers while it runs inputs of
// given shapes, worked out from the layers' shapes alone, without running
// anything (OpenCV's own figure counts in int and wraps, and leaves out the
// layers' internal buffers).
struct LayerBuffers {
    quint64 peakBytes = 0;     // every buffer the layers allocate, outputs and internal, reused as OpenCV does
    quint64 largestBuffer = 0; // the largest single output or internal buffer
    std::vector<cv::dnn::MatShape> outputs; // the shapes of the outputs asked for, in their order

    // `inputShapes` in the order of the graph's inputs; `inputName` names
    // them in errors. Throws EvaluationError unknownError when a shape cannot
    // be worked out.
    static LayerBuffers estimate(const cv::dnn::Net& net, const std::vector<cv::dnn::MatShape>& inputShapes,
                                 const QList<QString>& outputNames, const QString& inputName);
    // The bytes of one float buffer of `shape`; throws when a side is unknown.
    static quint64 bytes(const cv::dnn::MatShape& shape, const QString& inputName);
};

} // namespace quillmarsh
