/*
 * Stands in for the vision runtime with every override doing nothing: each evaluation and image
 * generation answers an empty list, loading a pipeline answers null, no model reports a load
 * failure and releasing models does nothing, so a test subclasses it and overrides only the calls
 * it watches.
 */
#pragma once

#include "core/EvaluatorContext.h"

namespace quillmarsh::test {

// A vision runtime that loads and runs nothing; tests override the calls they watch.
class IdleVisionRuntime : public VisionRuntime {
public:
    ValueList evalCoreMLForImageInput(const QString&, ModelType, const ValueList&, const CancellationToken*) override {
        return {};
    }
    ValueList evalVNRecognizeTextForImageInput(const ValueList&, const QStringList&, const CancellationToken*) override {
        return {};
    }
    ValueList generateStableDiffusionImages(ProcessingInfo&, const QString&, qint64, double, qint64, bool, qint64,
                                            double, const ValueList&, const CancellationToken*) override {
        return {};
    }
    std::shared_ptr<StableDiffusionPipeline> loadStableDiffusionPipeline(const QString&, bool, bool,
                                                                         const CancellationToken*) override {
        return nullptr;
    }
    // std::nullopt here means no model reports a failure to load, whatever the path.
    std::optional<QString> modelLoadFailure(const QString&, const CancellationToken*) override { return std::nullopt; }
    void releaseLoadedModels() override {}
};

} // namespace quillmarsh::test
