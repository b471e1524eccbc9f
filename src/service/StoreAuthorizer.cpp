/*
 * Turns an Authorization header into a Caller. A value shaped like a signed-out token is checked
 * against the client key at the current time and gives an anonymous caller. Any other value is
 * hashed and looked up as a session, which must still be unexpired. Session tokens are random
 * bytes from libsodium.
 */
#include "service/StoreAuthorizer.h"

#include "service/StoreError.h"
#include "service/StoreRepository.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <sodium.h>

namespace quillmarsh {

Caller StoreAuthorizer::authorize(const QByteArray& header, StoreRepository& repository) const
{
    if (header.isEmpty())
        throw StoreError(StoreError::notAuthorized, QStringLiteral("authorization is missing"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Shape decides the path, so a value that looks like a signed-out token is never looked up as
    // a session, even if that check fails.
    if (SignedOutToken::looksLikeToken(header)) {
        if (!m_signedOut.isValid(header, now))
            throw StoreError(StoreError::notAuthorized, QStringLiteral("the signed-out token is not valid"));
        return Caller{};
    }
    // Only the SHA-256 hex of the token reaches the repository; the pair holds the local id first
    // and the expiry, in milliseconds, second.
    const auto session = repository.session(tokenHash(header));
    if (!session)
        throw StoreError(StoreError::notAuthorized, QStringLiteral("the session is not valid, please sign in again"));
    // An expiry equal to now already counts as expired.
    if (session->second <= now)
        throw StoreError(StoreError::notAuthorized, QStringLiteral("the session has expired, please sign in again"));
    return Caller{session->first};
}

QString StoreAuthorizer::requireSession(const QByteArray& header, StoreRepository& repository) const
{
    const Caller caller = authorize(header, repository);
    if (!caller.isSignedIn())
        throw StoreError(StoreError::notAuthorized, QStringLiteral("please sign in first"));
    return *caller.localId;
}

QByteArray StoreAuthorizer::newSessionToken()
{
    // 32 bytes give 43 base64url characters once the padding is dropped.
    QByteArray bytes(32, '\0');
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray StoreAuthorizer::tokenHash(const QByteArray& token)
{
    return QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex();
}

} // namespace quillmarsh
