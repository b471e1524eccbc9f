#pragma once

#include "core/EvaluatorContext.h"

#include <memory>

class QThread;

namespace quillmarsh {

class PendingScriptRun;
class ScriptHost;
struct ScriptEnvironment;

// Runs the scripts of one document. Owns a script thread with an event loop,
// on which its script context (QJSEngine), the native objects and fetch's
// network manager live; every answer to a script is posted back there.
class JavascriptEvaluator : public ScriptRuntime {
public:
    explicit JavascriptEvaluator(const std::shared_ptr<EvaluatorContext>& context);
    ~JavascriptEvaluator() override;
    JavascriptEvaluator(const JavascriptEvaluator&) = delete;
    JavascriptEvaluator& operator=(const JavascriptEvaluator&) = delete;

    const QString& nameSpace() const;

    // Installs a fresh context with the four globals (none once the evaluator
    // context is gone). Asynchronous: later calls see the new context.
    void setUpJavascriptContext();

    // Blocks the calling thread (never the script thread) until the script
    // calls done, throws or fails; the run's cancellation fails it with userCancel.
    ValueList evalJavascript(const QString& program, const ValueList& input) override;
    // Fails a pending run with userCancel "user canceled", stops a running
    // script and gives later scripts a fresh context.
    void resetJavascriptContext() override;
    void cancelPending(const EvaluationError& error) override;

    // True while a script run waits for done.
    bool isWaiting() const;

private:
    std::shared_ptr<ScriptEnvironment> m_environment;
    QThread* m_thread;
    ScriptHost* m_host;
};

// The factory that makes a JavascriptEvaluator for a new evaluator context.
ScriptRuntimeFactory javascriptRuntimeFactory();
// Makes it the default of every new evaluator context.
void installJavascriptRuntime();

} // namespace quillmarsh
