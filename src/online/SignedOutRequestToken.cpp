/*
 * Builds the compact JWE that authorizes a signed-out request. make() reads the client key, draws
 * a random 16-byte iv and takes the current time. The three-argument make() encodes the fixed
 * protected header and seals the time text under it. seal() does the AES-128-CBC encryption and
 * the truncated HMAC-SHA-256 tag. Every failure goes through fail(), so a caller gets
 * EvaluationError unknownError and never a partial token.
 */
#include "online/SignedOutRequestToken.h"

#include "core/ClientKey.h"
#include "core/EvaluationError.h"

#include <QtEndian>
#include <charconv>
#include <chrono>
#include <memory>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace quillmarsh {

namespace {
// Half of the 32-byte composite key, and also the AES block size, the iv size and the tag size.
constexpr int kHalf = 16;

// Never returns, so each check below can end in a call to it without a following return.
[[noreturn]] void fail(const char* what) {
    throw EvaluationError::unknownError(QStringLiteral("cannot make the request token: %1").arg(what));
}

QByteArray base64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray encryptCbc(const QByteArray& aesKey, const QByteArray& iv, const QByteArray& plaintext) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(aesKey.constData()),
                                   reinterpret_cast<const unsigned char*>(iv.constData())) != 1)
        fail("cipher set-up");
    // PKCS #7 padding adds 1 to 16 bytes, so the plaintext plus one block always fits. A 13-byte
    // plaintext seals to 16 bytes and a 16-byte one to 32; the array is then shrunk to what was
    // written.
    QByteArray out(plaintext.size() + kHalf, Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptUpdate(ctx.get(), outBytes, &written, reinterpret_cast<const unsigned char*>(plaintext.constData()),
                          int(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), outBytes + written, &finalWritten) != 1)
        fail("encryption");
    out.resize(written + finalWritten);
    return out;
}
} // namespace

SignedOutRequestToken::Sealed SignedOutRequestToken::seal(const QByteArray& key, const QByteArray& iv, const QByteArray& plaintext,
                                            const QByteArray& aad) {
    if (key.size() != 2 * kHalf)
        fail("the key is not 32 bytes");
    if (iv.size() != kHalf)
        fail("the initialization vector is not 16 bytes");
    Sealed sealed;
    // The AES key is the last 16 bytes of the key; the first 16 bytes feed the HMAC below.
    sealed.ciphertext = encryptCbc(key.right(kHalf), iv, plaintext);

    QByteArray aadBits(8, Qt::Uninitialized);
    // The AAD length in bits as a 64-bit big-endian number, so a 48-byte aad gives 384.
    qToBigEndian<quint64>(quint64(aad.size()) * 8, aadBits.data());
    const QByteArray macInput = aad + iv + sealed.ciphertext + aadBits;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha256(), key.constData(), kHalf, reinterpret_cast<const unsigned char*>(macInput.constData()),
              size_t(macInput.size()), mac, &macLength) ||
        macLength < unsigned(kHalf))
        fail("authentication tag");
    // Only the first 16 of the 32 HMAC bytes become the tag; the check above refuses a shorter
    // digest.
    sealed.tag = QByteArray(reinterpret_cast<const char*>(mac), kHalf);
    return sealed;
}

QString SignedOutRequestToken::plaintextFor(double milliseconds) {
    char buffer[400];
    // Without a precision, fixed to_chars gives the shortest text that reads back as the same
    // value. 400 chars cover the 309 integer digits of the largest double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, milliseconds, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    // Whole values print without a point, so 3 becomes "3.0".
    if (!text.contains('.'))
        text += QStringLiteral(".0");
    return text;
}

QByteArray SignedOutRequestToken::make(const QByteArray& key, double milliseconds, const QByteArray& iv) {
    // The AAD is this base64url text, not the raw JSON, because that is what the compact form
    // sends.
    const QByteArray header = base64url(R"({"alg":"dir","enc":"A128CBC-HS256"})");
    const Sealed sealed = seal(key, iv, plaintextFor(milliseconds).toUtf8(), header);
    // The token has five parts. The second, the encrypted key, is empty because "dir" uses the
    // shared key directly.
    return header + ".." + base64url(iv) + '.' + base64url(sealed.ciphertext) + '.' + base64url(sealed.tag);
}

QByteArray SignedOutRequestToken::make() {
    const QByteArray key = ClientKey::fromSettings();
    if (!ClientKey::isValid(key))
        fail("QUILLMARSH_CLIENT_KEY is not 32 ASCII characters");
    QByteArray iv(kHalf, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kHalf) != 1)
        fail("random initialization vector");
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Milliseconds since the epoch as a double, so any sub-millisecond part of the clock is kept
    // as a fraction.
    return make(key, std::chrono::duration<double, std::milli>(sinceEpoch).count(), iv);
}

} // namespace quillmarsh
