/*
 * Builds an error's texts: its case name, the escaped full description that what() returns, and
 * the generic description carrying the numeric code; and turns any caught exception into an
 * EvaluationError.
 */
#include "core/EvaluationError.h"

namespace quillmarsh {

// cgImageRetrievalFailure drops any message it is given, so message() stays empty for it; m_what
// is built once here because what() must return a pointer that outlives the call.
EvaluationError::EvaluationError(Case errorCase, QString message)
    : m_case(errorCase), m_message(errorCase == Case::cgImageRetrievalFailure ? QString() : std::move(message)) {
    m_what = fullDescription().toStdString();
}

QString EvaluationError::caseName(Case c) {
    switch (c) {
    case Case::notImplemented: return QStringLiteral("notImplemented");
    case Case::notFoundInContext: return QStringLiteral("notFoundInContext");
    case Case::invalidExpression: return QStringLiteral("invalidExpression");
    case Case::invalidConversion: return QStringLiteral("invalidConversion");
    case Case::missingAttribute: return QStringLiteral("missingAttribute");
    case Case::mismatchInput: return QStringLiteral("mismatchInput");
    case Case::mismatchOutput: return QStringLiteral("mismatchOutput");
    case Case::resourceNotFound: return QStringLiteral("resourceNotFound");
    case Case::cachingFailure: return QStringLiteral("cachingFailure");
    case Case::networkFailure: return QStringLiteral("networkFailure");
    case Case::unknownError: return QStringLiteral("unknownError");
    case Case::userCancel: return QStringLiteral("userCancel");
    case Case::highMemoryUsage: return QStringLiteral("highMemoryUsage");
    case Case::cgImageRetrievalFailure: return QStringLiteral("cgImageRetrievalFailure");
    }
    // Reached only for a value outside the listed cases.
    return QStringLiteral("unknownError");
}

QString EvaluationError::fullDescription() const {
    if (!hasMessage())
        return caseName();
    QString escaped = m_message;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return caseName() + QStringLiteral("(\"") + escaped + QStringLiteral("\")");
}

QString EvaluationError::genericDescription() const {
    // %1 is the case's position, for example 8 for cachingFailure.
    return QStringLiteral("The operation couldn\u2019t be completed. (QuillMarsh.EvaluationError error %1.)").arg(code());
}

// Rethrowing recovers the type: an EvaluationError comes back unchanged, while any other
// std::exception becomes unknownError carrying its what() text.
EvaluationError toEvaluationError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const EvaluationError& e) {
        return e;
    } catch (const std::exception& e) {
        return EvaluationError::unknownError(QString::fromUtf8(e.what()));
    } catch (...) {
        return EvaluationError::unknownError(QStringLiteral("unknown error"));
    }
}

} // namespace quillmarsh
