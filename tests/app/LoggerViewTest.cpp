/*
 * Tests the console log viewer against the shared ConsoleLogStore. First a pure filter is checked
 * case by case. Then a shown LoggerView is driven through store pushes and clears, row activation,
 * and a burst of records. The model must follow the store while the level and search filters
 * persist. Each widget test first empties the shared store and waits until it reads as empty, so
 * no records carry over between tests.
 */
#include "app/ConsoleLogModel.h"
#include "app/LoggerView.h"

#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

LogEntry entry(const QString& label, LogLevel level, const QString& message) {
    // Each entry carries the showInConsole metadata flag set to true.
    return {label, level, message, LogMetadata{{"showInConsole", "true"}}};
}

void resetStore() {
    ConsoleLogStore::shared()->clear();
    // Polls rather than assuming the clear has taken effect by the time clear() returns.
    ASSERT_TRUE(QTest::qWaitFor([] { return ConsoleLogStore::shared()->store().isEmpty(); }));
}

void push(const LogEntry& e) {
    ConsoleLogStore::shared()->pushMessage(e.label, e.level, e.message, e.metadata);
}

} // namespace

TEST(LoggerViewTest, FiltersByExactLevelAndCaseInsensitiveMessageSearch) {
    const QList<LogEntry> store{entry("Net", LogLevel::info, "Fetch started"), entry("Net", LogLevel::warning, "slow FETCH"),
                                entry("Fetch", LogLevel::error, "timeout"), entry("Ui", LogLevel::critical, "crash")};
    // Each case pairs an optional exact level and a search string with the messages expected, in
    // store order. In the last case both filters must hold: "crash" is critical, not error, so
    // nothing is left.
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
        // Streaming the search string identifies which case failed.
        EXPECT_EQ(shown, c.messages) << c.search.toStdString();
    }
    // The first label stands for no level filter; the rest run from trace to critical.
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
    ConsoleLogModel* model = view.entriesModel();
    // Pushed records reach the model asynchronously, so the row count is awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 2; }));
    // A row reads as the label, a colon and the message.
    EXPECT_EQ(model->index(1).data().toString(), "A: second");

    // A search that matches nothing empties the model but keeps the section shown. Whether the
    // section is shown follows the store, not the filtered rows.
    view.setSearchText("nothing matches");
    EXPECT_TRUE(view.entriesSectionShown());
    EXPECT_EQ(model->rowCount(), 0);

    view.setLogLevel(LogLevel::error);
    ConsoleLogStore::shared()->clear();
    // Only the store emptying hides the section; the search text and level picker keep their
    // values.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.entriesSectionShown(); }));
    EXPECT_EQ(view.searchText(), "nothing matches");
    EXPECT_EQ(view.levelPicker()->currentText(), "Error");
}

TEST(LoggerViewTest, ActivatingARowOpensTheWholeEntry) {
    resetStore();
    // The message is 40 copies of the phrase, so the detail must show text that a row would not.
    const QString longMessage = QString("very long message ").repeated(40);
    push(entry("Evaluator", LogLevel::notice, longMessage));
    LoggerView view(ConsoleLogStore::shared());
    view.resize(500, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.entriesModel()->rowCount() == 1; }));
    QSignalSpy activated(&view, &LoggerView::entryActivated);
    QListView* list = view.entriesList();
    // A single click on the centre of row 0 counts as one activation.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(view.entriesModel()->index(0)).center());
    ASSERT_EQ(activated.count(), 1);
    list->setFocus();
    // With focus on the list, Return activates the current row a second time.
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_EQ(activated.count(), 2) << "Return opens the current row";

    LoggerViewDetail detail(activated.first().first().value<LogEntry>());
    // The detail gives the label, the level in lower case and the full message, unshortened.
    EXPECT_EQ(detail.lines(), QStringList({"Label: Evaluator", "Level: notice", longMessage}));
}

// A console over a full store builds the widgets of an empty one: records
// that arrive are appended to the model in a few updates, older rows leave
// as the store drops them, and a typed search filters the model.
TEST(LoggerViewTest, BuildsWhatIsOnScreenWhateverTheStoreHolds) {
    resetStore();
    LoggerView view(ConsoleLogStore::shared());
    view.resize(500, 600);
    view.show();
    push(entry("A", LogLevel::info, "one"));
    ConsoleLogModel* model = view.entriesModel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 1; }));
    // This is the widget count with one row. Later counts must match it, so rows never become
    // widgets.
    const qsizetype widgetsForOne = view.findChildren<QWidget*>().size();

    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    for (int i = 0; i < 800; ++i)
        push(entry("Script", i % 2 ? LogLevel::info : LogLevel::error, QString("line %1").arg(i)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->rowCount() == 512 && !model->updatePending(); }));
    EXPECT_EQ(model->entry(0).message, "line 288") << "the rows the store dropped are gone";
    EXPECT_EQ(model->entry(511).message, "line 799");
    EXPECT_EQ(reset.count(), 0) << "records are appended, not the list rebuilt";
    // Three rowsInserted signals at most for 800 pushes means records are batched, not inserted
    // one by one.
    EXPECT_LE(inserted.count(), 3) << "records that arrive together are shown together";
    EXPECT_EQ(view.findChildren<QWidget*>().size(), widgetsForOne);

    QTest::keyClicks(view.findChild<QLineEdit*>(), "LINE 7");
    EXPECT_EQ(model->rowCount(), 100); // "line 7", "line 70" .. "line 799" but not the dropped ones below 288
    EXPECT_EQ(view.findChildren<QWidget*>().size(), widgetsForOne);
}
