/*
 * Checks SignedOutRequestToken, which builds the authorization token sent when no user is signed
 * in. The token is a compact JWE using the key directly with A128CBC-HS256, and its plaintext is
 * the current time in milliseconds. seal is checked against a known answer and for key and IV
 * sizes, and plaintextFor for how it writes numbers. make is checked for its compact form, for
 * decryption by cjose, for a fresh IV on each call and for reading its key from the ClientKey
 * setting.
 */
#include "core/ClientKey.h"
#include "core/EvaluationError.h"
#include "online/SignedOutRequestToken.h"
#include "online/OnlineTestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <gtest/gtest.h>

using namespace quillmarsh;
using quillmarsh::test::decryptWithCjose;

namespace {

// Spaces are dropped, so byte strings can be written in readable groups.
QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

// Wall-clock milliseconds since the epoch, the scale the token's plaintext uses.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

// RFC 7518 Appendix B.1: AES_128_CBC_HMAC_SHA_256.
TEST(SignedOutRequestToken, MatchesTheKnownAnswerOfTheAuthenticatedEncryption) {
    const QByteArray key = hex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
                               "10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f");
    const QByteArray plaintext = "A cipher system must not be required to be secret, and it must be able to fall "
                                 "into the hands of the enemy without inconvenience";
    const QByteArray iv = hex("1a f3 8c 2d c2 b9 6f fd d8 66 94 09 23 41 bc 04");
    const QByteArray aad = "The second principle of Auguste Kerckhoffs";

    // seal takes the IV as an argument, so its output is fixed and can be compared to the known
    // answer.
    const auto sealed = SignedOutRequestToken::seal(key, iv, plaintext, aad);

    // Both sides are compared as hex text, so a mismatch prints readably.
    EXPECT_EQ(sealed.ciphertext.toHex(), hex("c8 0e df a3 2d df 39 d5 ef 00 c0 b4 68 83 42 79"
                                             "a2 e4 6a 1b 80 49 f7 92 f7 6b fe 54 b9 03 a9 c9"
                                             "a9 4a c9 b4 7a d2 65 5c 5f 10 f9 ae f7 14 27 e2"
                                             "fc 6f 9b 3f 39 9a 22 14 89 f1 63 62 c7 03 23 36"
                                             "09 d4 5a c6 98 64 e3 32 1c f8 29 35 ac 40 96 c8"
                                             "6e 13 33 14 c5 40 19 e8 ca 79 80 df a4 b9 cf 1b"
                                             "38 4c 48 6f 3a 54 c5 10 78 15 8e e5 d7 9d e5 9f"
                                             "bd 34 d8 48 b3 d6 95 50 a6 76 46 34 44 27 ad e5"
                                             "4b 88 51 ff b5 98 f7 f8 00 74 b9 47 3c 82 e2 db")
                                             .toHex());
    EXPECT_EQ(sealed.tag.toHex(), hex("65 2c 3f a3 6b 0a 7c 5b 32 19 fa b3 a3 0b c1 c4").toHex());
}

TEST(SignedOutRequestToken, RefusesAKeyOrIvOfTheWrongSize) {
    // The key must be 32 bytes, split into 16 for the MAC and 16 for AES-128, and the IV 16 bytes.
    // One byte short of either throws.
    EXPECT_THROW(SignedOutRequestToken::seal(QByteArray(31, 'k'), QByteArray(16, 'i'), "p", "a"), EvaluationError);
    EXPECT_THROW(SignedOutRequestToken::seal(QByteArray(32, 'k'), QByteArray(15, 'i'), "p", "a"), EvaluationError);
}

TEST(SignedOutRequestToken, WritesTheTimeAsShortestDecimalWithAFraction) {
    // Whole numbers keep a trailing ".0", and fractions use the shortest digits that read back to
    // the same double. The second check proves the round trip, even for 1765555200123.456 at the
    // size of a real timestamp.
    const std::pair<double, const char*> cases[] = {
        {12.5, "12.5"}, {3.0, "3.0"}, {0.0, "0.0"}, {1765555200123.0, "1765555200123.0"},
        {1765555200123.25, "1765555200123.25"}, {1765555200123.456, "1765555200123.456"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(SignedOutRequestToken::plaintextFor(value), QString::fromLatin1(text)) << text;
        EXPECT_EQ(SignedOutRequestToken::plaintextFor(value).toDouble(), value) << text;
    }
}

TEST(SignedOutRequestToken, IsACompactDirectJweThatAnIndependentImplementationDecrypts) {
    const double before = nowMs();
    const QByteArray token = SignedOutRequestToken::make();
    const double after = nowMs();

    const QList<QByteArray> parts = token.split('.');
    ASSERT_EQ(parts.size(), 5);
    // With dir the encrypted-key part is empty, which leaves two dots in a row. base64url without
    // padding means no '=' appears.
    EXPECT_TRUE(parts[1].isEmpty()); // no encrypted key with "dir"
    EXPECT_TRUE(token.contains(".."));
    EXPECT_FALSE(token.contains('='));
    const QJsonObject header = QJsonDocument::fromJson(QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding)).object();
    EXPECT_EQ(header, (QJsonObject{{"alg", "dir"}, {"enc", "A128CBC-HS256"}}));

    const QByteArray plaintext = decryptWithCjose(token, ClientKey::fromSettings());
    ASSERT_FALSE(plaintext.isEmpty());
    EXPECT_TRUE(plaintext.contains('.'));
    bool ok = false;
    const double sent = plaintext.toDouble(&ok);
    ASSERT_TRUE(ok) << plaintext.constData();
    // The time inside must fall between the clock readings taken just before and just after make.
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);

    // A token under another key does not open.
    EXPECT_TRUE(decryptWithCjose(token, QByteArray(32, 'x')).isEmpty());
}

TEST(SignedOutRequestToken, EveryTokenHasItsOwnInitializationVector) {
    // Same key and time with different IVs must give different tokens that decrypt to the same
    // text. The last line checks that make draws a new IV on each call.
    const QByteArray first = SignedOutRequestToken::make(ClientKey::developmentKey(), 1000.5, QByteArray(16, '\1'));
    const QByteArray second = SignedOutRequestToken::make(ClientKey::developmentKey(), 1000.5, QByteArray(16, '\2'));
    EXPECT_NE(first, second);
    EXPECT_EQ(decryptWithCjose(first, ClientKey::developmentKey()), "1000.5");
    EXPECT_EQ(decryptWithCjose(second, ClientKey::developmentKey()), "1000.5");
    EXPECT_NE(SignedOutRequestToken::make(), SignedOutRequestToken::make());
}

TEST(SignedOutRequestToken, TakesTheKeyFromTheSettingAndRefusesAMalformedOne) {
    // The setting is saved and put back so later tests keep their key. The 32 ASCII characters
    // serve directly as the raw key bytes.
    const QByteArray saved = qgetenv(ClientKey::settingName);
    const QByteArray key = "0123456789abcdef0123456789ABCDEF";
    qputenv(ClientKey::settingName, key);
    const QByteArray token = SignedOutRequestToken::make();
    EXPECT_FALSE(decryptWithCjose(token, key).isEmpty());
    // A key of the wrong length is only refused when make runs, not when it is set.
    qputenv(ClientKey::settingName, "too short");
    EXPECT_THROW(SignedOutRequestToken::make(), EvaluationError);
    if (saved.isNull())
        qunsetenv(ClientKey::settingName);
    else
        qputenv(ClientKey::settingName, saved);
}
