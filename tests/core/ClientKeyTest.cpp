/*
 * Checks ClientKey's settings and validity rules: the development key passes isValid, a non-empty
 * value in the environment setting replaces it while an empty one falls back to it, and a valid
 * key is exactly 32 printable ASCII bytes.
 */
#include "core/ClientKey.h"

#include <QtGlobal>
#include <gtest/gtest.h>

using namespace quillmarsh;

TEST(ClientKeyTest, DevelopmentKeyIsAValidKey)
{
    EXPECT_TRUE(ClientKey::isValid(ClientKey::developmentKey()));
}

TEST(ClientKeyTest, SettingOverridesTheDevelopmentKeyAndAnEmptyOneDoesNot)
{
    // Saves the setting so the test can restore it, telling unset apart from set to empty.
    const QByteArray saved = qgetenv(ClientKey::settingName);
    const bool wasSet = qEnvironmentVariableIsSet(ClientKey::settingName);

    qputenv(ClientKey::settingName, "0123456789abcdef0123456789ABCDEF");
    EXPECT_EQ(ClientKey::fromSettings(), QByteArray("0123456789abcdef0123456789ABCDEF"));
    EXPECT_FALSE(ClientKey::isDevelopmentKey(ClientKey::fromSettings()));

    // An empty value counts as unset.
    qputenv(ClientKey::settingName, "");
    EXPECT_TRUE(ClientKey::isDevelopmentKey(ClientKey::fromSettings()));

    if (wasSet)
        qputenv(ClientKey::settingName, saved);
    else
        qunsetenv(ClientKey::settingName);
}

TEST(ClientKeyTest, ValidityNeedsExactly32PrintableAsciiCharacters)
{
    struct Case { QByteArray key; bool valid; };
    const Case cases[] = {
        {QByteArray(32, 'k'), true},
        {QByteArray(31, 'k'), false},
        {QByteArray(33, 'k'), false},
        {QByteArray(31, 'k') + '\n', false},
        {QByteArray(30, 'k') + "\xc3\xa9", false},
    };
    // Thirty-one k's plus a line feed, and 30 plus a two-byte UTF-8 character, show that a length
    // of 32 alone is not enough.
    for (const Case& c : cases)
        EXPECT_EQ(ClientKey::isValid(c.key), c.valid) << c.key.toStdString();
}
