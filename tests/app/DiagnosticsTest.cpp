/*
 * Unit tests of small pieces of application support code: the memory gauge's colour rule and
 * shared refresh timer, values read from the bundle's information dictionary, Binding's
 * conversions, the help view's links and the built-in legal documents. The gauge tests work on the
 * shared MemoryInfo. They swap in a fixed measurement and put the previous one back at the end.
 * They rely on no gauge being left on screen by earlier tests.
 */
#include "app/Binding.h"
#include "app/Bundle.h"
#include "app/HelpView.h"
#include "app/MemoryIndicator.h"
#include "app/PrivacyPolicy.h"
#include "ui/ProgressCircle.h"
#include "app/UserAggrement.h"
#include "core/MemoryInfo.h"

#include <QTest>
#include <QTimer>
#include <cmath>
#include <gtest/gtest.h>

using namespace quillmarsh;

TEST(MemoryIndicatorTest, ColourRuleAndArc) {
    struct Case {
        float progress;
        const char* colour;
        double arc;
    } cases[] = {{0.0f, "green", 0.0}, {0.29f, "green", 0.29f}, {0.3f, "yellow", 0.3f}, {0.79f, "yellow", 0.79f},
                 {0.8f, "red", 0.8f}, {1.5f, "red", 1.0}, {std::nanf(""), "red", 0.0}};
    // Below 0.3 is green, from 0.3 to below 0.8 yellow, from 0.8 red; the arc is clamped to 1, and
    // NaN reads as red with an empty arc.
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressCircle::colourName(c.progress), c.colour) << c.progress;
        EXPECT_DOUBLE_EQ(ProgressCircle::arcFraction(c.progress), c.arc) << c.progress;
    }
}

TEST(MemoryIndicatorTest, GaugeShowsTheMonitorsFractionInItsColour) {
    MemoryInfo& info = MemoryInfo::shared();
    // 0.85 of the budget lies past the 0.8 threshold, so the gauge must turn red once the update
    // is seen.
    auto previous = info.setMeasurement([] { return quint64(0.85 * double(MemoryInfo::budget)); });
    MemoryIndicator gauge(info);
    gauge.show();
    info.updateMemoryUsage();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gauge.colourName() == "red"; }));
    EXPECT_NEAR(gauge.circle()->progress(), 0.85, 1e-6);
    info.setMeasurement(previous);
}

TEST(MemoryIndicatorTest, OneRefreshTimerRunsWhileAnyGaugeIsOnScreen) {
    MemoryInfo& info = MemoryInfo::shared();
    ASSERT_EQ(MemoryIndicator::gaugesOnScreen(), 0);
    EXPECT_EQ(info.timer(), nullptr);
    MemoryIndicator first(info);
    MemoryIndicator second(info);
    first.show();
    QTimer* timer = info.timer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);

    second.show();
    ASSERT_NE(info.timer(), nullptr);
    EXPECT_NE(info.timer(), timer) << "a gauge coming on screen starts a fresh timer";
    QPointer<QTimer> old(timer);
    // The replaced timer goes by a deferred delete, so flushing those events must destroy it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull()) << "and leaves no second timer running";

    first.hide();
    ASSERT_NE(info.timer(), nullptr) << "the other window's gauge keeps refreshing";
    EXPECT_TRUE(info.timer()->isActive());
    second.hide();
    // With no gauge on screen the timer is dropped entirely, not merely stopped.
    EXPECT_EQ(info.timer(), nullptr);
    EXPECT_EQ(MemoryIndicator::gaugesOnScreen(), 0);
}

