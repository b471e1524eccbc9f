/*
 * Converts between pictures and float NCHW tensors. fromImage turns any QImage into an RGB blob
 * with a linear value map. toImage maps a one-, three- or four-channel float tensor back to bytes,
 * row pieces at a time between looks at `stop`. pictureBytes predicts the size of the QImage
 * toImage would make, and isImage/isPicture hold the shape rules both directions rely on.
 */
#include "vision/ImageTensor.h"

#include "core/EvaluationError.h"
#include "core/StopWait.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/dnn.hpp>

namespace quillmarsh {

cv::Mat ImageTensor::fromImage(const QImage& image, cv::Size size, double scale, double offset) {
    // RGB888 makes every pixel three interleaved bytes, the layout the CV_8UC3 view below assumes.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull() || size.width <= 0 || size.height <= 0)
        throw EvaluationError::unknownError(QStringLiteral("cannot prepare a picture of %1 x %2 for a model of %3 x %4")
                                                .arg(image.width())
                                                .arg(image.height())
                                                .arg(size.width)
                                                .arg(size.height));
    // A view of rgb's bits with no copy, nothing written through it; bytesPerLine as the step
    // because QImage pads lines to 4 bytes.
    const cv::Mat picture(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                          size_t(rgb.bytesPerLine()));
    try {
        // No mean, no channel swap (already RGB), no crop: each byte b becomes b · scale / 255
        // after resizing to `size`. With scale 2 and offset -1, 255 gives 1 and 0 gives -1.
        cv::Mat blob = cv::dnn::blobFromImage(picture, scale / 255.0, size, cv::Scalar(), false, false, CV_32F);
        if (offset != 0.0)
            blob += offset;
        return blob;
    } catch (const cv::Exception& e) {
        throw EvaluationError::unknownError(QStringLiteral("cannot prepare the picture: ") + QString::fromStdString(e.msg));
    }
}

QImage ImageTensor::toImage(const cv::Mat& tensor, float scale, float offset, const CancellationToken* stop) {
    if (!isPicture(std::vector<int>(tensor.size.p, tensor.size.p + tensor.dims)) || tensor.depth() != CV_32F ||
        tensor.channels() != 1)
        return QImage();
    const int channels = tensor.size[1], height = tensor.size[2], width = tensor.size[3];
    // Channels is 1, 3 or 4 here; one-channel tensors still fill three RGB components.
    const int components = channels == 4 ? 4 : 3;
    // A continuous copy lets plane offsets index one flat float block.
    const cv::Mat values = tensor.isContinuous() ? tensor : tensor.clone();
    const float* data = values.ptr<float>();
    const size_t plane = size_t(width) * size_t(height);
    QImage image(width, height, components == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (image.isNull())
        return image;
    // A few million pixels at a time between looks at the stop.
    const size_t rows = std::max<size_t>(stopPiece / size_t(width), 1);
    inPieces(size_t(height), rows, stop, [&](size_t from, size_t to) {
        for (int y = int(from); y < int(to); ++y) {
            uchar* line = image.scanLine(y);
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < components; ++c) {
                    // Capping c at channels - 1 repeats plane 0 for R, G and B of a one-channel
                    // tensor, giving gray.
                    const size_t at = size_t(std::min(c, channels - 1)) * plane + size_t(y) * size_t(width) + size_t(x);
                    const float v = data[at] * scale + offset;
                    // Rounding before clamping: v = 1.002 gives 255.5, rounded to 256, clamped to
                    // 255.
                    line[x * components + c] = uchar(std::clamp(std::lround(v * 255.0f), 0L, 255L));
                }
        }
    });
    return image;
}

std::optional<quint64> ImageTensor::pictureBytes(qint64 width, qint64 height, int channels) {
    // QImage keeps a line's bits in an int, and lines 4-byte aligned.
    const qint64 bitsPerPixel = channels == 4 ? 32 : 24;
    // Keeps width · bitsPerPixel + 31 within an int.
    if (width <= 0 || height <= 0 || width > (std::numeric_limits<int>::max() - 31) / bitsPerPixel ||
        height > std::numeric_limits<int>::max())
        return std::nullopt;
    // Bits rounded up to whole 32-bit words: width 5 at 24 bits is 151 / 32 = 4 words, 16 bytes.
    const quint64 line = quint64((width * bitsPerPixel + 31) / 32 * 4);
    return line * quint64(height);
}

bool ImageTensor::isImage(const cv::Mat& tensor) {
    return isImage(std::vector<int>(tensor.size.p, tensor.size.p + tensor.dims));
}

bool ImageTensor::isImage(const std::vector<int>& shape) {
    return shape.size() == 4 && shape[0] == 1 && (shape[1] == 3 || shape[1] == 1) && shape[2] > 1 && shape[3] > 1;
}

bool ImageTensor::isPicture(const std::vector<int>& shape) {
    return isImage(shape) || (shape.size() == 4 && shape[0] == 1 && shape[1] == 4 && shape[2] > 1 && shape[3] > 1);
}

} // namespace quillmarsh
