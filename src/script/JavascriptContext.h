#pragma once

#include <QJSValue>
#include <QString>
#include <memory>

class QJSEngine;
class QObject;

namespace quillmarsh {

class CompiledScripts;
struct ScriptEnvironment;
class ScriptEngines;
class ScriptHost;

// One script context: a QJSEngine and the native objects installed in it as
// globals. Lives and dies on the script thread. A reset makes a new one; the
// old one stays alive while pending answers still hold it.
class JavascriptContext : public std::enable_shared_from_this<JavascriptContext> {
public:
    static std::shared_ptr<JavascriptContext> create(std::shared_ptr<const ScriptEnvironment> environment,
                                                     ScriptHost& host);
    ~JavascriptContext();
    JavascriptContext(const JavascriptContext&) = delete;
    JavascriptContext& operator=(const JavascriptContext&) = delete;

    QJSEngine& engine() { return *m_engine; }
    // Runs a script as QJSEngine::evaluate does; a text seen before is not
    // compiled again.
    QJSValue evaluate(const QString& program);
    ScriptHost& host() { return m_host; }
    const ScriptEnvironment& environment() const { return *m_environment; }

    // A script Error whose message is exactly `message`.
    QJSValue makeError(const QString& message);
    // Calls the callback that the bridge keeps under `callback` with the
    // arguments, once; 0 (no function given) calls nothing.
    void answer(int callback, const QJSValueList& arguments);

private:
    JavascriptContext(std::shared_ptr<const ScriptEnvironment> environment, ScriptHost& host);
    // The globals are plain script objects made by the bridge script; the
    // native objects stay out of reach of scripts.
    void installGlobals();

    std::shared_ptr<const ScriptEnvironment> m_environment;
    ScriptHost& m_host;
    std::shared_ptr<ScriptEngines> m_engines;
    std::unique_ptr<QObject> m_logger, m_form, m_table, m_communication;
    std::unique_ptr<QJSEngine> m_engine; // destroyed before the natives
    std::unique_ptr<CompiledScripts> m_scripts; // destroyed before the engine
    QJSValue m_deliver;                  // destroyed before the engine
};

} // namespace quillmarsh
