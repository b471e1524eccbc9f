/*
 * Builds script contexts. Each engine joins the host's shared engine set for the context's
 * lifetime. Calls into scripts record the running turn. Answers go through the bridge's deliver
 * function, with the callback number first. Retiring stops transfers, leaves the set and
 * interrupts the engine for good.
 */
#include "script/JavascriptContext.h"

#include "script/BridgeScript.h"
#include "script/CommunicationInContextImplementation.h"
#include "script/CompiledScripts.h"
#include "script/FormInContextImplementation.h"
#include "script/LoggerInContextImplementation.h"
#include "script/ScriptHost.h"
#include "script/TableInContextImplementation.h"

#include <QJSEngine>

namespace quillmarsh {

JavascriptContext::JavascriptContext(ScriptHost& host)
    : m_host(host), m_engines(host.engines()),
      m_engine(std::make_unique<QJSEngine>()), m_scripts(std::make_unique<CompiledScripts>(*m_engine)) {
    m_engines->add(m_engine.get());
}

JavascriptContext::~JavascriptContext() {
    m_engines->remove(m_engine.get());
}

std::shared_ptr<JavascriptContext> JavascriptContext::create(ScriptHost& host, bool withGlobals) {
    // Plain new, because the constructor is private and make_shared cannot reach it.
    std::shared_ptr<JavascriptContext> context(new JavascriptContext(host));
    if (withGlobals)
        context->installGlobals();
    return context;
}

void JavascriptContext::installGlobals() {
    m_logger = std::make_unique<LoggerInContextImplementation>(*this);
    m_form = std::make_unique<FormInContextImplementation>(*this);
    m_table = std::make_unique<TableInContextImplementation>(*this);
    m_communication = std::make_unique<CommunicationInContextImplementation>(*this);
    QJSValueList natives;
    for (QObject* native : {m_logger.get(), m_form.get(), m_table.get(), m_communication.get()}) {
        // CppOwnership keeps the engine's garbage collector from deleting natives that the
        // unique_ptr members own.
        QJSEngine::setObjectOwnership(native, QJSEngine::CppOwnership);
        natives << m_engine->newQObject(native);
    }
    // Called with the four natives, the bridge's result yields the deliver function at index 0 and
    // the globals by name at index 1.
    const QJSValue made = m_engine->evaluate(BridgeScript::source()).call(natives);
    m_deliver = made.property(0);
    const QJSValue globals = made.property(1);
    for (const QString& name : {QStringLiteral("NativeLogger"), QStringLiteral("NativeForm"),
                                QStringLiteral("NativeTable"), QStringLiteral("NativeCommunication")})
        m_engine->globalObject().setProperty(name, globals.property(name));
}

QJSValue JavascriptContext::evaluate(const QString& program, quint64 turn) {
    // Set before running, so that native calls made meanwhile see this turn through turn() and
    // answerLater.
    m_turn = turn;
    return m_scripts->evaluate(program);
}

void JavascriptContext::stopTransfers() {
    if (m_communication)
        static_cast<CommunicationInContextImplementation*>(m_communication.get())->stopTransfers();
}

void JavascriptContext::retire() {
    m_retired = true;
    stopTransfers();
    // Out of the set whose interrupt a reset lifts; no script of it runs now.
    m_engines->remove(m_engine.get());
    m_engine->setInterrupted(true);
}

QJSValue JavascriptContext::makeError(const QString& message) {
    return m_engine->newErrorObject(QJSValue::GenericError, message);
}

void JavascriptContext::answer(int callback, const QJSValueList& arguments) {
    // A context without globals has no callable m_deliver, so its answers are dropped like a
    // retired one's.
    if (callback <= 0 || m_retired || !m_deliver.isCallable())
        return;
    QJSValueList all;
    all.reserve(arguments.size() + 1);
    all << QJSValue(callback) << arguments;
    m_deliver.call(all);
}

void JavascriptContext::answer(const LaterAnswer& later, const QJSValueList& arguments) {
    // Runs the callback under the turn it was handed in with, then restores the current one. For
    // example, with the current turn 7 and later.turn 5, the callback sees 5, and turn() reads 7
    // again afterwards.
    const quint64 current = std::exchange(m_turn, later.turn);
    answer(later.callback, arguments);
    m_turn = current;
}

} // namespace quillmarsh
