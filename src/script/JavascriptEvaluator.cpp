#include "script/JavascriptEvaluator.h"

#include "core/CallsInFlight.h"
#include "core/Post.h"
#include "script/PendingScriptRun.h"
#include "script/ScriptFaults.h"
#include "script/ScriptHost.h"
#include "script/SharedCore.h"

#include <QAbstractEventDispatcher>
#include <private/qeventdispatcher_unix_p.h>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <condition_variable>

namespace quillmarsh {

namespace {

// How long a stop waits for an interrupted script to leave the engine.
constexpr std::chrono::milliseconds stopGrace(100);

const QString engineFailed = QStringLiteral("the script engine failed on this script (a stack or memory fault) and was stopped");

QString tooManyFaults(int faults) {
    return QStringLiteral("the script engine failed %1 times; scripts are off until the application is restarted")
        .arg(faults);
}

// Whether a script thread waits for work; set by the thread as it blocks and wakes.
struct Idleness {
    void set(bool idle) {
        {
            std::lock_guard lock(mutex);
            isIdle = idle;
        }
        if (idle)
            becameIdle.notify_all();
    }
    bool load() const {
        std::lock_guard lock(mutex);
        return isIdle;
    }
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return becameIdle.wait_for(lock, limit, [this] { return isIdle; });
    }

private:
    mutable std::mutex mutex;
    std::condition_variable becameIdle;
    bool isIdle = false;
};

} // namespace

struct JavascriptEvaluator::ScriptThread {
    QThread* thread = nullptr;
    ScriptHost* host = nullptr;
    // Its own: a left thread may still be held on a core when the next one starts.
    std::shared_ptr<SharedCore> core;
    std::shared_ptr<ScriptFaults::Watch> watch;
    // False while the thread runs anything: a script, an answer, a promise job.
    std::shared_ptr<Idleness> idle;
    // Left to end on its own; guarded by LeftThreads::mutex.
    std::shared_ptr<bool> wasLeft = std::make_shared<bool>(false);

    bool hasFaulted() const { return watch->faulted.load(); }
};

// Who deletes a left thread's object: the closing evaluator when it waited
// for the thread to end, else the thread as it ends.
struct ThreadEnding {
    std::mutex mutex;
    bool ownerWaits = false;
    bool ended = false;
};

struct JavascriptEvaluator::LeftThreads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    int faulted = 0;
};

JavascriptEvaluator::JavascriptEvaluator(const std::shared_ptr<EvaluatorContext>& context)
    : m_environment(std::make_shared<ScriptEnvironment>()), m_left(std::make_shared<LeftThreads>()) {
    m_environment->nameSpace = context ? context->nameSpace : QString();
    m_environment->context = context;
    m_environment->pendingRun = std::make_shared<PendingScriptRun>();
}

