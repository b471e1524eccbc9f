/*
 * Pairs one of three error kinds with a message; each named factory builds one kind, errorCase and
 * message read the parts back, and caseName renders a kind as text.
 */
#pragma once

#include <QString>

namespace quillmarsh {

// The static analyzer's finding about one block. A plain value: returned and
// stored, never thrown.
class StaticAnalysisError {
public:
    enum class Case { invalidExpression, misMatchedExpression, duplicatedVariableDeclarings };

    // Takes the message by value and moves it into the member, so the factories' copies are not
    // copied again.
    StaticAnalysisError(Case errorCase, QString message) : m_case(errorCase), m_message(std::move(message)) {}

    static StaticAnalysisError invalidExpression(const QString& m) { return {Case::invalidExpression, m}; }
    static StaticAnalysisError misMatchedExpression(const QString& m) { return {Case::misMatchedExpression, m}; }
    static StaticAnalysisError duplicatedVariableDeclarings(const QString& m) {
        return {Case::duplicatedVariableDeclarings, m};
    }

    Case errorCase() const { return m_case; }
    const QString& message() const { return m_message; }
    QString caseName() const { return caseName(m_case); }
    static QString caseName(Case c);

private:
    Case m_case;
    QString m_message;
};

} // namespace quillmarsh
