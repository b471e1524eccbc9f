#pragma once

#include "core/EvaluationError.h"
#include "core/EvaluatorContext.h"
#include "core/Evaluator.h"
#include "script/JavascriptEvaluator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace quillmarsh::test {

// What a script run ended with: its outputs or its error.
struct ScriptOutcome {
    ValueList values;
    std::optional<EvaluationError> error;

    bool ok() const { return !error.has_value(); }
    QString errorText() const { return error ? error->fullDescription() : QString(); }
};

// Pumps the calling (GUI) thread's events until done() holds or the time is up.
template <typename Predicate>
bool pumpUntil(Predicate done, int timeoutMs = 10000) {
    return QTest::qWaitFor(done, timeoutMs);
}

// A script run started on a worker thread, the way the run worker calls the
// runtime; the GUI thread stays free to serve the script's requests.
class BackgroundRun {
public:
    BackgroundRun(std::shared_ptr<ScriptRuntime> runtime, const QString& program)
        : m_runtime(std::move(runtime)), m_thread([this, program] {
              try {
                  m_outcome.values = m_runtime->evalJavascript(program, {});
              } catch (const EvaluationError& e) {
                  m_outcome.error = e;
              }
              m_finished.store(true);
          }) {}

    ~BackgroundRun() {
        if (!m_thread.joinable())
            return;
        if (!m_finished.load())
            m_runtime->cancelPending(EvaluationError::userCancel(QStringLiteral("test ended")));
        m_thread.join();
    }

    bool finished() const { return m_finished.load(); }
    // Waits (pumping events) for the run to end; fails the run if it does not.
    ScriptOutcome result(int timeoutMs = 120000) {
        if (!pumpUntil([this] { return finished(); }, timeoutMs))
            m_runtime->cancelPending(EvaluationError::unknownError(QStringLiteral("timed out in test")));
        m_thread.join();
        return m_outcome;
    }

private:
    std::shared_ptr<ScriptRuntime> m_runtime;
    ScriptOutcome m_outcome;
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// The time-outs only catch a hang: under the sanitizers on a busy machine a
// script building a large value takes many seconds.
inline ScriptOutcome runScript(const std::shared_ptr<ScriptRuntime>& runtime, const QString& program,
                               int timeoutMs = 120000) {
    BackgroundRun run(runtime, program);
    return run.result(timeoutMs);
}

// Evaluates a whole snippet on a worker thread, as the run worker does.
inline ScriptOutcome evaluateProgram(Evaluator& evaluator, const Program& program, int timeoutMs = 120000) {
    std::atomic<bool> finished{false};
    ScriptOutcome outcome;
    std::thread worker([&] {
        try {
            outcome.values = evaluator.evaluate(program);
        } catch (...) {
            outcome.error = toEvaluationError(std::current_exception());
        }
        finished = true;
    });
    if (!pumpUntil([&] { return finished.load(); }, timeoutMs))
        evaluator.context()->javascriptEvaluator->cancelPending(EvaluationError::userCancel(QStringLiteral("test timed out")));
    worker.join();
    return outcome;
}

inline std::shared_ptr<EvaluatorContext> makeScriptContext(const QString& nameSpace = QStringLiteral("snippet-test")) {
    return EvaluatorContext::create(nameSpace, nullptr, javascriptRuntimeFactory());
}

// Script helpers: report(err, value) ends the run with ["E:" + message] or
// ["V:" + value] (undefined/null spelled out); rec(err, value) collects the
// same texts in `out` for a final done(out).
inline const QString scriptPrelude = QStringLiteral(R"JS(
function describe(e, v) {
    if (e) return "E:" + e.message;
    if (v === undefined) return "ok";
    if (v === null) return "null";
    return "V:" + v;
}
var out = [];
function rec(e, v) { out.push(describe(e, v)); }
function report(e, v) { NativeCommunication.done([describe(e, v)]); }
)JS");

inline QStringList texts(const ValueList& values) {
    QStringList out;
    for (const Value& v : values)
        out << (v.isText() ? v.text() : v.description());
    return out;
}

} // namespace quillmarsh::test
