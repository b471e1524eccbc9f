#pragma once

#include "service/StoreOptions.h"

#include <QByteArray>
#include <QString>

namespace quillmarsh {

// Argon2id password hashes (libsodium). Hashing is slow by design: call it on a
// worker thread, never on the event loop.
class PasswordHasher {
public:
    explicit PasswordHasher(PasswordHashCost cost);

    // The encoded hash (algorithm, parameters, salt and digest in one text).
    QString hash(const QString& password) const;
    // Constant-time check of a password against an encoded hash.
    bool verify(const QString& password, const QString& encodedHash) const;
    // Takes as long as a verify(), for callers that found no account, so that
    // the answer time does not tell whether an address is registered.
    void verifyNothing(const QString& password) const;

private:
    unsigned long long m_opsLimit;
    size_t m_memLimit;
    QString m_decoyHash;
};

} // namespace quillmarsh
