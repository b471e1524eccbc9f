/*
 * Hashes and verifies passwords in libsodium's Argon2id encoded-string format, with the operation
 * and memory limits chosen by cost in the constructor. A decoy hash made once at construction lets
 * verifyNothing() do the same work as a real check.
 */
#include "service/PasswordHasher.h"

#include "service/StoreError.h"

#include <sodium.h>
#include <stdexcept>

namespace quillmarsh {

PasswordHasher::PasswordHasher(PasswordHashCost cost)
{
    // libsodium must be initialised before any other call; a negative result means it cannot be
    // used.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be initialised");
    switch (cost) {
    case PasswordHashCost::interactive:
        m_opsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
        m_memLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
        break;
    case PasswordHashCost::moderate:
        m_opsLimit = crypto_pwhash_OPSLIMIT_MODERATE;
        m_memLimit = crypto_pwhash_MEMLIMIT_MODERATE;
        break;
    case PasswordHashCost::minimum:
        m_opsLimit = crypto_pwhash_OPSLIMIT_MIN;
        m_memLimit = crypto_pwhash_MEMLIMIT_MIN;
        break;
    }
    // Made here, so constructing a hasher itself takes one hash's time.
    m_decoyHash = hash(QStringLiteral("decoy password of no account"));
}

QString PasswordHasher::hash(const QString& password) const
{
    const QByteArray bytes = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, bytes.constData(), quint64(bytes.size()), m_opsLimit, m_memLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw StoreError(StoreError::internal, QStringLiteral("not enough memory to hash the password"));
    // The encoded string is NUL-terminated ASCII, so Latin-1 reads it whole.
    return QString::fromLatin1(out);
}

bool PasswordHasher::verify(const QString& password, const QString& encodedHash) const
{
    const QByteArray bytes = password.toUtf8();
    const QByteArray stored = encodedHash.toLatin1();
    // The parameters are read from the stored string, so hashes made at another cost still verify.
    return crypto_pwhash_str_verify(stored.constData(), bytes.constData(), quint64(bytes.size())) == 0;
}

void PasswordHasher::verifyNothing(const QString& password) const
{
    // The result is discarded: only the time spent matters.
    verify(password, m_decoyHash);
}

} // namespace quillmarsh
