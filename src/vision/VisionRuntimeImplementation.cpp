/*
 * Adapts the core's VisionRuntime interface to the vision library. The model, text-recognition and
 * image-generation calls go straight to OnnxModelRunner, StableDiffusionGenerator and
 * DiffusionPipeline with their arguments unchanged, so the class keeps no state of its own. Only
 * modelLoadFailure does work here: it checks a model file in two stages before anything runs it.
 * The runtime reaches the core either in-process through installVisionRuntime or, as a loadable
 * module, through the C entry at the end.
 */
#include "vision/VisionRuntimeImplementation.h"

#include "core/EvaluationError.h"
#include "vision/GraphFile.h"
#include "vision/OnnxGraphInfo.h"
#include "vision/OnnxModel.h"
#include "vision/OnnxModelRunner.h"
#include "vision/DiffusionPipeline.h"
#include "vision/StableDiffusionGenerator.h"

#include <QFile>

namespace quillmarsh {

ValueList VisionRuntimeImplementation::evalCoreMLForImageInput(const QString& url, ModelType modelType,
                                                               const ValueList& inputs,
                                                               const CancellationToken* cancellation) {
    return OnnxModelRunner::evalCoreMLForImageInput(url, modelType, inputs, cancellation);
}

ValueList VisionRuntimeImplementation::evalVNRecognizeTextForImageInput(const ValueList& inputs,
                                                                        const QStringList& languages,
                                                                        const CancellationToken* cancellation) {
    return OnnxModelRunner::evalVNRecognizeTextForImageInput(inputs, languages, cancellation);
}

ValueList VisionRuntimeImplementation::generateStableDiffusionImages(
    ProcessingInfo& processingInfo, const QString& url, qint64 seed, double guidanceScale, qint64 stepCount,
    bool disableSafety, qint64 imageCount, double strength, const ValueList& inputs,
    const CancellationToken* cancellation) {
    return StableDiffusionGenerator::generateStableDiffusionImages(processingInfo, url, seed, guidanceScale, stepCount,
                                                                   disableSafety, imageCount, strength, inputs,
                                                                   cancellation);
}

std::shared_ptr<StableDiffusionPipeline> VisionRuntimeImplementation::loadStableDiffusionPipeline(
    const QString& resourceFolder, bool disableSafety, bool reduceMemory, const CancellationToken* stop) {
    return DiffusionPipeline::load(resourceFolder, disableSafety, reduceMemory, stop);
}

std::optional<QString> VisionRuntimeImplementation::modelLoadFailure(const QString& modelFile,
                                                                     const CancellationToken* stop) {
    // Declared outside the try so that the bytes and graph description read there are still at
    // hand for readFirst below.
    QByteArray bytes;
    OnnxGraphInfo info;
    try {
        bytes = GraphFile::read(modelFile, QString(), stop);
        info = OnnxGraphInfo::read(bytes);
        OnnxModel::checkConstants(info);
    } catch (const EvaluationError& error) {
        // Memory pressure and cancellation reach the caller as errors; any other EvaluationError
        // from reading, parsing or the constant check becomes the returned failure text.
        if (error.errorCase() == EvaluationError::Case::highMemoryUsage ||
            error.errorCase() == EvaluationError::Case::userCancel)
            throw;
        // Never handed to the importer: a tensor short of its data would crash it.
        return error.message();
    }
    // The reader imports the graph as this process would: a graph that cannot
    // be read safely throws, one the importer refuses is no graph.
    return OnnxModel::readFirst(info, bytes, stop);
}

void VisionRuntimeImplementation::releaseLoadedModels() { OnnxModel::releaseLoaded(); }

// Created with make_shared, so the core holds the runtime by shared ownership.
void installVisionRuntime() { VisionRuntime::setShared(std::make_shared<VisionRuntimeImplementation>()); }

} // namespace quillmarsh

// Declared with C linkage and exported so the module's loader can find the entry by its plain
// name; the caller must delete the runtime it gets.
extern "C" Q_DECL_EXPORT quillmarsh::VisionRuntime* quillmarshCreateVisionRuntime() {
    return new quillmarsh::VisionRuntimeImplementation;
}
