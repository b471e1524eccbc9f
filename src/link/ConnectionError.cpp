/*
 * Implements the names and text forms of ConnectionError and the two helpers that turn any
 * captured exception into text. The what() string is built once in the constructor from the full
 * description, so the pointer it returns stays valid as long as the error object does.
 */
#include "link/ConnectionError.h"

#include "core/EvaluationError.h"

namespace quillmarsh {

// m_what is declared after m_case and m_message, so both are set when fullDescription runs in this
// initializer.
ConnectionError::ConnectionError(Case errorCase, QString message)
    : m_case(errorCase), m_message(std::move(message)), m_what(fullDescription().toStdString()) {}

QString ConnectionError::caseName(Case c) {
    switch (c) {
    case Case::invalidUrl: return QStringLiteral("invalidUrl");
    case Case::invalidResponse: return QStringLiteral("invalidResponse");
    case Case::notConnected: return QStringLiteral("notConnected");
    case Case::compilationNotReady: return QStringLiteral("compilationNotReady");
    }
    // Reached only for a value outside the enum, giving an empty name.
    return QString();
}

QString ConnectionError::fullDescription() const {
    // Example: notConnected with "no connection" gives notConnected("no connection").
    return caseName(m_case) + QStringLiteral("(\"") + m_message + QStringLiteral("\")");
}

namespace {

QString describe(std::exception_ptr error, bool full) {
    try {
        // Rethrowing is how the type is found; the project types are tried before std::exception,
        // since ConnectionError also derives from it.
        std::rethrow_exception(error);
    } catch (const ConnectionError& e) {
        return full ? e.fullDescription() : e.message();
    } catch (const EvaluationError& e) {
        return full ? e.fullDescription() : e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

QString linkErrorText(std::exception_ptr error) {
    return describe(error, true);
}

QString linkErrorDescription(std::exception_ptr error) {
    return describe(error, false);
}

} // namespace quillmarsh
