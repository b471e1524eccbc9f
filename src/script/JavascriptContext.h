#pragma once

#include <QJSValue>
#include <QString>
#include <memory>

class QJSEngine;
class QObject;

namespace quillmarsh {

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
    ScriptHost& host() { return m_host; }
    const ScriptEnvironment& environment() const { return *m_environment; }

    // A script Error whose message is exactly `message`.
    QJSValue makeError(const QString& message);
    // Calls the callback with the arguments; a value that is not a function
    // cannot be called and the answer is lost.
    void answer(const QJSValue& callback, const QJSValueList& arguments);
    // Calls the callback only when it is a function.
    void answerIfFunction(const QJSValue& callback, const QJSValueList& arguments);

private:
    JavascriptContext(std::shared_ptr<const ScriptEnvironment> environment, ScriptHost& host);
    void installGlobals();
    // Installs a plain script object whose functions forward every argument
    // to the native object's invokable methods; the native object itself
    // stays out of reach of scripts.
    void install(const QString& name, QObject* native);

    std::shared_ptr<const ScriptEnvironment> m_environment;
    ScriptHost& m_host;
    std::shared_ptr<ScriptEngines> m_engines;
    std::unique_ptr<QObject> m_logger, m_form, m_table, m_communication;
    std::unique_ptr<QJSEngine> m_engine; // declared last: destroyed before the natives
};

} // namespace quillmarsh
