#pragma once

#include <QString>
#include <exception>
#include <string>

namespace quillmarsh {

// Failures of the editor link's exchanges; each carries a message text.
class ConnectionError : public std::exception {
public:
    enum class Case { invalidUrl, invalidResponse, notConnected, compilationNotReady };

    ConnectionError(Case errorCase, QString message);

    static ConnectionError invalidUrl(const QString& m) { return {Case::invalidUrl, m}; }
    static ConnectionError invalidResponse(const QString& m) { return {Case::invalidResponse, m}; }
    static ConnectionError notConnected(const QString& m) { return {Case::notConnected, m}; }
    static ConnectionError compilationNotReady(const QString& m) { return {Case::compilationNotReady, m}; }

    Case errorCase() const { return m_case; }
    const QString& message() const { return m_message; }
    static QString caseName(Case c);
    // caseName("message")
    QString fullDescription() const;

    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Case m_case;
    QString m_message;
    std::string m_what;
};

// The text form of any error an exchange may fail with: a ConnectionError's
// full description, or the message of a network or reply-parsing error.
QString linkErrorText(std::exception_ptr error);
// The localized description: the bare message of a ConnectionError, or the
// message of any other error.
QString linkErrorDescription(std::exception_ptr error);

} // namespace quillmarsh
