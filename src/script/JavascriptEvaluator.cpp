#include "script/JavascriptEvaluator.h"

#include "core/Post.h"
#include "script/PendingScriptRun.h"
#include "script/ScriptHost.h"

#include <QThread>

namespace quillmarsh {

namespace {

// How long the run worker and the script thread stay awake for each other's
// next step: a script block answers, and the next block arrives, within a
// few microseconds, while a sleeping thread takes tens to wake.
constexpr std::chrono::microseconds handOffSpin{50};

} // namespace

JavascriptEvaluator::JavascriptEvaluator(const std::shared_ptr<EvaluatorContext>& context)
    : m_environment(std::make_shared<ScriptEnvironment>()), m_thread(new QThread) {
    m_environment->nameSpace = context ? context->nameSpace : QString();
    m_environment->context = context;
    m_environment->pendingRun = std::make_shared<PendingScriptRun>();
    m_thread->setObjectName(QStringLiteral("JavascriptVM"));
    m_host = new ScriptHost(m_environment);
    m_host->moveToThread(m_thread);
    keepAwakeAfterWork(m_host, handOffSpin);
    m_thread->start();
    setUpJavascriptContext();
}

JavascriptEvaluator::~JavascriptEvaluator() {
    m_environment->pendingRun->cancel(EvaluationError::userCancel(QStringLiteral("user canceled")));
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

void JavascriptEvaluator::setUpJavascriptContext() {
    post(m_host, [host = m_host] { host->setUpJavascriptContext(); });
}

ValueList JavascriptEvaluator::evalJavascript(const QString& program, const ValueList&) {
    const Continuation<ValueList> run;
    // Parked before the script runs: a script may call done at its top level.
    m_environment->pendingRun->park(run);
    post(m_host, [host = m_host, program, run] { host->evaluate(program, run); });
    std::shared_ptr<CancellationToken> cancellation;
    if (auto context = m_environment->context.lock())
        cancellation = context->cancellation();
    std::optional<EvaluationError> failure;
    try {
        return run.wait(cancellation.get(), handOffSpin);
    } catch (...) {
        // A copy taken while `run` still holds the original: the thread that
        // failed the run may drop the last reference to it at any time.
        failure = toEvaluationError(std::current_exception());
    }
    // A cancelled run must not stay parked for a later done.
    m_environment->pendingRun->takeIf(run);
    throw *failure;
}

void JavascriptEvaluator::resetJavascriptContext() {
    m_environment->pendingRun->cancel(EvaluationError::userCancel(QStringLiteral("user canceled")));
    m_host->interrupt();
    setUpJavascriptContext();
}

void JavascriptEvaluator::cancelPending(const EvaluationError& error) {
    m_environment->pendingRun->cancel(error);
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
