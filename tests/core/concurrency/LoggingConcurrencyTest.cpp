/*
 * Checks that ConsoleLogStore hands pushes from worker threads over to the GUI thread without
 * losing any or reordering one thread's pushes. It also checks that one Logger used from several
 * threads loses no records.
 */
#include "../LogStoreTestSupport.h"
#include "core/ConsoleLogStore.h"
#include "core/Logger.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

using namespace quillmarsh;
using quillmarsh::test::emptyStore;
using quillmarsh::test::flushPosted;

namespace {

} // namespace

// Four threads push 100 messages each. Every storeChanged must arrive on the GUI thread, and
// flushPosted runs the posted pushes before the store is read.
TEST(ConsoleLogStore, PushesFromWorkerThreadsLandOnTheGuiThreadInOrder) {
    ConsoleLogStore* store = emptyStore();
    EXPECT_EQ(store->thread(), QCoreApplication::instance()->thread());
    bool changedOnGuiThread = true;
    QObject::connect(store, &ConsoleLogStore::storeChanged, store,
                     [&] { changedOnGuiThread &= QThread::currentThread() == qApp->thread(); });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([store, t] {
            for (int i = 0; i < 100; ++i)
                store->pushMessage(QString("T%1").arg(t), LogLevel::info, QString::number(i), std::nullopt);
        });
    for (auto& worker : workers)
        worker.join();
    flushPosted();
    const QList<LogEntry> entries = store->store();
    ASSERT_EQ(entries.size(), 400);
    EXPECT_TRUE(changedOnGuiThread);
    // Pushes from different threads may interleave, but each label's messages must read 0 to 99 in
    // order.
    for (int t = 0; t < 4; ++t) { // each thread's pushes keep their order
        int next = 0;
        for (const LogEntry& e : entries)
            if (e.label == QString("T%1").arg(t)) {
                EXPECT_EQ(e.message, QString::number(next++));
            }
        EXPECT_EQ(next, 100);
    }
    // Clearing and flushing leaves the store empty for later tests.
    store->clear();
    flushPosted();
}

TEST(Logger, ManyThreadsLogThroughOneLogger) {
    test::LogCapture capture;
    // static lets the capture-less worker lambdas reach it; 4 threads × 50 = 200 records.
    static Logger shared("Worker");
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([] {
            for (int i = 0; i < 50; ++i)
                shared.info(QString::number(i));
        });
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(capture.records("Worker").size(), 200);
}
