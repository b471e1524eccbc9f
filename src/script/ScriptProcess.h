#pragma once

#include "core/Continuation.h"
#include "core/Value.h"

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <memory>

namespace quillmarsh {

class EvaluatorContext;
class PendingScriptRun;

// What the script process of a document reaches in the application.
struct ScriptEnvironment {
    QString nameSpace;
    std::weak_ptr<EvaluatorContext> context;
    std::shared_ptr<PendingScriptRun> pendingRun;
};

// The application's side of one script process (quillmarsh-script-runner):
// the engine of a document runs there, so that a fault of the engine ends
// that process and fails its run, never the application. A thread of its own
// reads what the process says (done, errors, log lines, requests for forms,
// tables, context values, URLs) and answers it, but for the first moment of a
// run, when the run's waiting thread reads it itself. Nothing here waits for
// the process on the caller's thread but wait() and awaitReset(), which a run
// calls on its own thread.
class ScriptProcess {
public:
    // The message of a run whose engine failed.
    static const QString& engineFailed();
    // The message of a run whose script went past the memory bound.
    static QString usedTooMuchMemory(quint64 bound);

    // Processes started from now on run their scripts in at most this many
    // bytes of data (heap and private mappings); 0 for no bound, as under
    // the sanitizers, whose shadow memory no bound holds.
    static constexpr quint64 defaultMemoryBound = quint64(2) << 30;
    static quint64 memoryBound();
    // For tests, which show the bound on a smaller one; ignored under the sanitizers.
    static void setMemoryBound(quint64 bytes);

    // Starts the process; throws EvaluationError unknownError when it cannot.
    explicit ScriptProcess(std::shared_ptr<const ScriptEnvironment> environment);
    // Kills the process, without waiting for it: its reading thread reaps it.
    ~ScriptProcess();
    ScriptProcess(const ScriptProcess&) = delete;
    ScriptProcess& operator=(const ScriptProcess&) = delete;

    // Hands the process the run of `turn`; false once it has ended (its
    // thread fails a run it served when it ends).
    bool run(quint64 turn, const QString& program);
    // Waits for the run handed over by run(); its cancellation fails it with userCancel.
    ValueList wait(const Continuation<ValueList>& run, CancellationToken* cancellation);
    // The run has taken longer than a moment: the process runs on any core.
    void letGoOfCore();
    // Stops what runs and drops its context, without waiting: the process
    // has `grace` to report the reset, or it is killed.
    void reset(std::chrono::milliseconds grace);
    // Waits for the outstanding reset, no longer than its grace, and kills
    // a process that has not reported it by then; true when the process
    // serves on, false once it has ended. The wait ends early once `run` is
    // answered or `cancellation` cancelled: that run was stopped.
    bool awaitReset(const Continuation<ValueList>& run, CancellationToken* cancellation);
    // A run in awaitReset() looks again whether it was stopped.
    void wakeAwaiting();
    // True while the last reset is outstanding: not reported, and the process lives.
    bool isResetting() const;
    // Ends the fetch transfers of the current context.
    void stopTransfers();
    // True once the process has ended or was killed.
    bool hasEnded() const;
    qint64 pid() const;

    // The runner beside the running executable, else the build tree's in
    // the programs linked with it (BuildTreeRunner.cpp); throws
    // EvaluationError unknownError when there is none.
    static QString executable();
    // How many script processes this process has started.
    static quint64 startedCount();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace quillmarsh
