#pragma once

#include "core/EvaluatorContext.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace quillmarsh {

class ScriptProcess;
struct ScriptEnvironment;

// Runs the scripts of one document in a script process of its own
// (ScriptProcess), started with the first script, not with the document, and
// kept warm between runs. A fault of the engine ends that process and fails
// the run it served; the next run starts a fresh one. A stop returns at once;
// a process that does not heed it within a moment (a call the engine cannot
// interrupt, a long sort) is killed, and the next run waits for the stop on
// its own thread no longer than that moment. Closing a document kills its
// process without waiting.
class JavascriptEvaluator : public ScriptRuntime {
public:
    explicit JavascriptEvaluator(const std::shared_ptr<EvaluatorContext>& context);
    ~JavascriptEvaluator() override;
    JavascriptEvaluator(const JavascriptEvaluator&) = delete;
    JavascriptEvaluator& operator=(const JavascriptEvaluator&) = delete;

    const QString& nameSpace() const;

    // Blocks the calling thread until the script calls done, throws or fails;
    // the run's cancellation fails it with userCancel.
    ValueList evalJavascript(const QString& program, const ValueList& input) override;
    // Fails a pending run with userCancel "user canceled", stops a running
    // script and gives later scripts a fresh context; never waits for the process.
    void resetJavascriptContext() override;
    void cancelPending(const EvaluationError& error) override;

    // True while a script run waits for done.
    bool isWaiting() const;
    // True while the process has neither reported the last stop nor ended.
    bool isStopping() const;
    // The process id of the current script process; 0 when there is none.
    qint64 processId() const;
    // How long a stopped engine has to give way before its process is killed (100 ms).
    // Tests that judge whether a stop reached the script set it long, so a busy
    // machine does not decide for them.
    static void setStopGrace(std::chrono::milliseconds grace);

private:
    // The current process, started when there is none or it has ended.
    std::shared_ptr<ScriptProcess> current();
    // Ends the current process's transfers; that process, null when there is none.
    std::shared_ptr<ScriptProcess> stopTransfers();

    std::shared_ptr<ScriptEnvironment> m_environment;
    mutable std::mutex m_mutex;
    std::shared_ptr<ScriptProcess> m_process; // guarded by m_mutex
};

// The factory that makes a JavascriptEvaluator for a new evaluator context.
ScriptRuntimeFactory javascriptRuntimeFactory();
// Makes it the default of every new evaluator context.
void installJavascriptRuntime();

} // namespace quillmarsh
