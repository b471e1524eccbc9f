#pragma once

#include "core/Continuation.h"
#include "core/Enumerations.h"
#include "core/ProcessingInfo.h"
#include "core/TypeAnnotion.h"
#include "core/Value.h"

#include <QImage>
#include <QMap>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmarsh {

class EvaluatorContext;
struct FormRecord;
struct TableRecord;

// The script runtime behind the context's default JavaScript callback; the
// script library implements it (JavascriptEvaluator).
class ScriptRuntime {
public:
    virtual ~ScriptRuntime() = default;
    // Runs the program text and blocks until the script completes (or fails).
    virtual ValueList evalJavascript(const QString& program, const ValueList& input) = 0;
    // Gives scripts a fresh context with the globals installed again.
    virtual void resetJavascriptContext() = 0;
    // Fails a script run that is still pending.
    virtual void cancelPending(const EvaluationError& error) = 0;
};

using ScriptRuntimeFactory = std::function<std::shared_ptr<ScriptRuntime>(const std::shared_ptr<EvaluatorContext>&)>;

// The model and text-recognition runtime behind the context's default
// callbacks; the vision library implements it. The application installs a
// VisionRuntimeLoader with setShared(), tests the implementation itself.
class VisionRuntime {
public:
    virtual ~VisionRuntime() = default;
    // The run's `cancellation` stops the model's copy and the reader's check of it.
    virtual ValueList evalCoreMLForImageInput(const QString& url, ModelType modelType, const ValueList& inputs,
                                              const CancellationToken* cancellation) = 0;
    // A `cancellation` ends the recognition of every picture (userCancel).
    virtual ValueList evalVNRecognizeTextForImageInput(const ValueList& inputs, const QStringList& languages,
                                                       const CancellationToken* cancellation) = 0;
    virtual ValueList generateStableDiffusionImages(ProcessingInfo& processingInfo, const QString& url, qint64 seed,
                                                    double guidanceScale, qint64 stepCount, bool disableSafety,
                                                    qint64 imageCount, double strength, const ValueList& inputs,
                                                    const CancellationToken* cancellation) = 0;
    // Creates an image generation pipeline from its resource folder; throws
    // when the resources cannot be loaded, userCancel once `stop` is
    // cancelled while a graph is read or checked.
    virtual std::shared_ptr<StableDiffusionPipeline> loadStableDiffusionPipeline(const QString& resourceFolder,
                                                                                 bool disableSafety,
                                                                                 bool reduceMemory,
                                                                                 const CancellationToken* stop) = 0;
    // Why the file does not load as a model graph; nothing when it loads.
    // Throws EvaluationError highMemoryUsage, before the graph is read, when
    // the file or its constants pass what a run may use, and userCancel once
    // `stop` is cancelled (its reader ended within a second).
    virtual std::optional<QString> modelLoadFailure(const QString& modelFile, const CancellationToken* stop) = 0;
    // Forgets the models kept loaded between runs, for when memory is needed.
    virtual void releaseLoadedModels() = 0;

    static std::shared_ptr<VisionRuntime> shared();
    static void setShared(std::shared_ptr<VisionRuntime> runtime);
    // The shared runtime; throws EvaluationError notImplemented without one.
    static std::shared_ptr<VisionRuntime> required();
};

// One bound variable: the declared output's slot and its value.
struct Variable {
    TypeAnnotion annotation;
    Value value;
};

// The variables of the current run. Written by the run worker, read by the
// script thread and emptied by a stop, so every access is guarded.
class VariablePool {
public:
    void set(const QString& name, const TypeAnnotion& annotation, const Value& value);
    std::optional<Variable> get(const QString& name) const;
    void remove(const QString& name);
    void clear();
    bool isEmpty() const;
    QMap<QString, Variable> snapshot() const;

private:
    mutable std::mutex m_mutex;
    QMap<QString, Variable> m_variables;
};

// The run-time context of one open document. Callbacks are blocking calls on
// the run worker that may throw; an empty std::function is an absent callback.
class EvaluatorContext : public std::enable_shared_from_this<EvaluatorContext> {
public:
    static std::shared_ptr<EvaluatorContext> create(const QString& nameSpace,
                                                    std::shared_ptr<ProcessingInfo> processingInfo,
                                                    ScriptRuntimeFactory scriptFactory = defaultScriptRuntimeFactory());

    // The factory the script library installs at start-up; absent until then.
    static ScriptRuntimeFactory defaultScriptRuntimeFactory();
    static void setDefaultScriptRuntimeFactory(ScriptRuntimeFactory factory);

    QString nameSpace;
    VariablePool variablePool;
    std::shared_ptr<ProcessingInfo> processingInfo;
    std::shared_ptr<ScriptRuntime> javascriptEvaluator;
    // The cancellation of the run in progress, if any; set by the run control.
    std::shared_ptr<CancellationToken> cancellation() const;
    void setCancellation(std::shared_ptr<CancellationToken> token);

    std::function<QList<QImage>()> takePhoto;
    std::function<QList<QImage>()> choosePhotos;
    std::function<QUrl()> getDownloadOutputURL;
    std::function<FormRecord(const FormRecord&)> showForm;
    std::function<void(const TableRecord&)> showTable;
    std::function<void(double)> showVNObservationConfirmer;
    std::function<ValueList(const QString& program, const ValueList& input)> evalJavascript;
    std::function<ValueList(ProcessingInfo&, const QString& url, ModelType, SaliencyType, bool showConfirmer,
                            qint64 seed, double guidanceScale, qint64 numInferenceSteps, bool disableSafety,
                            qint64 numberOfImages, double strength, const ValueList& inputs)>
        evalCoreMLFunctionCall;
    std::function<ValueList(const ValueList& inputs, const QStringList& languages)> evalVNRecognizeTextFunctionCall;
    std::function<void(const QString& prompt)> evalTalkToAssistantFunctionCallExpression;
    std::function<QImage(const std::optional<QImage>& background)> evalPencialKitFunctionCallExpression;

private:
    EvaluatorContext() = default;
    mutable std::mutex m_mutex;
    std::shared_ptr<CancellationToken> m_cancellation;
};

} // namespace quillmarsh
