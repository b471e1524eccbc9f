/*
 * Forwards every VisionRuntime call to a runtime created from a separately loaded module. On the
 * first call, loaded() resolves the module's factory under a mutex and keeps the created runtime
 * in a shared pointer. It hands out copies of that pointer, so a forwarded call keeps the runtime
 * alive after the lock is released.
 */
#include "core/VisionRuntimeLoader.h"

#include "core/RuntimeModule.h"

namespace quillmarsh {

std::shared_ptr<VisionRuntime> VisionRuntimeLoader::loaded() {
    // The lock is held while the module loads, so callers that arrive together wait, and once
    // m_runtime is set create() is not called again. If resolving throws, m_runtime stays empty
    // and a later call tries again.
    std::lock_guard lock(m_mutex);
    if (!m_runtime) {
        using Factory = VisionRuntime* (*)();
        // The symbol is taken as a function with no arguments that returns a new runtime, which
        // the shared pointer then owns.
        auto create = reinterpret_cast<Factory>(
            RuntimeModule::resolve(QStringLiteral("vision runtime"), QString::fromLatin1(moduleFileName), factorySymbol));
        m_runtime.reset(create());
    }
    return m_runtime;
}

ValueList VisionRuntimeLoader::evalCoreMLForImageInput(const QString& url, ModelType modelType,
                                                       const ValueList& inputs, const CancellationToken* cancellation) {
    return loaded()->evalCoreMLForImageInput(url, modelType, inputs, cancellation);
}

ValueList VisionRuntimeLoader::evalVNRecognizeTextForImageInput(const ValueList& inputs, const QStringList& languages,
                                                                const CancellationToken* cancellation) {
    return loaded()->evalVNRecognizeTextForImageInput(inputs, languages, cancellation);
}

ValueList VisionRuntimeLoader::generateStableDiffusionImages(ProcessingInfo& processingInfo, const QString& url,
                                                             qint64 seed, double guidanceScale, qint64 stepCount,
                                                             bool disableSafety, qint64 imageCount, double strength,
                                                             const ValueList& inputs,
                                                             const CancellationToken* cancellation) {
    return loaded()->generateStableDiffusionImages(processingInfo, url, seed, guidanceScale, stepCount, disableSafety,
                                                   imageCount, strength, inputs, cancellation);
}

std::shared_ptr<StableDiffusionPipeline> VisionRuntimeLoader::loadStableDiffusionPipeline(
    const QString& resourceFolder, bool disableSafety, bool reduceMemory, const CancellationToken* stop) {
    return loaded()->loadStableDiffusionPipeline(resourceFolder, disableSafety, reduceMemory, stop);
}

std::optional<QString> VisionRuntimeLoader::modelLoadFailure(const QString& modelFile, const CancellationToken* stop) {
    return loaded()->modelLoadFailure(modelFile, stop);
}

void VisionRuntimeLoader::releaseLoadedModels() {
    // The pointer is copied under the lock and used after it. A long release therefore does not
    // hold up other callers, and nothing is loaded just to be released.
    std::shared_ptr<VisionRuntime> runtime;
    {
        std::lock_guard lock(m_mutex);
        runtime = m_runtime;
    }
    if (runtime)
        runtime->releaseLoadedModels();
}

} // namespace quillmarsh
