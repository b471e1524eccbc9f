/*
 * Checks a token sent by a signed-out application and reads the sending time it carries. decrypt()
 * splits the compact form and decodes each part from base64url. It then checks the header,
 * verifies the HMAC-SHA256 tag, decrypts the AES-128-CBC ciphertext and parses the plaintext as
 * decimal milliseconds. isValid() then bounds that time around the current clock. The constructor
 * splits the client key: its first 16 bytes key the tag and the next 16 key the cipher.
 */
#include "service/SignedOutToken.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <cmath>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quillmarsh {

namespace {

// Bad characters give nothing, not partly decoded bytes, because decoding aborts on errors.
std::optional<QByteArray> fromBase64Url(const QByteArray& text)
{
    const auto result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

// The header must have exactly these two members, so one with an extra member such as "kid" is
// refused.
bool headerIsDirA128CbcHs256(const QByteArray& header)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(header, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject object = doc.object();
    return object.size() == 2 && object.value(QStringLiteral("alg")) == QStringLiteral("dir")
        && object.value(QStringLiteral("enc")) == QStringLiteral("A128CBC-HS256");
}

// Fills from the last byte backward, so 288 (a 36-character header in bits) gives six zero bytes
// then 0x01 0x20.
QByteArray bigEndian64(quint64 value)
{
    QByteArray out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[i] = char(value & 0xff);
        value >>= 8;
    }
    return out;
}

std::optional<QByteArray> aes128CbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& ciphertext)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.constData()),
                              reinterpret_cast<const unsigned char*>(iv.constData()))
            != 1)
        return std::nullopt;
    // The output has one extra block of room. The final step strips the padding and fails on bad
    // padding, which gives nothing.
    QByteArray plain(ciphertext.size() + 16, '\0');
    int written = 0;
    int last = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                          reinterpret_cast<const unsigned char*>(ciphertext.constData()), int(ciphertext.size()))
            != 1
        || EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &last) != 1)
        return std::nullopt;
    plain.resize(written + last);
    return plain;
}

} // namespace

SignedOutToken::SignedOutToken(QByteArray clientKey)
    : m_macKey(clientKey.left(16)), m_encryptionKey(clientKey.mid(16, 16))
{
}

// Only counts dots; decrypt() checks everything else.
bool SignedOutToken::looksLikeToken(const QByteArray& text)
{
    return text.count('.') == 4;
}

std::optional<double> SignedOutToken::decrypt(const QByteArray& token) const
{
    const QList<QByteArray> parts = token.split('.');
    // With "dir" there is no encrypted key, so the second part must be empty.
    if (parts.size() != 5 || !parts.at(1).isEmpty())
        return std::nullopt;
    const auto header = fromBase64Url(parts.at(0));
    const auto iv = fromBase64Url(parts.at(2));
    const auto ciphertext = fromBase64Url(parts.at(3));
    const auto tag = fromBase64Url(parts.at(4));
    // CBC ciphertext is whole 16-byte blocks, so an empty or ragged one is refused before any MAC
    // work.
    if (!header || !iv || !ciphertext || !tag || iv->size() != 16 || tag->size() != 16 || ciphertext->isEmpty()
        || ciphertext->size() % 16 != 0 || !headerIsDirA128CbcHs256(*header))
        return std::nullopt;

    // The tag covers the header exactly as sent (its base64url text).
    const QByteArray& aad = parts.at(0);
    const QByteArray macInput = aad + *iv + *ciphertext + bigEndian64(quint64(aad.size()) * 8);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    // The tag is the first 16 bytes of the 32-byte HMAC. It is compared in constant time.
    if (!HMAC(EVP_sha256(), m_macKey.constData(), int(m_macKey.size()),
              reinterpret_cast<const unsigned char*>(macInput.constData()), size_t(macInput.size()), mac, &macSize)
        || macSize < 16 || CRYPTO_memcmp(mac, tag->constData(), 16) != 0)
        return std::nullopt;

    const auto plain = aes128CbcDecrypt(m_encryptionKey, *iv, *ciphertext);
    if (!plain)
        return std::nullopt;
    // Accepts "12" or "12.5", but refuses a sign, an exponent or whitespace, such as "-1" or
    // "1e3".
    static const QRegularExpression decimal(QStringLiteral("^[0-9]+(\\.[0-9]+)?$"));
    const QString text = QString::fromLatin1(*plain);
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double ms = text.toDouble(&ok);
    if (!ok || !std::isfinite(ms))
        return std::nullopt;
    return ms;
}

bool SignedOutToken::isValid(const QByteArray& token, qint64 nowMs) const
{
    const auto sent = decrypt(token);
    if (!sent)
        return false;
    const double now = double(nowMs);
    // With nowMs 1,000,000, a token is accepted for sending times from 700,000 to 1,060,000
    // inclusive.
    return *sent >= now - double(maximumAgeMs) && *sent <= now + double(maximumAheadMs);
}

} // namespace quillmarsh
