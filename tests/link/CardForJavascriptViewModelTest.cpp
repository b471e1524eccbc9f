/*
 * Exercises CardForJavascriptViewModel as a poller over a paired ConnectionManager. Once the
 * manager reports a ready result, the poller downloads the code pack and the compilation result,
 * holds them, deletes the result on the peer, logs each step under JSEdit and calls its callback.
 * Polling pairs on construction with a peer that already holds a pack and a result, and polls
 * every 40 ms. The tests cover one pull per result, keeping held data when a download fails,
 * holding new code after a failed deletion, no overlapping updates, silence before pairing, and
 * timer handling on start and stop.
 */
#include "LinkTestSupport.h"

#include "link/CardForJavascriptViewModel.h"
#include "support/LogCapture.h"

#include <QTimer>

using namespace quillmarsh;
using namespace quillmarsh::test;
using Fault = EditorLinkPeer::Fault;

namespace {

// A paired link whose peer holds a result, and a fast poller on it.
struct Polling : PairedLink {
    // The pack and result are set before pairing, so the first ready flag finds them in place.
    // pair returns an empty string on success.
    Polling() : poller(&manager, nullptr, std::chrono::milliseconds(40)) {
        peer.setCodePack("PK-pack-1");
        peer.setCompilationResult("code-1");
        EXPECT_EQ(pair(), QString());
    }
    // Counts relative to the current total, so it waits for n more /tick requests, not n in all.
    bool waitForTicks(int n) {
        const int start = peer.count("GET", QStringLiteral("/tick"));
        return waitFor([&] { return peer.count("GET", QStringLiteral("/tick")) >= start + n; });
    }
    int messages(const QString& text) const {
        int n = 0;
        for (const auto& r : log.records(QStringLiteral("JSEdit")))
            n += r.message.startsWith(text) ? 1 : 0;
        return n;
    }
    LogCapture log;
    CardForJavascriptViewModel poller;
};

} // namespace

TEST(LiveEditPoller, PullsHoldsAndDeletesAResultOnce) {
    Polling p;
    int callbacks = 0;
    p.poller.setCallback([&] { ++callbacks; });
    p.poller.startListening();
    p.peer.setCompilationResultReady(true);
    ASSERT_TRUE(waitFor([&] { return p.poller.holdingCode().has_value(); }));
    EXPECT_EQ(p.poller.holdingCode(), QByteArray("code-1"));
    EXPECT_EQ(p.poller.holdingCodePack(), QByteArray("PK-pack-1"));
    // "update completed" is awaited on its own before the callback count and the single delete are
    // checked.
    ASSERT_TRUE(waitFor([&] { return p.messages(QStringLiteral("update completed")) == 1; }));
    EXPECT_TRUE(p.poller.lastUpdate().has_value());
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(p.peer.count("DELETE", QStringLiteral("/compilationResult")), 1);
    EXPECT_EQ(p.tempFiles(), QStringList());

    // The flag read true until the next tick; no second update follows.
    ASSERT_TRUE(p.waitForTicks(4));
    // A single /codePack request across four more ticks shows that the still-true flag did not
    // start a second update.
    EXPECT_EQ(p.peer.count("GET", QStringLiteral("/codePack")), 1);
    EXPECT_FALSE(p.manager.compilationResultReady());

    const QStringList lines = p.log.lines();
    // The first five raw lines trace one update: start, the two file URLs, the result size, the
    // loaded sizes (6 bytes for "code-1", 9 for "PK-pack-1"), then the delete.
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("update start"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("packUrl: file://")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral(", resultUrl: file://")));
    EXPECT_EQ(lines[2], QStringLiteral("result 6 bytes"));
    EXPECT_EQ(lines[3], QStringLiteral("load complete 6 bytes 9 bytes"));
    EXPECT_EQ(lines[4], QStringLiteral("delete complete"));
    for (const auto& r : p.log.records(QStringLiteral("JSEdit"))) {
        // Only "update completed" is marked for the console; "start listening" carries no
        // metadata.
        if (r.message == QLatin1String("update completed")) {
            EXPECT_EQ(r.metadata.value(QStringLiteral("showInConsole")), QStringLiteral("true"));
        } else if (r.message == QLatin1String("start listening")) {
            EXPECT_TRUE(r.metadata.isEmpty());
        }
    }

    // A later result replaces what is held.
    p.peer.setCompilationResult("code-2");
    p.peer.setCompilationResultReady(true);
    ASSERT_TRUE(waitFor([&] { return p.poller.holdingCode() == QByteArray("code-2"); }));
}