std::shared_ptr<JavascriptEvaluator::ScriptThread> JavascriptEvaluator::current() {
    std::lock_guard lock(m_startMutex);
    // Parked for good: nothing of it is touched again. Its report fails only
    // the run it served, so nothing waits for it.
    if (m_current && m_current->hasFaulted())
        m_current.reset();
    if (!m_current) {
        // A document that never runs a script never pays for a thread and a
        // script engine; opening one stays quick.
        ScriptFaults::prepare();
        auto made = std::make_shared<ScriptThread>();
        auto environment = std::make_shared<ScriptEnvironment>(*m_environment);
        environment->core = made->core = std::make_shared<SharedCore>();
        made->idle = std::make_shared<Idleness>();
        made->watch = std::make_shared<ScriptFaults::Watch>();
        made->thread = new QThread;
        made->thread->setObjectName(QStringLiteral("JavascriptVM"));
        // It says when it wakes before it delivers anything, which tells a busy
        // thread from an idle one (GLib's says so only between its iterations).
        made->thread->setEventDispatcher(new QEventDispatcherUNIX);
        // Usually made on a run's worker thread: its deferred deletion must
        // not depend on that thread's event loop.
        if (QCoreApplication* app = QCoreApplication::instance())
            made->thread->moveToThread(app->thread());
        made->host = new ScriptHost(environment);
        made->host->moveToThread(made->thread);
        // A fault fails the run it served, if that still waits; nothing answers its scripts any more.
        made->watch->onFault = [pendingRun = m_environment->pendingRun, gate = made->host->gate(), counts = m_left,
                                wasLeft = made->wasLeft](const ScriptFaults::Watch& watch) {
            gate->close();
            bool itWasLeft;
            {
                std::lock_guard lock(counts->mutex);
                ++counts->faulted;
                itWasLeft = *wasLeft;
                // It never ends: it no longer counts as one that will.
                if (itWasLeft)
                    --counts->running;
            }
            counts->ended.notify_all();
            if (itWasLeft)
                return; // counted at quit already, and no run waits for it
            CallsInFlight::leftThreadStarted();
            // A stop may have dropped this engine and parked a later run meanwhile.
            if (std::optional<PendingScriptRun::Run> run = pendingRun->take(watch.run.load()))
                run->fail(EvaluationError::unknownError(engineFailed));
        };
        QObject::connect(made->thread, &QThread::started,
                         [core = made->core, watch = made->watch, idle = made->idle] {
                             core->setPartnerToCurrentThread();
                             ScriptFaults::watchCurrentThread(watch);
                             QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
                             QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                              [idle] { idle->set(true); });
                             QObject::connect(dispatcher, &QAbstractEventDispatcher::awake,
                                              [idle] { idle->set(false); });
                         });
        // The first script's evaluation sets up its context.
        made->thread->start();
        m_current = std::move(made);
    }
    return m_current;
}

std::shared_ptr<JavascriptEvaluator::ScriptThread> JavascriptEvaluator::started() const {
    std::lock_guard lock(m_startMutex);
    if (m_current && m_current->hasFaulted())
        return nullptr;
    return m_current;
}

std::shared_ptr<ThreadEnding> JavascriptEvaluator::leaveCurrent(bool ownerWaits) {
    const std::shared_ptr<ScriptThread> left = std::exchange(m_current, nullptr);
    if (!left || left->hasFaulted())
        return nullptr;
    auto ending = std::make_shared<ThreadEnding>();
    ending->ownerWaits = ownerWaits;
    left->host->gate()->close();
    left->host->interrupt();
    // Whatever it still does may use any core.
    left->core->releasePartner();
    {
        std::lock_guard lock(m_left->mutex);
        // Faulted meanwhile: parked for good, counted by its fault.
        if (left->hasFaulted())
            return nullptr;
        *left->wasLeft = true;
        ++m_left->running;
    }
    CallsInFlight::leftThreadStarted();
    QThread* thread = left->thread;
    // Direct: runs on the ending thread, whose object goes on the application's.
    QObject::connect(thread, &QThread::finished, [thread, counts = m_left, ending] {
        {
            std::lock_guard lock(counts->mutex);
            --counts->running;
        }
        counts->ended.notify_all();
        CallsInFlight::leftThreadEnded();
        std::lock_guard lock(ending->mutex);
        ending->ended = true;
        // Past the application's end nothing would delete it: the process is ending.
        if (!ending->ownerWaits && QCoreApplication::instance())
            thread->deleteLater();
    });
    post(left->host, [host = left->host] {
        delete host;
        QThread::currentThread()->quit();
    });
    return ending;
}

