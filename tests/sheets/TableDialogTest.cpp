/*
 * Tests the table dialog. TablePresenter holds a TableRecord and a completion callback, and
 * TableView shows its rows as cards in a list view under a navigation bar with the table title.
 * TableFixture builds the presenter before the view and records every answer. OK answers with no
 * error and Cancel with a userCancel error, and only the first press answers. The card tests check
 * that only the hovered or opened card is built from labels, and that the number of widgets does
 * not grow with the number of rows.
 */
#include "ui/NavigationBar.h"
#include "sheets/TableView.h"
#include "script/TablePresenter.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Two columns and two rows sharing one id; the second row has one value fewer than there are
// columns.
TableRecord sampleTable() {
    TableRecord table;
    table.title = QStringLiteral("Fruit");
    table.columns = {TableColumnRecord{QStringLiteral("c1"), QStringLiteral("Name")},
                     TableColumnRecord{QStringLiteral("c2"), QStringLiteral("Price")}};
    table.rows = {TableRowRecord{QStringLiteral("r"), {QStringLiteral("Apple"), QStringLiteral("1.20")}},
                  TableRowRecord{QStringLiteral("r"), {QStringLiteral("Pear")}}};
    return table;
}

// Texts of all labels with the given object name under root, in findChildren order.
QStringList texts(const QWidget& root, const char* name) {
    QStringList out;
    for (auto* label : root.findChildren<QLabel*>(QLatin1String(name)))
        out << label->text();
    return out;
}

struct TableFixture {
    TableFixture()
        : presenter(sampleTable(), [this](std::optional<EvaluationError> e) { answers.append(e); }), view(&presenter) {
        view.resize(500, 600);
        view.show();
    }
    QPushButton* button(const char* name) { return view.findChild<QPushButton*>(QLatin1String(name)); }

    QList<std::optional<EvaluationError>> answers;
    // Declared before view, so the presenter is built first and destroyed after the view that
    // points to it.
    TablePresenter presenter;
    TableView view;
};

} // namespace

TEST(TableDialog, ShowsEveryRowAsHeadingValueLinesUnderTheTitle) {
    TableFixture f;
    EXPECT_EQ(f.view.findChild<NavigationBar*>()->title(), QStringLiteral("Fruit"));
    ASSERT_EQ(f.view.rowsView()->model()->rowCount(), 2);
    // Rows sharing an id are both shown; a short row has no line for the missing cell.
    using Lines = QList<std::pair<QString, QString>>;
    // lines pairs each value with the heading of its column.
    EXPECT_EQ(TableView::lines(f.presenter.table(), 0), (Lines{{"Name", "Apple"}, {"Price", "1.20"}}));
    EXPECT_EQ(TableView::lines(f.presenter.table(), 1), (Lines{{"Name", "Pear"}}));
    // A value beyond the last column is shown under an empty heading.
    TableRecord wide = sampleTable();
    wide.rows[0].values << QStringLiteral("extra");
    EXPECT_EQ(TableView::lines(wide, 0).last(), (std::pair<QString, QString>{QString(), "extra"}));
}

// The card under the mouse is made of labels, so its values can be selected
// as before; the other cards are painted.
TEST(TableDialog, TheCardUnderTheMouseHasSelectableValues) {
    TableFixture f;
    QListView* rows = f.view.rowsView();
    // Waits until row 1 has been laid out, so its rectangle can be hovered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rows->visualRect(rows->model()->index(1, 0)).height() > 0; }));
    // Before any hover, no card is made of labels.
    EXPECT_TRUE(texts(f.view, "tableValue").isEmpty());
    QTest::mouseMove(rows->viewport(), rows->visualRect(rows->model()->index(1, 0)).center());
    EXPECT_EQ(texts(f.view, "tableHeading"), QStringList{QStringLiteral("Name")});
    EXPECT_EQ(texts(f.view, "tableValue"), QStringList{QStringLiteral("Pear")});
    // Opening card 0 replaces the hovered card's labels. The old ones go through deferred
    // deletion, so posted deletes are flushed before the labels are counted.
    f.view.openCard(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(texts(f.view, "tableValue"), (QStringList{QStringLiteral("Apple"), QStringLiteral("1.20")}));
    auto* value = f.view.findChild<QLabel*>(QStringLiteral("tableValue"));
    EXPECT_TRUE(value->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// A large table builds what a small one does: cards are painted as they come
// on screen, not made of widgets, and the rows are measured a batch at a time.
TEST(TableDialog, ALargeTableBuildsWhatASmallOneDoes) {
    auto widgetsFor = [](int rows) {
        TableRecord table = sampleTable();
        table.rows.clear();
        for (int i = 0; i < rows; ++i)
            table.rows.append(TableRowRecord{QString(), {QString::number(i), "a", "b", "c", "d"}});
        TablePresenter presenter(table, [](auto) {});
        TableView view(&presenter);
        view.resize(500, 600);
        view.show();
        QListView* list = view.rowsView();
        // Shown and answering at once: the first card is laid out.
        EXPECT_TRUE(QTest::qWaitFor([&] { return list->visualRect(list->model()->index(0, 0)).height() > 0; }));
        // Counts every widget under the view once the first card is laid out.
        return view.findChildren<QWidget*>().size();
    };
    // 2000 rows must build as many widgets as one row.
    EXPECT_EQ(widgetsFor(2000), widgetsFor(1));
}

TEST(TableDialog, OkAnswersWithoutError) {
    TableFixture f;
    QTest::mouseClick(f.button("okButton"), Qt::LeftButton);
    ASSERT_EQ(f.answers.size(), 1);
    EXPECT_FALSE(f.answers[0]);
}

TEST(TableDialog, CancelAnswersUserCancel) {
    TableFixture f;
    QTest::mouseClick(f.button("cancelButton"), Qt::LeftButton);
    ASSERT_EQ(f.answers.size(), 1);
    ASSERT_TRUE(f.answers[0]);
    EXPECT_EQ(f.answers[0]->fullDescription(), QStringLiteral("userCancel(\"user clicked cancel in table view\")"));
}

TEST(TableDialog, OnlyTheFirstPressAnswers) {
    TableFixture f;
    QTest::mouseClick(f.button("okButton"), Qt::LeftButton);
    QTest::mouseClick(f.button("cancelButton"), Qt::LeftButton);
    // A direct ok call after both presses still adds no answer.
    f.presenter.ok();
    EXPECT_EQ(f.answers.size(), 1);
    EXPECT_FALSE(f.button("okButton")->isEnabled());
    EXPECT_FALSE(f.button("cancelButton")->isEnabled());
}

TEST(TableDialog, EmptyTableShowsNothingButStillAnswers) {
    int calls = 0;
    // An empty record, with no columns or rows, still answers when OK is pressed.
    TablePresenter presenter(TableRecord{QString(), QString(), {}, {}}, [&](auto) { ++calls; });
    TableView view(&presenter);
    view.show();
    EXPECT_TRUE(texts(view, "tableValue").isEmpty());
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    EXPECT_EQ(calls, 1);
}
