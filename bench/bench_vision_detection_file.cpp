// Detection on 32 pictures as a process of its own, for
// bench/detection_vs_python.sh: loads the model, runs the pictures through the
// model block's runtime (its job threads), prints the seconds the pictures
// took, and ends.
// Usage: bench_vision_detection_file MODEL [PICTURES]
#include "vision/OnnxModelRunner.h"
#include "vision/OnnxModel.h"

#include <QColor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>

using namespace quillmarsh;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL [PICTURES]\n", argv[0]);
        return 2;
    }
    const int count = argc >= 3 ? std::atoi(argv[2]) : 32;
    ValueList pictures;
    for (int i = 0; i < count; ++i) {
        QImage picture(640, 480, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(i * 11, 200, 200));
        pictures << picture;
    }
    try {
        const auto model = OnnxModel::load(QString::fromLocal8Bit(argv[1]));
        QElapsedTimer timer;
        timer.start();
        const ValueList results = OnnxModelRunner::applyModelToInputs(pictures, ModelType::imageObjectDetection, *model);
        // The pictures alone, for the warm figure.
        std::printf("%.4f\n", double(timer.nsecsElapsed()) / 1e9);
        // One detection list per picture.
        if (results.size() != count) {
            std::fprintf(stderr, "expected %d results, got %lld\n", count, static_cast<long long>(results.size()));
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
