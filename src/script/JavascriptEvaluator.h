#pragma once

#include "core/EvaluatorContext.h"

#include <memory>
#include <mutex>

class QThread;

namespace quillmarsh {

class PendingScriptRun;
class ScriptHost;
struct ThreadEnding;
struct ScriptEnvironment;

// Runs the scripts of one document. Owns a script thread with an event loop,
// on which its script context (QJSEngine), the native objects and fetch's
// network manager live; every answer to a script is posted back there. The
// thread and its context start with the first script, not with the document.
// A stop that finds the thread busy (in a call the engine cannot interrupt,
// a long sort) leaves it to end on its own and the next run gets a new one;
// a fault of the engine parks its thread for good and fails the run.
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

    // Threads of this evaluator that a stop or a close left to finish a call
    // they could not leave, and those parked after a fault of the engine.
    int leftRunning() const;
    int faulted() const;
    // At most this many left threads still run per document; a further run
    // waits until one has ended (or is stopped meanwhile).
    static constexpr int leftBound = 3;
    // After this many faults in the process no document runs scripts: each
    // faulted engine keeps its memory for as long as the process lives.
    static constexpr int faultBound = 4;

    struct ScriptThread;
    struct LeftThreads;

private:
    // The current script thread, started on first use; a faulted one is
    // replaced.
    std::shared_ptr<ScriptThread> current();
    // The current thread if it has started (and not faulted), else null.
    std::shared_ptr<ScriptThread> started() const;
    // Leaves the current thread to end on its own once it is free: it is
    // told to quit and nothing waits for it, unless `ownerWaits`, when the
    // caller deletes the thread's object once it has ended. Under m_startMutex.
    std::shared_ptr<ThreadEnding> leaveCurrent(bool ownerWaits);
    // Waits while leftBound left threads still run; throws userCancel when
    // the run is stopped meanwhile, unknownError after faultBound faults
    // in the process.
    void waitForRoom(const CancellationToken* cancellation);
    // Ends the fetch transfers of the current script context (a stop).
    void stopTransfers();

    std::shared_ptr<ScriptEnvironment> m_environment;
    mutable std::mutex m_startMutex;
    std::shared_ptr<ScriptThread> m_current; // guarded by m_startMutex
    std::shared_ptr<LeftThreads> m_left;
};

// The factory that makes a JavascriptEvaluator for a new evaluator context.
ScriptRuntimeFactory javascriptRuntimeFactory();
// Makes it the default of every new evaluator context.
void installJavascriptRuntime();

} // namespace quillmarsh
