#pragma once

#include <QHash>
#include <QJSValue>
#include <QString>
#include <list>
#include <memory>

class QJSEngine;

namespace QV4 {
struct Script;
}

namespace quillmarsh {

// The scripts one engine has compiled, by text. Evaluating a text again runs
// its compiled global code instead of parsing it anew; the result, the errors
// (syntax errors, throws with their line, "Interrupted") and the global-scope
// semantics are those of QJSEngine::evaluate. Used on the engine's thread
// only; destroyed before the engine.
class CompiledScripts {
public:
    explicit CompiledScripts(QJSEngine& engine);
    ~CompiledScripts();
    CompiledScripts(const CompiledScripts&) = delete;
    CompiledScripts& operator=(const CompiledScripts&) = delete;

    QJSValue evaluate(const QString& program);

    // Texts kept compiled, and their total length in characters: a document
    // holds few distinct scripts, hostile ones may be huge.
    static constexpr int maximumScripts = 128;
    static constexpr qsizetype maximumCharacters = 1 << 20;

private:
    struct Entry {
        std::shared_ptr<QV4::Script> script;
        std::list<QString>::iterator age;
    };
    void keep(const QString& program, std::shared_ptr<QV4::Script> script);

    QJSEngine& m_engine;
    QHash<QString, Entry> m_scripts;
    std::list<QString> m_ages; // least recently used first
    qsizetype m_characters = 0;
};

} // namespace quillmarsh
