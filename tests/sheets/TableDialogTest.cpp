#include "ui/NavigationBar.h"
#include "sheets/TableView.h"
#include "script/TablePresenter.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

TableRecord sampleTable() {
    TableRecord table;
    table.title = QStringLiteral("Fruit");
    table.columns = {TableColumnRecord{QStringLiteral("c1"), QStringLiteral("Name")},
                     TableColumnRecord{QStringLiteral("c2"), QStringLiteral("Price")}};
    table.rows = {TableRowRecord{QStringLiteral("r"), {QStringLiteral("Apple"), QStringLiteral("1.20")}},
                  TableRowRecord{QStringLiteral("r"), {QStringLiteral("Pear")}}};
    return table;
}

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
    TablePresenter presenter;
    TableView view;
};

} // namespace

TEST(TableDialog, ShowsEveryRowAsHeadingValueLinesUnderTheTitle) {
    TableFixture f;
    EXPECT_EQ(f.view.findChild<NavigationBar*>()->title(), QStringLiteral("Fruit"));
    // Rows sharing an id are both shown; a short row has no line for the missing cell.
    EXPECT_EQ(texts(f.view, "tableHeading"),
              (QStringList{QStringLiteral("Name"), QStringLiteral("Price"), QStringLiteral("Name")}));
    EXPECT_EQ(texts(f.view, "tableValue"),
              (QStringList{QStringLiteral("Apple"), QStringLiteral("1.20"), QStringLiteral("Pear")}));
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
    f.presenter.ok();
    EXPECT_EQ(f.answers.size(), 1);
    EXPECT_FALSE(f.button("okButton")->isEnabled());
    EXPECT_FALSE(f.button("cancelButton")->isEnabled());
}

TEST(TableDialog, EmptyTableShowsNothingButStillAnswers) {
    int calls = 0;
    TablePresenter presenter(TableRecord{QString(), QString(), {}, {}}, [&](auto) { ++calls; });
    TableView view(&presenter);
    view.show();
    EXPECT_TRUE(texts(view, "tableValue").isEmpty());
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    EXPECT_EQ(calls, 1);
}
