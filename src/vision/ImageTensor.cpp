#include "vision/ImageTensor.h"

#include <algorithm>
#include <cmath>
#include <opencv2/dnn.hpp>

namespace quillmarsh {

cv::Mat ImageTensor::fromImage(const QImage& image, cv::Size size, double scale, double offset) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    const cv::Mat picture(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()),
                          size_t(rgb.bytesPerLine()));
    cv::Mat blob = cv::dnn::blobFromImage(picture, scale / 255.0, size, cv::Scalar(), false, false, CV_32F);
    if (offset != 0.0)
        blob += offset;
    return blob;
}

QImage ImageTensor::toImage(const cv::Mat& tensor, float scale, float offset) {
    const int channels = tensor.size[1], height = tensor.size[2], width = tensor.size[3];
    const cv::Mat values = tensor.isContinuous() ? tensor : tensor.clone();
    const float* data = values.ptr<float>();
    const size_t plane = size_t(width) * size_t(height);
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t at = size_t(std::min(c, channels - 1)) * plane + size_t(y) * size_t(width) + size_t(x);
                const float v = data[at] * scale + offset;
                line[x * 3 + c] = uchar(std::clamp(std::lround(v * 255.0f), 0L, 255L));
            }
    }
    return image;
}

bool ImageTensor::isImage(const cv::Mat& tensor) {
    return tensor.dims == 4 && tensor.size[0] == 1 && (tensor.size[1] == 3 || tensor.size[1] == 1) &&
           tensor.size[2] > 1 && tensor.size[3] > 1;
}

} // namespace quillmarsh
