// What a model's first picture, or a pipeline's first generation, takes
// beside the next one: with a new cache folder (XDG_CACHE_HOME) the first
// includes the model reader's runs.
// Usage: bench_vision_first_run MODEL WIDTHxHEIGHT...
//        bench_vision_first_run --pipeline FOLDER
// Prints the milliseconds of the load, then per size (or generation of one
// picture in two steps) the first run and the same run again.
#include "vision/DiffusionPipeline.h"
#include "vision/ModelReader.h"
#include "vision/OnnxModel.h"

#include "Milliseconds.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <cstdio>
#include <functional>

using namespace quillmarsh;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL WIDTHxHEIGHT... | --pipeline FOLDER\n", argv[0]);
        return 2;
    }
    try {
        if (QByteArray(argv[1]) == "--pipeline") {
            std::shared_ptr<DiffusionPipeline> pipeline;
            const double load = milliseconds([&] { pipeline = DiffusionPipeline::load(QString::fromLocal8Bit(argv[2]), true, false); });
            PipelineConfiguration configuration;
            configuration.prompt = QStringLiteral("a cat");
            configuration.stepCount = 2;
            const auto generate = [&] { pipeline->generateImages(configuration, [](const PipelineProgress&) { return true; }); };
            const double first = milliseconds(generate);
            const double again = milliseconds(generate);
            std::printf("pipeline load %.1f ms, first generation %.1f ms, again %.1f ms, reader runs %llu\n", load, first,
                        again, static_cast<unsigned long long>(ModelReader::startedCount()));
            return 0;
        }
        std::shared_ptr<OnnxModel> model;
        const double load = milliseconds([&] { model = OnnxModel::load(QString::fromLocal8Bit(argv[1])); });
        std::printf("load %.1f ms\n", load);
        for (int i = 2; i < argc; ++i) {
            int width = 0, height = 0;
            if (std::sscanf(argv[i], "%dx%d", &width, &height) != 2)
                return 2;
            QImage picture(width, height, QImage::Format_RGB32);
            picture.fill(Qt::gray);
            const double first = milliseconds([&] { model->apply(picture); });
            const double again = milliseconds([&] { model->apply(picture); });
            std::printf("%dx%d first %.1f ms, again %.1f ms\n", width, height, first, again);
        }
        std::printf("reader runs %llu\n", static_cast<unsigned long long>(ModelReader::startedCount()));
    } catch (const EvaluationError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.fullDescription()));
        return 1;
    }
    return 0;
}
