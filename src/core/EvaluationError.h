#pragma once

#include <QString>
#include <exception>
#include <string>

namespace quillmarsh {

// The one error of running a snippet, of downloads and of caching. Thrown as a
// C++ exception and carried across threads as std::exception_ptr.
class EvaluationError : public std::exception {
public:
    enum class Case {
        notImplemented,
        notFoundInContext,
        invalidExpression,
        invalidConversion,
        missingAttribute,
        mismatchInput,
        mismatchOutput,
        resourceNotFound,
        cachingFailure,
        networkFailure,
        unknownError,
        userCancel,
        highMemoryUsage,
        cgImageRetrievalFailure,
    };

    EvaluationError(Case errorCase, QString message);

    static EvaluationError notImplemented(const QString& m) { return {Case::notImplemented, m}; }
    static EvaluationError notFoundInContext(const QString& m) { return {Case::notFoundInContext, m}; }
    static EvaluationError invalidExpression(const QString& m) { return {Case::invalidExpression, m}; }
    static EvaluationError invalidConversion(const QString& m) { return {Case::invalidConversion, m}; }
    static EvaluationError missingAttribute(const QString& m) { return {Case::missingAttribute, m}; }
    static EvaluationError mismatchInput(const QString& m) { return {Case::mismatchInput, m}; }
    static EvaluationError mismatchOutput(const QString& m) { return {Case::mismatchOutput, m}; }
    static EvaluationError resourceNotFound(const QString& m) { return {Case::resourceNotFound, m}; }
    static EvaluationError cachingFailure(const QString& m) { return {Case::cachingFailure, m}; }
    static EvaluationError networkFailure(const QString& m) { return {Case::networkFailure, m}; }
    static EvaluationError unknownError(const QString& m) { return {Case::unknownError, m}; }
    static EvaluationError userCancel(const QString& m) { return {Case::userCancel, m}; }
    static EvaluationError highMemoryUsage(const QString& m) { return {Case::highMemoryUsage, m}; }
    static EvaluationError cgImageRetrievalFailure() { return {Case::cgImageRetrievalFailure, QString()}; }

    Case errorCase() const { return m_case; }
    // The message text; empty for cgImageRetrievalFailure, which carries none.
    QString message() const { return m_message; }
    bool hasMessage() const { return m_case != Case::cgImageRetrievalFailure; }
    // The position of the case, used as the numeric error code.
    int code() const { return static_cast<int>(m_case); }
    QString caseName() const { return caseName(m_case); }
    static QString caseName(Case c);
    // caseName("message"), or the bare case name for a case without message.
    QString fullDescription() const;
    // The generic description where no case-specific text is asked for.
    QString genericDescription() const;

    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Case m_case;
    QString m_message;
    std::string m_what;
};

// Any exception reaching a boundary becomes an EvaluationError; others turn
// into unknownError carrying their description.
EvaluationError toEvaluationError(std::exception_ptr error);

} // namespace quillmarsh
