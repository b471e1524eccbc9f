#include "script/JavascriptEvaluator.h"

#include "core/Post.h"
#include "script/PendingScriptRun.h"
#include "script/ScriptHost.h"
#include "script/SharedCore.h"

#include <QCoreApplication>
#include <QThread>

namespace quillmarsh {

JavascriptEvaluator::JavascriptEvaluator(const std::shared_ptr<EvaluatorContext>& context)
    : m_environment(std::make_shared<ScriptEnvironment>()) {
    m_environment->nameSpace = context ? context->nameSpace : QString();
    m_environment->context = context;
    m_environment->pendingRun = std::make_shared<PendingScriptRun>();
    m_environment->core = std::make_shared<SharedCore>();
}

ScriptHost* JavascriptEvaluator::host() {
    std::lock_guard lock(m_startMutex);
    if (!m_host) {
        // A document that never runs a script never pays for a thread and a
        // script engine; opening one stays quick.
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("JavascriptVM"));
        // Usually made on a run's worker thread: its deferred deletion must
        // not depend on that thread's event loop.
        if (QCoreApplication* app = QCoreApplication::instance())
            m_thread->moveToThread(app->thread());
        QObject::connect(m_thread, &QThread::started, [core = m_environment->core] { core->setPartnerToCurrentThread(); });
        m_host = new ScriptHost(m_environment);
        m_host->moveToThread(m_thread);
        // The first script's evaluation sets up its context.
        m_thread->start();
    }
    return m_host;
}

ScriptHost* JavascriptEvaluator::startedHost() const {
    std::lock_guard lock(m_startMutex);
    return m_host;
}

JavascriptEvaluator::~JavascriptEvaluator() {
    m_environment->pendingRun->cancel(EvaluationError::userCancel(QStringLiteral("user canceled")));
    if (!m_host)
        return;
    m_host->gate()->close();
    m_host->interrupt();
    post(m_host, [host = m_host] {
        delete host;
        QThread::currentThread()->quit();
    });
    if (QThread::currentThread() == m_thread) {
        // The last owner let go on the script thread itself: it cannot wait
        // for itself, so the thread object goes once the loop has ended.
        QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
        return;
    }
    m_thread->wait();
    delete m_thread;
}

const QString& JavascriptEvaluator::nameSpace() const {
    return m_environment->nameSpace;
}

ValueList JavascriptEvaluator::evalJavascript(const QString& program, const ValueList&) {
    const Continuation<ValueList> run;
    // Parked before the script runs: a script may call done at its top level.
    const quint64 turn = m_environment->pendingRun->park(run);
    ScriptHost* target = host();
    std::shared_ptr<CancellationToken> cancellation;
    if (auto context = m_environment->context.lock())
        cancellation = context->cancellation();
    SharedCore& core = *m_environment->core;
    std::optional<EvaluationError> failure;
    try {
        core.holdBeforeHandOff();
        post(target, [target, program, run, turn] { target->evaluate(program, run, turn); });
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
    // Not started yet: the first script gets a fresh context anyway.
    if (ScriptHost* started = startedHost()) {
        started->interrupt();
        post(started, [started] { started->setUpJavascriptContext(); });
    }
}

void JavascriptEvaluator::cancelPending(const EvaluationError& error) {
    m_environment->pendingRun->cancel(error);
    stopTransfers();
}

void JavascriptEvaluator::stopTransfers() {
    if (ScriptHost* started = startedHost())
        post(started, [started] { started->stopTransfers(); });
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