TEST(LiveEditPoller, FailedDownloadKeepsWhatWasHeld) {
    Polling p;
    p.poller.startListening();
    p.poller.setHoldingCode(QByteArray("old"));
    p.poller.setHoldingCodePack(QByteArray("old-pack"));
    // Each download is faulted in turn. Each pass must leave the held code, the held pack and
    // lastUpdate as they were, and must never reach the delete.
    for (const QString& exchange : {QStringLiteral("codePack"), QStringLiteral("compilationResult")}) {
        p.log.clear();
        p.peer.setFault(exchange, Fault::notFound);
        p.peer.setCompilationResultReady(true);
        // Two failure lines are awaited, so more than one attempt under the same fault is covered.
        ASSERT_TRUE(waitFor([&] { return p.messages(QStringLiteral("fail to update: ")) >= 2; }));
        EXPECT_TRUE(p.log.contains(QStringLiteral("fail to update: invalidResponse(\"download failure\")")));
        EXPECT_EQ(p.poller.holdingCode(), QByteArray("old"));
        EXPECT_EQ(p.poller.holdingCodePack(), QByteArray("old-pack"));
        EXPECT_EQ(p.poller.lastUpdate(), std::nullopt);
        EXPECT_EQ(p.messages(QStringLiteral("update completed")), 0);
        EXPECT_EQ(p.peer.count("DELETE", QStringLiteral("/compilationResult")), 0);
        p.peer.setFault(exchange, Fault::none);
        p.peer.setCompilationResultReady(false);
        // Clearing the fault and the flag, then waiting until no update runs, resets the link
        // before the next exchange is faulted.
        ASSERT_TRUE(waitFor([&] { return !p.poller.isUpdating() && !p.manager.compilationResultReady(); }));
    }
    EXPECT_EQ(p.tempFiles(), QStringList());
}

TEST(LiveEditPoller, FailedDeletionStillHoldsTheNewCode) {
    Polling p;
    bool called = false;
    p.poller.setCallback([&] { called = true; });
    p.peer.setFault(QStringLiteral("delete"), Fault::code500);
    p.poller.startListening();
    p.peer.setCompilationResultReady(true);
    ASSERT_TRUE(waitFor([&] { return p.log.contains(QStringLiteral("fail to update: invalidResponse(\"deletion failure\")")); }));
    // The new code is already held when the deletion fails, yet lastUpdate stays empty and the
    // callback is not called.
    EXPECT_EQ(p.poller.holdingCode(), QByteArray("code-1"));
    EXPECT_EQ(p.poller.lastUpdate(), std::nullopt);
    EXPECT_FALSE(called);
    EXPECT_EQ(p.tempFiles(), QStringList());
}

TEST(LiveEditPoller, UpdatesNeverOverlap) {
    Polling p;
    // A hanging /codePack keeps the first update open across later ticks.
    p.peer.setFault(QStringLiteral("codePack"), Fault::hang);
    p.poller.startListening();
    p.peer.setCompilationResultReady(true);
    ASSERT_TRUE(waitFor([&] { return p.poller.isUpdating(); }));
    ASSERT_TRUE(p.waitForTicks(5));
    // Five more ticks with only one /codePack request show that ticks during an update do not
    // start another.
    EXPECT_EQ(p.peer.count("GET", QStringLiteral("/codePack")), 1);
}

TEST(LiveEditPoller, NothingHappensBeforePairing) {
    LogCapture log;
    ConnectionManager manager;
    // Without a pairing, the 10 ms poller writes only its "start listening" record and no raw
    // lines, and never starts an update.
    CardForJavascriptViewModel poller(&manager, nullptr, std::chrono::milliseconds(10));
    poller.startListening();
    QTest::qWait(200);
    EXPECT_FALSE(poller.isUpdating());
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(log.records().size(), 1); // "start listening"
}

TEST(LiveEditPoller, StartingTwiceKeepsOneTimerAndStoppingDropsHeldCode) {
    LogCapture log;
    ConnectionManager manager;
    CardForJavascriptViewModel poller(&manager);
    // Stopping a poller that never started still logs "stop listening".
    poller.stopListening();
    ASSERT_EQ(log.records().size(), 1);
    EXPECT_EQ(log.records()[0].message, QStringLiteral("stop listening"));

    poller.startListening();
    poller.startListening();
    QTest::qWait(20);
    int active = 0;
    // Only direct QTimer children are counted; starting twice must leave exactly one active.
    for (QTimer* timer : poller.findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        active += timer->isActive() ? 1 : 0;
    EXPECT_EQ(active, 1);

    poller.setHoldingCode(QByteArray("x"));
    poller.setHoldingCodePack(QByteArray("y"));
    log.clear();
    // Stopping clears both the held code and the held pack, and logs that it invalidated the
    // timer.
    poller.stopListening();
    EXPECT_FALSE(poller.isListening());
    EXPECT_EQ(poller.holdingCode(), std::nullopt);
    EXPECT_EQ(poller.holdingCodePack(), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("timer found, invalidating")));
}
