// What reading a graph first in the model reader adds to loading it.
// Usage: bench_vision_model_read MODEL
// Prints the milliseconds of: the reader's check (the reader runs unless the
// cache folder, XDG_CACHE_HOME, already holds the verdict), the same check
// again (remembered in memory), the model's load after it, and the compile
// check of the file (remembered). Run it twice with one cache folder for the
// figure of the next start.
#include "vision/ModelReader.h"
#include "vision/OnnxGraphInfo.h"
#include "vision/OnnxModel.h"
#include "vision/VisionRuntimeImplementation.h"

#include "Milliseconds.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>

using namespace quillmarsh;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODEL\n", argv[0]);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QByteArray bytes = file.readAll();
    try {
        const OnnxGraphInfo info = OnnxGraphInfo::read(bytes);
        const quint64 started = ModelReader::startedCount();
        const double first = milliseconds([&] { OnnxModel::readFirst(info, bytes); });
        const bool readerRan = ModelReader::startedCount() > started;
        const double again = milliseconds([&] { OnnxModel::readFirst(info, bytes); });
        const double load = milliseconds([&] { OnnxModel::load(path); });
        const double compileCheck = milliseconds([&] { VisionRuntimeImplementation().modelLoadFailure(path); });
        std::printf("%s check %.1f ms, again %.1f ms, load %.1f ms, compile check %.1f ms\n",
                    readerRan ? "reader" : "cached", first, again, load, compileCheck);
    } catch (const EvaluationError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.fullDescription()));
        return 1;
    }
    return 0;
}
