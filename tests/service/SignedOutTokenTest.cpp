#include "core/ClientKey.h"
#include "online/SignedOutRequestToken.h"
#include "service/SignedOutToken.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

// The application makes its tokens with its own code; the store reads them with
// an implementation of its own. Both must agree, to the millisecond window.
TEST(SignedOutTokenTest, TheApplicationsTokensPassWithinTheirTimeWindow)
{
    const QByteArray key = ClientKey::developmentKey();
    const SignedOutToken verifier(key);
    const qint64 sent = 1765000000000;
    const QByteArray token = SignedOutRequestToken::make(key, double(sent) + 0.5, QByteArray(16, '\7'));

    ASSERT_TRUE(verifier.decrypt(token).has_value());
    EXPECT_DOUBLE_EQ(*verifier.decrypt(token), double(sent) + 0.5);

    struct Case {
        qint64 now;
        bool valid;
    };
    const Case cases[] = {
        {sent, true},
        {sent + SignedOutToken::maximumAgeMs, true},
        {sent + SignedOutToken::maximumAgeMs + 1, false},
        {sent - SignedOutToken::maximumAheadMs + 1, true},
        {sent - SignedOutToken::maximumAheadMs - 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifier.isValid(token, c.now), c.valid) << (c.now - sent);

    EXPECT_FALSE(SignedOutToken(QByteArray(32, 'z')).decrypt(token).has_value());
}
