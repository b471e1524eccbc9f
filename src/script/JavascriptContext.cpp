#include "script/JavascriptContext.h"

#include "script/CommunicationInContextImplementation.h"
#include "script/FormInContextImplementation.h"
#include "script/LoggerInContextImplementation.h"
#include "script/ScriptHost.h"
#include "script/TableInContextImplementation.h"

#include <QJSEngine>
#include <QMetaMethod>
#include <QStringList>

namespace quillmarsh {

JavascriptContext::JavascriptContext(std::shared_ptr<const ScriptEnvironment> environment, ScriptHost& host)
    : m_environment(std::move(environment)), m_host(host), m_engines(host.engines()),
      m_engine(std::make_unique<QJSEngine>()) {
    m_engines->add(m_engine.get());
}

JavascriptContext::~JavascriptContext() {
    m_engines->remove(m_engine.get());
}

std::shared_ptr<JavascriptContext> JavascriptContext::create(std::shared_ptr<const ScriptEnvironment> environment,
                                                             ScriptHost& host) {
    std::shared_ptr<JavascriptContext> context(new JavascriptContext(std::move(environment), host));
    // Without its evaluator context a script context gets no globals.
    if (!context->m_environment->context.expired())
        context->installGlobals();
    return context;
}

void JavascriptContext::installGlobals() {
    m_logger = std::make_unique<LoggerInContextImplementation>();
    m_form = std::make_unique<FormInContextImplementation>(*this);
    m_table = std::make_unique<TableInContextImplementation>(*this);
    m_communication = std::make_unique<CommunicationInContextImplementation>(*this);
    install(QStringLiteral("NativeLogger"), m_logger.get());
    install(QStringLiteral("NativeForm"), m_form.get());
    install(QStringLiteral("NativeTable"), m_table.get());
    install(QStringLiteral("NativeCommunication"), m_communication.get());
}

void JavascriptContext::install(const QString& name, QObject* native) {
    const QMetaObject* meta = native->metaObject();
    QStringList members;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() != QMetaMethod::Method || method.access() != QMetaMethod::Public)
            continue;
        QStringList parameters;
        for (int p = 0; p < method.parameterCount(); ++p)
            parameters << QStringLiteral("a%1").arg(p);
        const QString list = parameters.join(QLatin1Char(','));
        const QString methodName = QString::fromLatin1(method.name());
        members << QStringLiteral("%1: function(%2) { native.%1(%2); }").arg(methodName, list);
    }
    const QString factory =
        QStringLiteral("(function(native) { return { %1 }; })").arg(members.join(QStringLiteral(", ")));
    QJSEngine::setObjectOwnership(native, QJSEngine::CppOwnership);
    const QJSValue object = m_engine->evaluate(factory).call({m_engine->newQObject(native)});
    m_engine->globalObject().setProperty(name, object);
}

QJSValue JavascriptContext::makeError(const QString& message) {
    return m_engine->newErrorObject(QJSValue::GenericError, message);
}

void JavascriptContext::answer(const QJSValue& callback, const QJSValueList& arguments) {
    // An exception thrown by the callback is the script's own business.
    QJSValue(callback).call(arguments);
}

void JavascriptContext::answerIfFunction(const QJSValue& callback, const QJSValueList& arguments) {
    if (callback.isCallable())
        answer(callback, arguments);
}

} // namespace quillmarsh
