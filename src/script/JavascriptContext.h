#pragma once

#include <QJSValue>
#include <QtGlobal>
#include <QString>
#include <memory>

class QJSEngine;
class QObject;

namespace quillmarsh {

class CompiledScripts;
class ScriptEngines;
class ScriptHost;

// One script context: a QJSEngine and the native objects installed in it as
// globals. Lives and dies on the script process's main thread. A reset makes a new one; the
// old one stays alive while pending answers still hold it.
class JavascriptContext : public std::enable_shared_from_this<JavascriptContext> {
public:
    // Without its document (the evaluator context is gone) it gets no globals.
    static std::shared_ptr<JavascriptContext> create(ScriptHost& host, bool withGlobals);
    ~JavascriptContext();
    JavascriptContext(const JavascriptContext&) = delete;
    JavascriptContext& operator=(const JavascriptContext&) = delete;

    QJSEngine& engine() { return *m_engine; }
    // Runs a script for the run of `turn` as QJSEngine::evaluate does; a text
    // seen before is not compiled again.
    QJSValue evaluate(const QString& program, quint64 turn);
    // The turn (see PendingScriptRun) of the script code running now.
    quint64 turn() const { return m_turn; }
    ScriptHost& host() { return m_host; }

    // Ends the transfers that scripts of this context started: their run was stopped.
    void stopTransfers();
    // A reset replaced this context: its engine stays interrupted for good,
    // answers still due to it are dropped and its natives refuse every call,
    // so that nothing of a stopped run runs again.
    void retire();
    bool isRetired() const { return m_retired; }

    // A script Error whose message is exactly `message`.
    QJSValue makeError(const QString& message);
    // Calls the callback that the bridge keeps under `callback` with the
    // arguments, once; 0 (no function given) calls nothing.
    void answer(int callback, const QJSValueList& arguments);

    // A callback answered later, after the script that handed it in has
    // returned: it runs for that script's turn, not for whatever run is
    // current by then.
    struct LaterAnswer {
        int callback = 0;
        quint64 turn = 0;
    };
    LaterAnswer answerLater(int callback) const { return {callback, m_turn}; }
    void answer(const LaterAnswer& later, const QJSValueList& arguments);

private:
    explicit JavascriptContext(ScriptHost& host);
    // The globals are plain script objects made by the bridge script; the
    // native objects stay out of reach of scripts.
    void installGlobals();

    ScriptHost& m_host;
    std::shared_ptr<ScriptEngines> m_engines;
    std::unique_ptr<QObject> m_logger, m_form, m_table, m_communication;
    std::unique_ptr<QJSEngine> m_engine; // destroyed before the natives
    std::unique_ptr<CompiledScripts> m_scripts; // destroyed before the engine
    QJSValue m_deliver;                  // destroyed before the engine
    quint64 m_turn = 0;
    bool m_retired = false;
};

} // namespace quillmarsh
