#pragma once

#include "service/SignedOutToken.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace quillmarsh {

class StoreRepository;

// Who sent a request: a signed-in user, or an anonymous caller that proved
// with a fresh signed-out token that it holds the client key.
struct Caller {
    std::optional<QString> localId;
    bool isSignedIn() const { return localId.has_value(); }
};

// Reads the Authorization header: a session token the store issued, or a
// signed-out token. Anything else is refused with code 4010001.
class StoreAuthorizer {
public:
    static constexpr qint64 sessionLifetimeMs = 30LL * 24 * 60 * 60 * 1000;

    explicit StoreAuthorizer(QByteArray clientKey) : m_signedOut(std::move(clientKey)) {}

    // Throws StoreError(notAuthorized) for a missing, unknown, expired,
    // tampered, stale or malformed value.
    Caller authorize(const QByteArray& header, StoreRepository& repository) const;
    // As authorize(), and the caller must be signed in.
    QString requireSession(const QByteArray& header, StoreRepository& repository) const;

    // A new session token: 32 random bytes, base64url.
    static QByteArray newSessionToken();
    // What the database keeps of a session token.
    static QByteArray tokenHash(const QByteArray& token);

private:
    SignedOutToken m_signedOut;
};

} // namespace quillmarsh
