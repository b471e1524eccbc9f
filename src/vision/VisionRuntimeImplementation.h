#pragma once

#include "core/EvaluatorContext.h"

namespace quillmarsh {

// The vision library behind the evaluator context's default model and
// text-recognition callbacks.
class VisionRuntimeImplementation : public VisionRuntime {
public:
    ValueList evalCoreMLForImageInput(const QString& url, ModelType modelType, const ValueList& inputs,
                                      const CancellationToken* cancellation = nullptr) override;
    ValueList evalVNRecognizeTextForImageInput(const ValueList& inputs, const QStringList& languages,
                                               const CancellationToken* cancellation) override;
    ValueList generateStableDiffusionImages(ProcessingInfo& processingInfo, const QString& url, qint64 seed,
                                            double guidanceScale, qint64 stepCount, bool disableSafety,
                                            qint64 imageCount, double strength, const ValueList& inputs,
                                            const CancellationToken* cancellation) override;
    std::shared_ptr<StableDiffusionPipeline> loadStableDiffusionPipeline(const QString& resourceFolder,
                                                                         bool disableSafety, bool reduceMemory,
                                                                         const CancellationToken* stop) override;
    std::optional<QString> modelLoadFailure(const QString& modelFile, const CancellationToken* stop = nullptr) override;
    void releaseLoadedModels() override;
};

// Plugs the vision library into the core (VisionRuntime::setShared).
void installVisionRuntime();

} // namespace quillmarsh

// The entry of the vision runtime module (VisionRuntimeLoader): a new runtime, owned by the caller.
extern "C" quillmarsh::VisionRuntime* quillmarshCreateVisionRuntime();
