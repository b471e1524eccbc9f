#include "app/LoggerView.h"
#include "ui/FormSection.h"

#include <QComboBox>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

LogEntry entry(const QString& label, LogLevel level, const QString& message) {
    return {label, level, message, LogMetadata{{"showInConsole", "true"}}};
}

void resetStore() {
    ConsoleLogStore::shared()->clear();
    ASSERT_TRUE(QTest::qWaitFor([] { return ConsoleLogStore::shared()->store().isEmpty(); }));
}

void push(const LogEntry& e) {
    ConsoleLogStore::shared()->pushMessage(e.label, e.level, e.message, e.metadata);
}

} // namespace

TEST(LoggerViewTest, FiltersByExactLevelAndCaseInsensitiveMessageSearch) {
    const QList<LogEntry> store{entry("Net", LogLevel::info, "Fetch started"), entry("Net", LogLevel::warning, "slow FETCH"),
                                entry("Fetch", LogLevel::error, "timeout"), entry("Ui", LogLevel::critical, "crash")};
    struct Case {
        std::optional<LogLevel> level;
        QString search;
        QStringList messages;
    } cases[] = {
        {std::nullopt, "", {"Fetch started", "slow FETCH", "timeout", "crash"}},
        {std::nullopt, "FeTcH", {"Fetch started", "slow FETCH"}}, // the label "Fetch" is not searched
        {LogLevel::warning, "", {"slow FETCH"}},                  // exact level, not a minimum
        {LogLevel::error, "crash", {}},
    };
    for (const Case& c : cases) {
        QStringList shown;
        for (const LogEntry& e : LoggerView::filteredEntries(store, c.level, c.search))
            shown << e.message;
        EXPECT_EQ(shown, c.messages) << c.search.toStdString();
    }
    EXPECT_EQ(LoggerView::levelLabels(),
              QStringList({"All", "Trace", "Debug", "Info", "Notice", "Warning", "Error", "Critical"}));
}

TEST(LoggerViewTest, EntriesSectionFollowsTheStoreAndClearKeepsTheFilters) {
    resetStore();
    LoggerView view(ConsoleLogStore::shared());
    view.show();
    EXPECT_FALSE(view.entriesSectionShown()) << "an empty store shows only the picker";

    push(entry("A", LogLevel::info, "first"));
    push(entry("A", LogLevel::error, "second"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.entriesSection()->rowCount() == 2; }));
    EXPECT_EQ(static_cast<FormRow*>(view.entriesSection()->row(1))->title(), "A: second");

    view.setSearchText("nothing matches");
    EXPECT_TRUE(view.entriesSectionShown());
    EXPECT_EQ(view.entriesSection()->rowCount(), 0);

    view.setLogLevel(LogLevel::error);
    ConsoleLogStore::shared()->clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.entriesSectionShown(); }));
    EXPECT_EQ(view.searchText(), "nothing matches");
    EXPECT_EQ(view.levelPicker()->currentText(), "Error");
}

TEST(LoggerViewTest, ActivatingARowOpensTheWholeEntry) {
    resetStore();
    const QString longMessage = QString("very long message ").repeated(40);
    push(entry("Evaluator", LogLevel::notice, longMessage));
    LoggerView view(ConsoleLogStore::shared());
    view.resize(500, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.entriesSection()->rowCount() == 1; }));
    QSignalSpy activated(&view, &LoggerView::entryActivated);
    QTest::mouseClick(view.entriesSection()->row(0), Qt::LeftButton);
    ASSERT_EQ(activated.count(), 1);

    LoggerViewDetail detail(activated.first().first().value<LogEntry>());
    EXPECT_EQ(detail.lines(), QStringList({"Label: Evaluator", "Level: notice", longMessage}));
}
