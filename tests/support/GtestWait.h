#pragma once

#include <QTest>
#include <gtest/gtest.h>

// Waits (processing events) until the condition holds; a gtest failure otherwise.
// QTRY_* report to QTestLib only, which a gtest run never sees: a wait that timed
// out there ends the test early as a pass.
#define WAIT_FOR(condition) \
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, 30000)) << "waited for: " #condition
#define WAIT_EQ(actual, expected)                                                            \
    do {                                                                                     \
        (void)QTest::qWaitFor([&] { return (actual) == (expected); }, 30000);                \
        ASSERT_EQ(actual, expected);                                                         \
    } while (false)
