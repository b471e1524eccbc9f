#pragma once

#include "core/EvaluatorContext.h"

#include <mutex>

namespace quillmarsh {

// The vision runtime as the application installs it: the module holding it
// (OpenCV, Tesseract) is loaded on the first call that needs it, so that
// start-up does not pay for them. Calls are forwarded to the module's runtime.
class VisionRuntimeLoader : public VisionRuntime {
public:
    static constexpr const char* moduleFileName = "libquillmarsh_vision_runtime.so";
    // The module's entry: returns a new runtime, owned by the caller.
    static constexpr const char* factorySymbol = "quillmarshCreateVisionRuntime";

    ValueList evalCoreMLForImageInput(const QString& url, ModelType modelType, const ValueList& inputs,
                                      const CancellationToken* cancellation) override;
    ValueList evalVNRecognizeTextForImageInput(const ValueList& inputs, const QStringList& languages,
                                               const CancellationToken* cancellation) override;
    ValueList generateStableDiffusionImages(ProcessingInfo& processingInfo, const QString& url, qint64 seed,
                                            double guidanceScale, qint64 stepCount, bool disableSafety,
                                            qint64 imageCount, double strength, const ValueList& inputs,
                                            const CancellationToken* cancellation) override;
    std::shared_ptr<StableDiffusionPipeline> loadStableDiffusionPipeline(const QString& resourceFolder,
                                                                         bool disableSafety, bool reduceMemory,
                                                                         const CancellationToken* stop) override;
    std::optional<QString> modelLoadFailure(const QString& modelFile, const CancellationToken* stop) override;
    // Loads nothing: without the module no model is loaded.
    void releaseLoadedModels() override;

private:
    // Throws EvaluationError when the module cannot be loaded.
    std::shared_ptr<VisionRuntime> loaded();

    std::mutex m_mutex;
    std::shared_ptr<VisionRuntime> m_runtime;
};

} // namespace quillmarsh
