#pragma once

#include <QByteArray>
#include <QString>

namespace quillmarsh {

// The token of a request made while nobody is signed in: a compact JWE with
// "alg" "dir" and "enc" "A128CBC-HS256" under the shared client key, whose
// plaintext is the current time in milliseconds.
class SignedOutRequestToken {
public:
    SignedOutRequestToken() = delete;

    struct Sealed {
        QByteArray ciphertext;
        QByteArray tag;
    };

    // AES_128_CBC_HMAC_SHA_256 authenticated encryption: the first 16 key bytes
    // are the MAC key, the last 16 the AES key; PKCS #7 padding; the tag is the
    // first 16 bytes of HMAC-SHA-256(aad || iv || ciphertext || bit length of aad).
    // Throws EvaluationError unknownError when the key is not 32 bytes or the
    // iv not 16, or when the cipher fails.
    static Sealed seal(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext, const QByteArray& aad);

    // The shortest decimal text that reads back as the same double, always
    // with a fraction ("12.5", "3.0") and never with an exponent.
    static QString plaintextFor(double milliseconds);

    // The compact serialization for the key, the time and the initialization vector.
    static QByteArray make(const QByteArray& key, double milliseconds, const QByteArray& iv);
    // A fresh token under the client key from the settings, now, with a random iv.
    static QByteArray make();
};

} // namespace quillmarsh
