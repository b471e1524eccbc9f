#pragma once

#include <QByteArray>
#include <QDateTime>
#include <optional>

namespace quillmarsh {

// Checks the token a signed-out application sends as its Authorization header:
// a compact JWE ("dir", "A128CBC-HS256") whose plaintext is the sending time in
// milliseconds since 1970 as decimal text, encrypted with the shared client key.
class SignedOutToken {
public:
    static constexpr qint64 maximumAgeMs = 5 * 60 * 1000;
    static constexpr qint64 maximumAheadMs = 60 * 1000;

    explicit SignedOutToken(QByteArray clientKey);

    // Whether the text has the shape of a compact JWE (five parts).
    static bool looksLikeToken(const QByteArray& text);

    // The sending time in milliseconds when the token is authentic (header,
    // tag and padding check out); nothing for a tampered or malformed token.
    std::optional<double> decrypt(const QByteArray& token) const;
    // Authentic and sent within the last five minutes, at most one minute ahead of `now`.
    bool isValid(const QByteArray& token, qint64 nowMs = QDateTime::currentMSecsSinceEpoch()) const;

private:
    QByteArray m_macKey;
    QByteArray m_encryptionKey;
};

} // namespace quillmarsh
