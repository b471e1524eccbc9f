/*
 * Checks that json::appendTime writes each UTC millisecond count as the same quoted ISO text, with
 * milliseconds, that Qt's own QDateTime formatting gives.
 */
#include "service/StoreReply.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace quillmarsh;

TEST(StoreReplyTime, WritesWhatQtWritesForUtcTimes)
{
    const qint64 cases[] = {
        0,                                                                          // the epoch
        -1,                                                                         // just before it
        QDateTime(QDate(2024, 2, 29), QTime(23, 59, 59, 999), Qt::UTC).toMSecsSinceEpoch(), // a leap day
        QDateTime(QDate(2000, 3, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch(),    // after a 400-year leap day
        QDateTime(QDate(2100, 3, 1), QTime(12, 30, 5, 7), Qt::UTC).toMSecsSinceEpoch(), // 2100 is no leap year
        QDateTime(QDate(1969, 12, 31), QTime(0, 0, 0, 1), Qt::UTC).toMSecsSinceEpoch(),
        QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC).toMSecsSinceEpoch(),
        QDateTime::currentMSecsSinceEpoch(),
    };
    for (const qint64 ms : cases) {
        QByteArray written;
        json::appendTime(written, ms);
        // The expected text comes from Qt rather than being written out, so negative counts before
        // the epoch are held to Qt's rendering too.
        const QString expected = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
        // Since `written` starts empty, appendTime must add exactly the two quotes around that
        // text; streaming `ms` names the failing case.
        EXPECT_EQ(written, '"' + expected.toUtf8() + '"') << ms;
    }
}
