/*
 * Declares an error that carries a code, the affected path and an optional reason, and reports all
 * three through what().
 */
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace quillmarsh {

// Why a document file could not be read or written.
class DocumentFileError : public std::exception {
public:
    enum class Code { fileReadCorruptFile, fileReadNoSuchFile, fileReadNoPermission, fileReadUnknown, fileWriteUnknown };

    DocumentFileError(Code code, QString path, QString reason = QString());

    Code code() const { return m_code; }
    const QString& path() const { return m_path; }
    const QString& reason() const { return m_reason; }
    static QString codeName(Code code);
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Code m_code;
    QString m_path;
    QString m_reason;
    // Kept as a member so the pointer that what() returns stays valid for the object's lifetime.
    std::string m_what;
};

} // namespace quillmarsh
