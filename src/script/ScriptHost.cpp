#include "script/ScriptHost.h"

#include "core/EvaluationError.h"
#include "core/Logger.h"
#include "core/Post.h"
#include "script/JavascriptContext.h"
#include "script/PendingScriptRun.h"
#include "script/SharedCore.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <thread>

namespace quillmarsh {

bool ScriptThreadGate::post(std::function<void(ScriptHost&)> fn) {
    std::lock_guard lock(m_mutex);
    if (!m_host)
        return false;
    ScriptHost* host = m_host;
    quillmarsh::post(host, [host, fn = std::move(fn)] { fn(*host); });
    return true;
}

void ScriptThreadGate::close() {
    std::lock_guard lock(m_mutex);
    m_host = nullptr;
}

ScriptHost::ScriptHost(std::shared_ptr<const ScriptEnvironment> environment)
    : m_environment(std::move(environment)), m_gate(std::make_shared<ScriptThreadGate>(this)) {}

ScriptHost::~ScriptHost() {
    m_gate->close();
    // Pending replies hold script contexts: drop them before the contexts.
    delete m_network;
    m_answers.clear();
    m_current.reset();
}

void ScriptEngines::add(QJSEngine* engine) {
    std::lock_guard lock(m_mutex);
    m_engines.insert(engine);
}

void ScriptEngines::remove(QJSEngine* engine) {
    std::lock_guard lock(m_mutex);
    m_engines.erase(engine);
}

void ScriptEngines::interruptAll() {
    std::lock_guard lock(m_mutex);
    for (QJSEngine* engine : m_engines)
        engine->setInterrupted(true);
}

void ScriptEngines::resumeAll() {
    std::lock_guard lock(m_mutex);
    for (QJSEngine* engine : m_engines)
        engine->setInterrupted(false);
}

void ScriptHost::setUpJavascriptContext() {
    // Runs on the script thread, so no script runs now; old contexts may still
    // answer pending callbacks after a reset.
    m_engines->resumeAll();
    // What the replaced context still has under way was its stopped run's.
    if (m_current)
        m_current->stopTransfers(true);
    m_current = JavascriptContext::create(m_environment, *this);
}

void ScriptHost::stopTransfers() {
    if (m_current)
        m_current->stopTransfers(false);
}

void ScriptHost::evaluate(const QString& program, const Continuation<ValueList>& run, quint64 turn) {
    // Stopped or replaced while it waited for its turn: its script must not run.
    if (run.isResumed())
        return;
    if (!m_current) {
        setUpJavascriptContext();
        // Setting up the first context takes a while: a stop may have come meanwhile.
        if (run.isResumed())
            return;
    }
    auto context = m_current; // the script may outlive a reset it triggers
    const QJSValue result = context->evaluate(program, turn);
    if (context->engine().isInterrupted()) {
        // A reset stopped it; one that came just before the run was parked
        // did not answer the run, so it is answered here.
        if (m_environment->pendingRun->takeIf(run))
            run.fail(EvaluationError::userCancel(QStringLiteral("user canceled")));
        return;
    }
    if (!result.isError())
        return;
    const QString message = QStringLiteral("%1 (line %2)")
                                .arg(result.toString())
                                .arg(result.property(QStringLiteral("lineNumber")).toInt());
    Logger(QStringLiteral("JavascriptVM")).error(message, {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
    if (m_environment->pendingRun->takeIf(run))
        run.fail(EvaluationError::unknownError(message));
}

void ScriptHost::interrupt() {
    m_engines->interruptAll();
}

QNetworkAccessManager& ScriptHost::network() {
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return *m_network;
}

QNetworkReply* ScriptHost::get(const QNetworkRequest& request) {
    // The manager makes its transfer thread on first use.
    const SharedCore::Unheld unheld(*m_environment->core);
    return network().get(request);
}

void ScriptHost::dispatch(const Launcher& launch, std::function<std::any()> work, Answer answer) {
    const quint64 id = ++m_nextAnswer;
    m_answers.emplace(id, std::move(answer));
    // A launcher may make a thread.
    const SharedCore::Unheld unheld(*m_environment->core);
    launch([gate = m_gate, work = std::move(work), id]() mutable {
        std::any result;
        std::exception_ptr error;
        try {
            result = work();
        } catch (...) {
            error = std::current_exception();
        }
        work = nullptr;
        gate->post([id, result = std::move(result), error](ScriptHost& host) { host.finish(id, result, error); });
    });
}

void ScriptHost::onNewThread(Job job) {
    std::thread(std::move(job)).detach();
}

void ScriptHost::onGuiThread(Job job) {
    post(QCoreApplication::instance(), std::move(job));
}

void ScriptHost::finish(quint64 id, const std::any& result, std::exception_ptr error) {
    auto it = m_answers.find(id);
    if (it == m_answers.end())
        return;
    Answer answer = std::move(it->second);
    m_answers.erase(it);
    answer(result, error);
}

} // namespace quillmarsh
