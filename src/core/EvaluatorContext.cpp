/*
 * Keeps two process-wide registries, the shared VisionRuntime and the default
 * ScriptRuntimeFactory, behind one mutex, and implements the locked VariablePool and cancellation
 * accessors. create fills in a context and wires its default JavaScript, model and
 * text-recognition callbacks. The vision callbacks look up the shared runtime and the context's
 * current cancellation token at each call, so both may be installed after the context is made.
 */
#include "core/EvaluatorContext.h"

namespace quillmarsh {

namespace {
std::mutex registryMutex;
std::shared_ptr<VisionRuntime> sharedVisionRuntime;
ScriptRuntimeFactory scriptRuntimeFactory;
} // namespace

// Throws rather than returning null, so callers always receive a usable runtime.
std::shared_ptr<VisionRuntime> VisionRuntime::required() {
    auto runtime = shared();
    if (!runtime)
        throw EvaluationError::notImplemented(QStringLiteral("the vision runtime is not available"));
    return runtime;
}

// Copies the pointer under the lock, keeping the runtime alive for the caller even if setShared
// replaces it meanwhile.
std::shared_ptr<VisionRuntime> VisionRuntime::shared() {
    std::lock_guard lock(registryMutex);
    return sharedVisionRuntime;
}

void VisionRuntime::setShared(std::shared_ptr<VisionRuntime> runtime) {
    std::lock_guard lock(registryMutex);
    sharedVisionRuntime = std::move(runtime);
}

ScriptRuntimeFactory EvaluatorContext::defaultScriptRuntimeFactory() {
    std::lock_guard lock(registryMutex);
    return scriptRuntimeFactory;
}

void EvaluatorContext::setDefaultScriptRuntimeFactory(ScriptRuntimeFactory factory) {
    std::lock_guard lock(registryMutex);
    scriptRuntimeFactory = std::move(factory);
}

void VariablePool::set(const QString& name, const TypeAnnotion& annotation, const Value& value) {
    std::lock_guard lock(m_mutex);
    // insert replaces any existing binding of the same name.
    m_variables.insert(name, Variable{annotation, value});
}

std::optional<Variable> VariablePool::get(const QString& name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_variables.constFind(name);
    if (it == m_variables.constEnd())
        return std::nullopt;
    return *it;
}

void VariablePool::remove(const QString& name) {
    std::lock_guard lock(m_mutex);
    m_variables.remove(name);
}

void VariablePool::clear() {
    std::lock_guard lock(m_mutex);
    m_variables.clear();
}

bool VariablePool::isEmpty() const {
    std::lock_guard lock(m_mutex);
    return m_variables.isEmpty();
}

// Returns a copy of the whole map, so callers iterate without holding the lock.
QMap<QString, Variable> VariablePool::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_variables;
}

std::shared_ptr<CancellationToken> EvaluatorContext::cancellation() const {
    std::lock_guard lock(m_mutex);
    return m_cancellation;
}

void EvaluatorContext::setCancellation(std::shared_ptr<CancellationToken> token) {
    std::lock_guard lock(m_mutex);
    m_cancellation = std::move(token);
}

std::shared_ptr<EvaluatorContext> EvaluatorContext::create(const QString& nameSpace,
                                                           std::shared_ptr<ProcessingInfo> processingInfo,
                                                           ScriptRuntimeFactory scriptFactory) {
    // Plain new because the constructor is private and std::make_shared cannot reach it.
    std::shared_ptr<EvaluatorContext> context(new EvaluatorContext());
    context->nameSpace = nameSpace;
    // A null processingInfo is replaced so the CoreML block can dereference it unchecked.
    context->processingInfo = processingInfo ? std::move(processingInfo) : std::make_shared<ProcessingInfo>();
    // The factory receives the context after nameSpace and processingInfo are set; with no
    // factory, or a null runtime returned, evalJavascript stays empty and JavaScript blocks throw
    // a not-found error.
    if (scriptFactory)
        context->javascriptEvaluator = scriptFactory(context);

    if (auto script = context->javascriptEvaluator) {
        // The default callback holds the script runtime strongly.
        context->evalJavascript = [script](const QString& program, const ValueList& input) {
            return script->evalJavascript(program, input);
        };
    }
    // The vision callbacks are stored in the context, so they capture it weakly; a strong capture
    // would keep the context alive through its own members. If it is gone by call time, they run
    // with no cancellation token.
    std::weak_ptr<EvaluatorContext> weak = context;
    context->evalCoreMLFunctionCall = [weak](ProcessingInfo& info, const QString& url, ModelType modelType,
                                             SaliencyType, bool, qint64 seed, double guidanceScale, qint64 steps,
                                             bool disableSafety, qint64 images, double strength,
                                             const ValueList& inputs) -> ValueList {
        auto runtime = VisionRuntime::required();
        auto self = weak.lock();
        auto token = self ? self->cancellation() : nullptr;
        // Stable diffusion goes to image generation; every other model type runs on the image
        // inputs.
        if (modelType == ModelType::stableDiffusion)
            return runtime->generateStableDiffusionImages(info, url, seed, guidanceScale, steps, disableSafety,
                                                          images, strength, inputs, token.get());
        return runtime->evalCoreMLForImageInput(url, modelType, inputs, token.get());
    };
    context->evalVNRecognizeTextFunctionCall = [weak](const ValueList& inputs, const QStringList& languages) {
        auto runtime = VisionRuntime::required();
        auto self = weak.lock();
        auto token = self ? self->cancellation() : nullptr;
        return runtime->evalVNRecognizeTextForImageInput(inputs, languages, token.get());
    };
    return context;
}

} // namespace quillmarsh
