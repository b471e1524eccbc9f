/*
 * Checks the process-wide memory monitor. A replaceable measurement function feeds getMemoryUsage,
 * and updateMemoryUsage turns the measured bytes into a fraction of a fixed budget. The published
 * progress only shows up later on the GUI thread, so each check waits for it. A failing
 * measurement throws from updateMemoryUsage, while timerTick only counts the failure and keeps the
 * last progress.
 */
#include "DocumentTestSupport.h"

#include "core/MemoryInfo.h"

#include <QSignalSpy>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class MemoryInfoTest : public ::testing::Test {
protected:
    // The monitor is a shared singleton, so an empty measurement is handed back here to put the
    // real one in place for the next test.
    ~MemoryInfoTest() override { monitor.setMeasurement({}); }

    void measure(std::function<quint64()> measurement) { monitor.setMeasurement(std::move(measurement)); }

    MemoryInfo& monitor = MemoryInfo::shared();
};

TEST_F(MemoryInfoTest, PublishesResidentMemoryOverTheFixedBudgetOnTheGuiThread) {
    QSignalSpy changes(&monitor, &MemoryInfo::progressChanged);
    // The expected fractions imply a budget of 2^33 bytes. 2^32 gives 0.5, the extra 4096 adds
    // 4096 / 2^33 = 2^-21, and 3·2^32 gives 1.5, so usage above the budget is not clamped at 1.
    for (const auto& measured : QList<std::pair<quint64, float>>{
             {quint64(1) << 32, 0.5f}, {(quint64(1) << 32) + 4096, 0.5f + 1.0f / (1 << 21)}, {quint64(3) << 32, 1.5f}}) {
        const quint64 bytes = measured.first;
        const float fraction = measured.second;
        measure([bytes] { return bytes; });
        EXPECT_EQ(monitor.getMemoryUsage(), std::make_pair(bytes, MemoryInfo::budget));
        EXPECT_EQ(monitor.updateMemoryUsage(), fraction);
        // The returned fraction is immediate, but progress() changes only once the GUI thread has
        // applied it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return monitor.progress() == fraction; }));
    }
    EXPECT_EQ(changes.count(), 3);
}

TEST_F(MemoryInfoTest, TheRealMeasurementReadsThisProcess) {
    const auto [used, budget] = monitor.getMemoryUsage();
    EXPECT_GT(used, 1u << 20);
    EXPECT_LT(used, budget);
}

TEST_F(MemoryInfoTest, FailedTicksAreCountedAndKeepTheLastValue) {
    measure([] { return quint64(1) << 30; });
    monitor.updateMemoryUsage();
    // 2^30 of a 2^33 budget is 0.125.
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.progress() == 0.125f; }));

    measure([]() -> quint64 { throw std::runtime_error("no statm"); });
    EXPECT_THROW(monitor.updateMemoryUsage(), EvaluationError);
    monitor.timerTick();
    monitor.timerTick();
    // Each failed tick adds one to the count, and neither tick touches the published progress.
    EXPECT_TRUE(QTest::qWaitFor([&] { return monitor.tickFailureCount() == 2; }));
    EXPECT_EQ(monitor.progress(), 0.125f);

    measure([] { return quint64(1) << 31; });
    monitor.timerTick();
    // One good tick resets the failure count to zero and publishes 2^31 / 2^33 = 0.25.
    EXPECT_TRUE(QTest::qWaitFor([&] { return monitor.tickFailureCount() == 0 && monitor.progress() == 0.25f; }));
}

} // namespace
