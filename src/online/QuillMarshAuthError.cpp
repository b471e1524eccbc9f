/*
 * Builds the text that what() returns once, at construction, in the form caseName("message"), for
 * example unknown("bad password").
 */
#include "online/QuillMarshAuthError.h"

namespace quillmarsh {

// m_what is declared last, so m_case and m_message are already set when fullDescription reads
// them.
QuillMarshAuthError::QuillMarshAuthError(Case errorCase, QString message)
    : m_case(errorCase), m_message(std::move(message)), m_what(fullDescription().toStdString()) {}

QString QuillMarshAuthError::caseName() const {
    return m_case == Case::unknown ? QStringLiteral("unknown") : QStringLiteral("notAuthorized");
}

QString QuillMarshAuthError::fullDescription() const { return QStringLiteral("%1(\"%2\")").arg(caseName(), m_message); }

} // namespace quillmarsh
