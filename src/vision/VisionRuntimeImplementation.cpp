#include "vision/VisionRuntimeImplementation.h"

#include "vision/OnnxModelRunner.h"
#include "vision/DiffusionPipeline.h"
#include "vision/StableDiffusionGenerator.h"

namespace quillmarsh {

ValueList VisionRuntimeImplementation::evalCoreMLForImageInput(const QString& url, ModelType modelType,
                                                               const ValueList& inputs) {
    return OnnxModelRunner::evalCoreMLForImageInput(url, modelType, inputs);
}

ValueList VisionRuntimeImplementation::evalVNRecognizeTextForImageInput(const ValueList& inputs,
                                                                        const QStringList& languages) {
    return OnnxModelRunner::evalVNRecognizeTextForImageInput(inputs, languages);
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
    const QString& resourceFolder, bool disableSafety, bool reduceMemory) {
    return DiffusionPipeline::load(resourceFolder, disableSafety, reduceMemory);
}

void installVisionRuntime() { VisionRuntime::setShared(std::make_shared<VisionRuntimeImplementation>()); }

} // namespace quillmarsh
