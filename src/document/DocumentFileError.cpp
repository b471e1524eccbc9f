/*
 * Builds the error's message once, at construction, from the code name, the path and an optional
 * reason in parentheses. Each code is named by its enumerator.
 */
#include "document/DocumentFileError.h"

namespace quillmarsh {

DocumentFileError::DocumentFileError(Code code, QString path, QString reason)
    : m_code(code), m_path(std::move(path)), m_reason(std::move(reason)) {
    // For example fileReadNoSuchFile with path a.doc and reason gone gives "fileReadNoSuchFile:
    // a.doc (gone)"; without a reason the parenthesis is left out.
    QString text = codeName(m_code) + QStringLiteral(": ") + m_path;
    if (!m_reason.isEmpty())
        text += QStringLiteral(" (") + m_reason + QLatin1Char(')');
    m_what = text.toStdString();
}

QString DocumentFileError::codeName(Code code) {
    switch (code) {
    case Code::fileReadCorruptFile:
        return QStringLiteral("fileReadCorruptFile");
    case Code::fileReadNoSuchFile:
        return QStringLiteral("fileReadNoSuchFile");
    case Code::fileReadNoPermission:
        return QStringLiteral("fileReadNoPermission");
    case Code::fileReadUnknown:
        return QStringLiteral("fileReadUnknown");
    case Code::fileWriteUnknown:
        return QStringLiteral("fileWriteUnknown");
    }
    return QString();
}

} // namespace quillmarsh
