// One model run as a whole process, for bench/estimate_vs_peak.sh:
//   estimate_vs_peak MODEL SIDE
// loads MODEL, prepares a SIDE x SIDE picture, then prints what the run is
// estimated to hold and what it took: the growth of the process's peak
// resident memory over what it held before the run, in bytes.
//   estimate <total> <picture> <layers> <results>
//   peak <bytes>          (or "refused <message>" when the estimate refuses it)
//   estimate_vs_peak --pipeline FOLDER [--safety | --start]
// does the same for one picture of an image generation pipeline, one step:
// from text with the safety checker off, with it on (--safety), or from a
// 512 x 512 starting picture (--start).
#include "ProcessMemory.h"
#include "core/EvaluationError.h"
#include "vision/DiffusionPipeline.h"
#include "vision/OnnxModel.h"
#include "vision/OnnxModelRunner.h"

#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <fstream>
#include <string>

using namespace quillmarsh;
using namespace quillmarsh::bench;

namespace {

void printEstimate(const OnnxModel::LayerMemory& memory) {
    std::printf("estimate %llu %llu %llu %llu\n", static_cast<unsigned long long>(memory.totalBytes()),
                static_cast<unsigned long long>(memory.pictureBytes), static_cast<unsigned long long>(memory.peakBytes),
                static_cast<unsigned long long>(memory.resultBytes));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const bool pipelineRun = argc >= 2 && std::string(argv[1]) == "--pipeline";
    if (argc != 3 && !(pipelineRun && argc == 4)) {
        std::fprintf(stderr, "usage: estimate_vs_peak MODEL SIDE | --pipeline FOLDER [--safety | --start]\n");
        return 2;
    }
    const int side = std::atoi(argv[2]);
    try {
        if (pipelineRun) {
            const std::string mode = argc == 4 ? argv[3] : "";
            if (!mode.empty() && mode != "--safety" && mode != "--start") {
                std::fprintf(stderr, "estimate_vs_peak: unknown pipeline mode %s\n", mode.c_str());
                return 2;
            }
            PipelineConfiguration configuration;
            configuration.prompt = QStringLiteral("a cat");
            configuration.stepCount = 1;
            configuration.disableSafety = mode != "--safety";
            if (mode == "--start") {
                // As the block hands it on: a 512 x 512 canvas.
                QImage start(512, 512, QImage::Format_ARGB32_Premultiplied);
                start.fill(Qt::gray);
                configuration.startingImage = start;
            }
            const auto pipeline =
                DiffusionPipeline::load(QString::fromLocal8Bit(argv[2]), configuration.disableSafety, false);
            const OnnxModel::LayerMemory memory = pipeline->runMemory(configuration);
            printEstimate(memory);
            resetPeak();
            const quint64 before = statusBytes("VmRSS:");
            const auto images = pipeline->generateImages(configuration, [](const PipelineProgress&) { return true; });
            std::printf("peak %llu\n", static_cast<unsigned long long>(statusBytes("VmHWM:") - before));
            return images.isEmpty() ? 1 : 0;
        }
        const auto model = OnnxModel::load(QString::fromLocal8Bit(argv[1]));
        const OnnxGraphInfo& info = model->info();
        const ModelType type = info.hasOutput(QStringLiteral("confidence")) && info.hasOutput(QStringLiteral("coordinates"))
                                   ? ModelType::imageObjectDetection
                                   : ModelType::imageClassification;
        QImage picture(side, side, QImage::Format_RGB32);
        picture.fill(Qt::gray);
        const OnnxModel::LayerMemory memory = model->layerMemory(QSize(side, side));
        printEstimate(memory);
        resetPeak();
        const quint64 before = statusBytes("VmRSS:");
        const ValueList results = OnnxModelRunner::applyModelToInputs({picture}, type, *model);
        const quint64 peak = statusBytes("VmHWM:");
        std::printf("peak %llu\n", static_cast<unsigned long long>(peak - before));
        return results.isEmpty() ? 1 : 0;
    } catch (const EvaluationError& error) {
        if (error.errorCase() == EvaluationError::Case::highMemoryUsage) {
            std::printf("refused %s\n", qPrintable(error.message()));
            return 0;
        }
        std::fprintf(stderr, "%s\n", qPrintable(error.fullDescription()));
        return 1;
    }
}
