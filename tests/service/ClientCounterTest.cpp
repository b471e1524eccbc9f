// The per-client counters behind the store's limits, past the number of clients they remember.
#include "service/ByteWindow.h"
#include "service/SignInThrottle.h"
#include "service/StoreError.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace std::chrono_literals;

namespace {

TEST(ClientCounter, PastItsKeysTheLeastRecentGiveWayOneAtATimeAndThoseAtTheirLimitLast)
{
    WindowCounter counter(4, 1h);
    qint64 now = 1000;
    counter.add("old", now);
    for (int i = 0; i < 4; ++i)
        counter.add("held", now);
    // As many new keys as it remembers, each counted once.
    for (qsizetype i = 0; i < WindowCounter::rememberedKeys; ++i)
        counter.add(QString::number(i), ++now);

    EXPECT_TRUE(counter.full("held", now)) << "a key held back at its limit was forgotten";
    // Two keys past the bound: the two least recently counted of the others gave way.
    for (const char* key : {"1", "2", "old", "0"})
        for (int i = 0; i < 3; ++i)
            counter.add(key, now);
    EXPECT_TRUE(counter.full("1", now)) << "more than the least recent keys were forgotten";
    EXPECT_TRUE(counter.full("2", now));
    EXPECT_FALSE(counter.full("old", now));
    EXPECT_FALSE(counter.full("0", now));
}

TEST(ClientCounter, PastItsClientsTheLeastRecentGiveWayAndThoseNearTheirLimitLast)
{
    ByteWindow window(100, 1h);
    qint64 now = 1000;
    EXPECT_TRUE(window.take("old", 10, now));
    EXPECT_TRUE(window.take("held", 60, now));
    for (qsizetype i = 0; i < ByteWindow::rememberedClients; ++i)
        EXPECT_TRUE(window.take(QString::number(i), 1, ++now));

    EXPECT_FALSE(window.take("held", 50, now)) << "a client near its limit was forgotten";
    EXPECT_FALSE(window.take("1", 100, now)) << "more than the least recent clients were forgotten";
    EXPECT_TRUE(window.take("old", 95, now));
}

TEST(ClientCounter, ASlowedEmailAddressStaysSlowedPastTheRememberedKeys)
{
    StoreLimits limits;
    limits.signInSlowdown = 600s;
    limits.signInWait = 5s;
    SignInThrottle throttle(limits);
    const CallerPresence caller;
    auto failedSignIn = [&](const QString& address, const QString& email) {
        throttle.admitSignIn(address, email, caller);
        throttle.recordOutcome(address, email, false);
    };
    for (int i = 0; i < limits.signInAttemptsPerEmail; ++i)
        failedSignIn("guesser", "ada");
    // Slowed: this check is the one of the next ten minutes.
    failedSignIn("another guesser", "ada");
    // More failed sign-ins for other e-mail addresses, from other clients, than any counter remembers.
    for (qsizetype i = 0; i < WindowCounter::rememberedKeys + 50; ++i)
        failedSignIn(QStringLiteral("client %1").arg(i), QStringLiteral("e-mail %1").arg(i));

    int checked = 0;
    for (int i = 0; i < 10; ++i) {
        try {
            failedSignIn(QStringLiteral("guess %1").arg(i), "ada");
            ++checked;
        } catch (const StoreError& error) {
            EXPECT_EQ(error.code(), StoreError::tooManyRequests);
        }
    }
    EXPECT_EQ(checked, 0);
}

} // namespace
