#pragma once

#include "core/Continuation.h"

#include <QImage>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

namespace quillmarsh {

// Conversions between pictures and float NCHW tensors.
class ImageTensor {
public:
    ImageTensor() = delete;

    // [1, 3, size.height, size.width], RGB, each channel value v / 255 · scale + offset.
    // Throws EvaluationError when the picture cannot be prepared.
    static cv::Mat fromImage(const QImage& image, cv::Size size, double scale = 1.0, double offset = 0.0);
    // The picture of a [1, C, H, W] tensor (isPicture) whose values map to
    // 0 ... 1 by v · scale + offset; values beyond are clamped. One channel is
    // gray, four are RGB with alpha. A null picture when it cannot be made or
    // the tensor is no float picture. Throws userCancel once `stop` is cancelled.
    static QImage toImage(const cv::Mat& tensor, float scale = 1.0f, float offset = 0.0f,
                          const CancellationToken* stop = nullptr);
    // The bytes of the picture toImage makes of a tensor this wide and high
    // with this many channels; none when no picture can be that large.
    static std::optional<quint64> pictureBytes(qint64 width, qint64 height, int channels = 3);
    // True for a [1, 1 or 3, H, W] tensor with H, W above 1.
    static bool isImage(const cv::Mat& tensor);
    static bool isImage(const std::vector<int>& shape);
    // isImage's tensors and [1, 4, H, W] ones: what toImage makes a picture of.
    static bool isPicture(const std::vector<int>& shape);
};

} // namespace quillmarsh
