#pragma once

#include "core/EvaluatorContext.h"

#include <memory>
#include <mutex>

class QThread;

namespace quillmarsh {

class PendingScriptRun;
class ScriptHost;
struct ScriptEnvironment;

// Runs the scripts of one document. Owns a script thread with an event loop,
// on which its script context (QJSEngine), the native objects and fetch's
// network manager live; every answer to a script is posted back there. The
// thread and its context start with the first script, not with the document.
class JavascriptEvaluator : public ScriptRuntime {
public:
    explicit JavascriptEvaluator(const std::shared_ptr<EvaluatorContext>& context);
    ~JavascriptEvaluator() override;
    JavascriptEvaluator(const JavascriptEvaluator&) = delete;
    JavascriptEvaluator& operator=(const JavascriptEvaluator&) = delete;

    const QString& nameSpace() const;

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
    // The script thread's host, started on first use.
    ScriptHost* host();
    // The host if the thread has started, else null.
    ScriptHost* startedHost() const;
    // Ends the fetch transfers of the current script context (a stop).
    void stopTransfers();

    std::shared_ptr<ScriptEnvironment> m_environment;
    mutable std::mutex m_startMutex;
    QThread* m_thread = nullptr;
    ScriptHost* m_host = nullptr;
};

// The factory that makes a JavascriptEvaluator for a new evaluator context.
ScriptRuntimeFactory javascriptRuntimeFactory();
// Makes it the default of every new evaluator context.
void installJavascriptRuntime();

} // namespace quillmarsh
