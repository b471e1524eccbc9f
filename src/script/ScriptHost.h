#pragma once

#include "core/Continuation.h"
#include "core/Value.h"

#include <QObject>
#include <any>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

class QJSEngine;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace quillmarsh {

class EvaluatorContext;
class JavascriptContext;
class PendingScriptRun;
class ScriptHost;
class SharedCore;

// What every script context of one evaluator shares.
struct ScriptEnvironment {
    QString nameSpace;
    std::weak_ptr<EvaluatorContext> context;
    std::shared_ptr<PendingScriptRun> pendingRun;
    // Keeps the script thread and the thread waiting for it on one core.
    std::shared_ptr<SharedCore> core;
};

// Lets other threads hand work to the script thread for as long as its host
// exists; closed before the host goes away.
class ScriptThreadGate {
public:
    explicit ScriptThreadGate(ScriptHost* host) : m_host(host) {}
    // False (and fn dropped) when the gate is closed.
    bool post(std::function<void(ScriptHost&)> fn);
    void close();

private:
    std::mutex m_mutex;
    ScriptHost* m_host;
};

// The engines of all live script contexts, so that an interrupt also stops a
// script still running in a context that a reset replaced. Shared with the
// contexts, which may outlive the host.
class ScriptEngines {
public:
    void add(QJSEngine* engine);
    void remove(QJSEngine* engine);
    void interruptAll();
    // Only while no script runs: lets every engine run again.
    void resumeAll();

private:
    std::mutex m_mutex;
    std::set<QJSEngine*> m_engines;
};

// Lives on the script thread: owns the current script context, the network
// manager of fetch, and the answers that other threads still owe scripts.
// Everything but interrupt() and gate() is called on the script thread.
class ScriptHost : public QObject {
    Q_OBJECT
public:
    using Job = std::function<void()>;
    // Starts a job on some thread other than the script thread.
    using Launcher = std::function<void(Job)>;
    using Answer = std::function<void(const std::any& result, std::exception_ptr error)>;

    explicit ScriptHost(std::shared_ptr<const ScriptEnvironment> environment);
    ~ScriptHost() override;

    std::shared_ptr<ScriptThreadGate> gate() const { return m_gate; }
    const ScriptEnvironment& environment() const { return *m_environment; }
    const std::shared_ptr<ScriptEngines>& engines() const { return m_engines; }

    // Replaces the current context by a fresh one with the globals installed
    // (none when the evaluator context is gone).
    void setUpJavascriptContext();
    // Runs the program in the current context for `run`, parked as `turn`,
    // unless `run` has ended already. A syntax error, an interrupt, or a
    // top-level throw of an Error (a TypeError, RangeError, ... included)
    // fails `run` at once, if it is still the parked run. A top-level throw of
    // anything else (a string, a number, null, a plain object) is not reported:
    // the run keeps waiting for done until it is stopped.
    void evaluate(const QString& program, const Continuation<ValueList>& run, quint64 turn);
    // Any thread: stops the script that is executing now, in any context.
    void interrupt();
    // Ends the transfers of the current context: its run was stopped.
    void stopTransfers();

    // Starts a GET on the manager of fetch.
    QNetworkReply* get(const QNetworkRequest& request);

    // Runs work through launch, then answer back on the script thread with
    // its result or its exception. The answer is dropped if the host is gone.
    void dispatch(const Launcher& launch, std::function<std::any()> work, Answer answer);
    static void onNewThread(Job job);
    static void onGuiThread(Job job);

private:
    QNetworkAccessManager& network();
    void finish(quint64 id, const std::any& result, std::exception_ptr error);

    std::shared_ptr<const ScriptEnvironment> m_environment;
    std::shared_ptr<ScriptThreadGate> m_gate;
    std::shared_ptr<JavascriptContext> m_current;
    QNetworkAccessManager* m_network = nullptr;
    std::map<quint64, Answer> m_answers;
    quint64 m_nextAnswer = 0;
    std::shared_ptr<ScriptEngines> m_engines = std::make_shared<ScriptEngines>();
};

} // namespace quillmarsh
