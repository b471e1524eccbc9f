#include "script/CompiledScripts.h"

#include <QJSEngine>
#include <private/qjsvalue_p.h>
#include <private/qv4engine_p.h>
#include <private/qv4script_p.h>

namespace quillmarsh {

// Compiling is what QJSEngine::evaluate spends most of its time on for a short
// script (about 14 us of 15); running compiled global code again is what the
// engine's Script does, with the same error handling as evaluate.

CompiledScripts::CompiledScripts(QJSEngine& engine) : m_engine(engine) {}

CompiledScripts::~CompiledScripts() = default;

void CompiledScripts::keep(const QString& program, std::shared_ptr<QV4::Script> script) {
    if (program.size() > maximumCharacters / 4)
        return;
    while (!m_ages.empty() && (m_scripts.size() >= maximumScripts || m_characters + program.size() > maximumCharacters)) {
        m_characters -= m_ages.front().size();
        m_scripts.remove(m_ages.front());
        m_ages.pop_front();
    }
    m_ages.push_back(program);
    m_scripts.insert(program, Entry{std::move(script), std::prev(m_ages.end())});
    m_characters += program.size();
}

QJSValue CompiledScripts::evaluate(const QString& program) {
    QV4::ExecutionEngine* v4 = m_engine.handle();
    QV4::Scope scope(v4);
    QV4::ScopedValue result(scope);
    // Held for the run: a nested evaluation may evict it meanwhile.
    std::shared_ptr<QV4::Script> script;
    if (auto found = m_scripts.find(program); found != m_scripts.end()) {
        m_ages.splice(m_ages.end(), m_ages, found->age);
        script = found->script;
    } else if (!scope.hasException()) {
        script = std::make_shared<QV4::Script>(v4->rootContext(), QV4::Compiler::ContextType::Global, program);
        script->strictMode = false;
        script->parse(); // a syntax error is thrown into the engine
        if (!scope.hasException())
            keep(program, script);
    }
    if (!scope.hasException())
        result = script->run();
    if (v4->hasException)
        result = v4->catchException();
    if (v4->isInterrupted.loadRelaxed())
        result = v4->newErrorObject(QStringLiteral("Interrupted"));
    return QJSValuePrivate::fromReturnedValue(result->asReturnedValue());
}

} // namespace quillmarsh
