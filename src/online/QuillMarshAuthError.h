#pragma once

#include <QString>
#include <exception>
#include <string>

namespace quillmarsh {

// The error of the account operations: the service refused (unknown) or
// nobody is signed in (notAuthorized); each carries the text to show.
class QuillMarshAuthError : public std::exception {
public:
    enum class Case { unknown, notAuthorized };

    QuillMarshAuthError(Case errorCase, QString message);
    static QuillMarshAuthError unknown(const QString& m) { return {Case::unknown, m}; }
    static QuillMarshAuthError notAuthorized(const QString& m) { return {Case::notAuthorized, m}; }

    Case errorCase() const { return m_case; }
    QString message() const { return m_message; }
    QString caseName() const;
    // caseName("message")
    QString fullDescription() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Case m_case;
    QString m_message;
    std::string m_what;
};

} // namespace quillmarsh