TEST(BundleTest, MissingOrNonTextValuesReadAsTheWarningSign) {
    const Bundle none(std::nullopt);
    EXPECT_EQ(none.appVersionLong(), QString::fromUtf8("\xE2\x9A\xA0\xEF\xB8\x8F"));
    // Only text values count: the number under CFBundleVersion and the missing name both read as
    // the fallback.
    const Bundle bundle(QVariantMap{{"CFBundleShortVersionString", "2.1"},
                                    {"CFBundleVersion", 42},
                                    {"NSHumanReadableCopyright", "A\\\\nB\\nC"}});
    EXPECT_EQ(bundle.appVersionLong(), "2.1");
    EXPECT_EQ(bundle.appBuild(), Bundle::fallback()) << "a number is not text";
    EXPECT_EQ(bundle.appName(), Bundle::fallback());
    // The source holds A, two backslashes, n, B, one backslash, n, C; only the first pair becomes
    // a line break.
    EXPECT_EQ(bundle.copyright(), "A\nB\\nC") << "only a doubled backslash before n breaks the line";
    EXPECT_EQ(none.copyright(), Bundle::fallback());
}

TEST(BindingTest, ConversionsTruncateTowardZeroAndIgnoreNonFiniteWrites) {
    int stored = 7;
    const Binding<int> integer([&] { return stored; }, [&](int v) { stored = v; });
    const auto asDouble = Binding<double>::convert(integer);
    EXPECT_EQ(asDouble.get(), 7.0);
    // Writes truncate toward zero: 2.9 stores 2 and -2.9 stores -2; NaN and infinity are ignored,
    // and 1e300 saturates at the largest int.
    asDouble.set(2.9);
    EXPECT_EQ(stored, 2);
    asDouble.set(-2.9);
    EXPECT_EQ(stored, -2);
    EXPECT_EQ(asDouble.get(), -2.0);
    asDouble.set(std::nan(""));
    asDouble.set(INFINITY);
    EXPECT_EQ(stored, -2);
    asDouble.set(1e300);
    EXPECT_EQ(stored, std::numeric_limits<int>::max());

    double value = -3.7;
    const Binding<double> floating([&] { return value; }, [&](double v) { value = v; });
    const auto asInt = Binding<qint64>::convert(floating);
    EXPECT_EQ(asInt.get(), -3);
    asInt.set(5);
    EXPECT_EQ(value, 5.0);
    // Reading a NaN double through the qint64 binding gives 0.
    value = std::nan("");
    EXPECT_EQ(asInt.get(), 0);
}

TEST(HelpViewTest, MailLinksCarryTheirQueriesUnchanged) {
    EXPECT_EQ(HelpView::helpLink().scheme(), "mailto");
    // Compared fully encoded, so spaces, brackets, commas and question marks must stay
    // percent-escaped exactly as given.
    EXPECT_TRUE(HelpView::helpLink().toString(QUrl::FullyEncoded).endsWith(
        "?subject=%5BHelp%5D%20Summerize%20your%20question%20here&body=We%20would%20be%20happy%20to%20help%20you%20"
        "with%20any%20questions%20you%20may%20have.%20Could%20you%20please%20provide%20a%20description%20of%20your%20"
        "question%3F"));
    EXPECT_TRUE(HelpView::feedbackLink().toString(QUrl::FullyEncoded).endsWith(
        "?subject=%5BFeedback%5D%20Summerize%20your%20feedback%20here&body=If%20you%20experience%20any%20issues%20or%20"
        "suspect%20any%20misuse%20of%20this%20product%2C%20please%20do%20not%20hesitate%20to%20report%20it%20to%20us."));
    EXPECT_EQ(HelpView::documentationLink().path(), "/");
    EXPECT_TRUE(HelpView::versionText().startsWith("QuillMarsh Version: "));
}

TEST(LegalTextsTest, BothDocumentsAreBuiltInAndRendered) {
    UserAggrement agreement;
    PrivacyPolicy privacy;
    EXPECT_TRUE(agreement.toPlainText().contains("Scope of Use"));
    EXPECT_TRUE(agreement.markdownText().contains("(mailto:support@"));
    // The documents are markdown rendered to plain text, so no bold markers may remain.
    EXPECT_FALSE(agreement.toPlainText().contains("**")) << "rendered, not raw";
    EXPECT_TRUE(privacy.toPlainText().contains("Information We Collect"));
    EXPECT_EQ(UserAggrement::title(), "User Agreement");
    EXPECT_EQ(PrivacyPolicy::title(), "Privacy Policy");
}
