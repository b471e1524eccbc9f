#pragma once

#include <QString>
#include <stdexcept>

namespace quillmarsh {

// A request the store refuses: `code` is the reply envelope's code (and picks
// the HTTP status), `message` the text of its error member.
class StoreError : public std::runtime_error {
public:
    static constexpr qint64 badRequest = 400;
    static constexpr qint64 notFound = 404;
    static constexpr qint64 methodNotAllowed = 405;
    static constexpr qint64 tooLarge = 413;
    static constexpr qint64 tooManyRequests = 429;
    static constexpr qint64 internal = 500;
    static constexpr qint64 busy = 503;
    static constexpr qint64 insufficientStorage = 507;
    static constexpr qint64 notAuthorized = 4010001;

    // `reason`: what went wrong, for the log and a refusal to start; never
    // sent to a client.
    StoreError(qint64 code, const QString& message, const QString& reason = QString())
        : std::runtime_error(message.toStdString()), m_code(code), m_message(message), m_reason(reason) {}

    qint64 code() const { return m_code; }
    const QString& message() const { return m_message; }
    const QString& reason() const { return m_reason; }

private:
    qint64 m_code;
    QString m_message;
    QString m_reason;
};

} // namespace quillmarsh
