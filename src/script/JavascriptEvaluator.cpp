#include "script/JavascriptEvaluator.h"

#include "script/PendingScriptRun.h"
#include "script/ScriptProcess.h"

#include <atomic>

namespace quillmarsh {

namespace {

// How long a stopped engine has to give way before its process is killed.
std::atomic<std::chrono::milliseconds::rep> stopGraceMs{100};

} // namespace

JavascriptEvaluator::JavascriptEvaluator(const std::shared_ptr<EvaluatorContext>& context)
    : m_environment(std::make_shared<ScriptEnvironment>()) {
    m_environment->nameSpace = context ? context->nameSpace : QString();
    m_environment->context = context;
    m_environment->pendingRun = std::make_shared<PendingScriptRun>();
}

JavascriptEvaluator::~JavascriptEvaluator() {
    m_environment->pendingRun->cancel(EvaluationError::userCancel(QStringLiteral("user canceled")));
    // The process is killed, never waited for.
    std::lock_guard lock(m_mutex);
    m_process.reset();
}

std::shared_ptr<ScriptProcess> JavascriptEvaluator::current() {
    {
        std::lock_guard lock(m_mutex);
        // A document that never runs a script never pays for a process.
        if (m_process && !m_process->hasEnded())
            return m_process;
    }
    // Started outside the lock: a stop on the window's thread takes it.
    auto fresh = std::make_shared<ScriptProcess>(m_environment);
    std::lock_guard lock(m_mutex);
    if (!m_process || m_process->hasEnded())
        m_process = std::move(fresh);
    return m_process;
}

void JavascriptEvaluator::setStopGrace(std::chrono::milliseconds grace) {
    stopGraceMs.store(grace.count());
}

const QString& JavascriptEvaluator::nameSpace() const {
    return m_environment->nameSpace;
}

qint64 JavascriptEvaluator::processId() const {
    std::lock_guard lock(m_mutex);
    return m_process && !m_process->hasEnded() ? m_process->pid() : 0;
}

ValueList JavascriptEvaluator::evalJavascript(const QString& program, const ValueList&) {
    std::shared_ptr<CancellationToken> cancellation;
    if (auto context = m_environment->context.lock())
        cancellation = context->cancellation();
    std::shared_ptr<ScriptProcess> process = current();
    const Continuation<ValueList> run;
    // Parked before the script runs: a script may call done at its top level.
    const quint64 turn = m_environment->pendingRun->park(run);
    std::optional<EvaluationError> failure;
    try {
        for (bool again = true;;) {
            // The last stop's reset is waited for here, on the run's own
            // thread and no longer than its grace.
            const bool serves = process->awaitReset(run, cancellation.get());
            if (cancellation && cancellation->isCancelled())
                throw EvaluationError::userCancel(QStringLiteral("user canceled"));
            std::unique_lock lock(m_mutex);
            // A stop came since the park: the run has its answer already and
            // its program must not run after the stop.
            if (m_environment->pendingRun->isStale(turn))
                break;
            // The process did not give way to that stop in time, or was
            // replaced meanwhile: the run goes to the current one.
            if (again && (!serves || m_process != process)) {
                again = false;
                lock.unlock();
                process = current();
                continue;
            }
            if (!process->run(turn, program))
                throw EvaluationError::unknownError(ScriptProcess::engineFailed());
            break;
        }
        // Past a moment the script is real work: it may use any core.
        return process->wait(run, cancellation.get());
    } catch (...) {
        // A copy taken while `run` still holds the original: the thread that
        // failed the run may drop the last reference to it at any time.
        failure = toEvaluationError(std::current_exception());
    }
    // A cancelled run must not stay parked for a later done.
    m_environment->pendingRun->takeIf(run);
    if (cancellation && cancellation->isCancelled())
        stopTransfers();
    throw *failure;
}

void JavascriptEvaluator::resetJavascriptContext() {
    m_environment->pendingRun->cancel(EvaluationError::userCancel(QStringLiteral("user canceled")));
    std::lock_guard lock(m_mutex);
    // Not started yet: the first script gets a fresh context anyway.
    if (!m_process)
        return;
    // Never waited for here: an interrupted script is out in a moment and
    // keeps its process; one busy in a call the interrupt cannot reach is
    // killed once the grace is over, and the next run starts another.
    m_process->reset(std::chrono::milliseconds(stopGraceMs.load()));
}

void JavascriptEvaluator::cancelPending(const EvaluationError& error) {
    m_environment->pendingRun->cancel(error);
    if (const std::shared_ptr<ScriptProcess> process = stopTransfers())
        process->wakeAwaiting();
}

std::shared_ptr<ScriptProcess> JavascriptEvaluator::stopTransfers() {
    std::shared_ptr<ScriptProcess> process;
    {
        std::lock_guard lock(m_mutex);
        process = m_process;
    }
    if (process)
        process->stopTransfers();
    return process;
}

bool JavascriptEvaluator::isStopping() const {
    std::lock_guard lock(m_mutex);
    return m_process && m_process->isResetting();
}

bool JavascriptEvaluator::isWaiting() const {
    return m_environment->pendingRun->isPending();
}

ScriptRuntimeFactory javascriptRuntimeFactory() {
    return [](const std::shared_ptr<EvaluatorContext>& context) -> std::shared_ptr<ScriptRuntime> {
        return std::make_shared<JavascriptEvaluator>(context);
    };
}

void installJavascriptRuntime() {
    EvaluatorContext::setDefaultScriptRuntimeFactory(javascriptRuntimeFactory());
}

} // namespace quillmarsh