JavascriptEvaluator::~JavascriptEvaluator() {
    m_environment->pendingRun->cancel(EvaluationError::userCancel(QStringLiteral("user canceled")));
    std::lock_guard lock(m_startMutex);
    if (!m_current || m_current->hasFaulted())
        return;
    QThread* thread = m_current->thread;
    // Closing a document never waits for a busy engine; an idle one is gone
    // in a moment, and waiting for it keeps tests and quitting tidy.
    const bool wait = m_current->idle->load() && QThread::currentThread() != thread;
    const std::shared_ptr<ThreadEnding> ending = leaveCurrent(wait);
    if (!ending || !wait)
        return;
    const bool ended = thread->wait(QDeadlineTimer(2000));
    std::lock_guard endingLock(ending->mutex);
    ending->ownerWaits = false;
    if (ended && ending->ended)
        delete thread;
    else if (ending->ended)
        thread->deleteLater();
}

const QString& JavascriptEvaluator::nameSpace() const {
    return m_environment->nameSpace;
}

int JavascriptEvaluator::leftRunning() const {
    std::lock_guard lock(m_left->mutex);
    return m_left->running;
}

int JavascriptEvaluator::faulted() const {
    std::lock_guard lock(m_left->mutex);
    return m_left->faulted;
}

void JavascriptEvaluator::waitForRoom(const CancellationToken* cancellation) {
    std::unique_lock lock(m_left->mutex);
    // A faulted engine keeps what it held for as long as the process lives,
    // whichever document it was: closing one frees none of it.
    if (const int faults = ScriptFaults::faults(); faults >= faultBound)
        throw EvaluationError::unknownError(tooManyFaults(faults));
    while (m_left->running >= leftBound) {
        if (cancellation)
            cancellation->check();
        m_left->ended.wait_for(lock, std::chrono::milliseconds(20));
    }
}

ValueList JavascriptEvaluator::evalJavascript(const QString& program, const ValueList&) {
    std::shared_ptr<CancellationToken> cancellation;
    if (auto context = m_environment->context.lock())
        cancellation = context->cancellation();
    // Engines that a stop left running are bounded.
    waitForRoom(cancellation.get());
    // Before the run is parked: a fault's report fails only the runs before it.
    const std::shared_ptr<ScriptThread> thread = current();
    const Continuation<ValueList> run;
    // Parked before the script runs: a script may call done at its top level.
    const quint64 turn = m_environment->pendingRun->park(run);
    ScriptHost* target = thread->host;
    SharedCore& core = *thread->core;
    std::optional<EvaluationError> failure;
    try {
        {
            // Not while a stop leaves the thread: a stop that came since it was
            // started has left it, and stopped this run with it.
            std::lock_guard lock(m_startMutex);
            if (m_current != thread)
                throw EvaluationError::userCancel(QStringLiteral("user canceled"));
            thread->watch->run = turn;
            // Faulted since it was taken: its report may have read the turn before this one.
            if (thread->hasFaulted())
                throw EvaluationError::unknownError(engineFailed);
            core.holdBeforeHandOff();
            post(target, [target, program, run, turn] { target->evaluate(program, run, turn); });
        }
        // Past a moment the script is real work: it may use any core.
        return run.wait(cancellation.get(), std::chrono::milliseconds(1), [&core] { core.releasePartner(); });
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
    std::lock_guard lock(m_startMutex);
    // Not started yet: the first script gets a fresh context anyway.
    if (!m_current)
        return;
    if (m_current->hasFaulted()) {
        m_current.reset();
        return;
    }
    ScriptHost* host = m_current->host;
    host->interrupt();
    // An interrupted script is out in a moment and keeps its engine; one busy
    // in a call the interrupt cannot reach is left, and the next run does not
    // wait for it. Bounded, so the lock is held meanwhile.
    if (!m_current->idle->waitFor(stopGrace)) {
        leaveCurrent(false);
        return;
    }
    post(host, [host] { host->setUpJavascriptContext(); });
}

void JavascriptEvaluator::cancelPending(const EvaluationError& error) {
    m_environment->pendingRun->cancel(error);
    stopTransfers();
}

void JavascriptEvaluator::stopTransfers() {
    if (const std::shared_ptr<ScriptThread> thread = started())
        post(thread->host, [host = thread->host] { host->stopTransfers(); });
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
