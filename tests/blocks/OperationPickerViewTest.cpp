/*
 * Drives the operation picker sheet through its search field, its rows and the editor each row
 * opens. OperationSearchingView::present builds a SheetDialog with the picker as its first page; a
 * row can quick-add its operation, which closes the picker, or push a BlockEditorView as a second
 * page through the editor factory passed in. Added expressions are collected through the callback
 * to check their types and ids. Because a quick add or Escape may close or delete the sheet, the
 * tests watch it through a QPointer.
 */
#include "BlockEditorTestSupport.h"

#include "editor/ErrorMessageBlock.h"
#include "editor/OperationSearchingView.h"
#include "editor/OperationTemplate.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Editor factory handed to the picker: it builds a BlockEditorView for the chosen expression and
// presents it in the same sheet, pushing it as the next page.
const UIBlockSection::BlockEditorFactory openEditor = [](SheetDialog* sheet, const Expression& e,
                                                         UIBlockSection::BannerSource banner, const QString& text,
                                                         std::function<void(const Expression&)> callback) {
    (new BlockEditorView(e, false, false, banner, text, std::move(callback)))->presentIn(sheet);
};

// Collects each visible row's accessible name, which the tests use as the row's shown operation
// name.
QStringList rowNames(OperationSearchingView* view) {
    QStringList names;
    for (QWidget* row : view->rows())
        names << row->accessibleName();
    return names;
}

} // namespace

TEST(OperationPickerViewTest, SearchFieldFiltersTheRows) {
    QWidget window;
    SheetDialog* sheet = OperationSearchingView::present(&window, QString(), {}, openEditor);
    auto* view = qobject_cast<OperationSearchingView*>(sheet->currentPage());
    ASSERT_TRUE(view);
    EXPECT_EQ(sheet->windowTitle(), "Operations");
    // Ten rows are shown with an empty search text.
    EXPECT_EQ(view->rows().size(), 10);
    QTest::keyClicks(view->searchField(), "Ca");
    settle();
    // Typing "Ca" narrows the list to the single Camera row.
    EXPECT_EQ(rowNames(view), QStringList{"Camera"});
    view->searchField()->setText("image");
    settle();
    // A text that matches no row name leaves the list empty rather than falling back to all rows.
    EXPECT_TRUE(view->rows().isEmpty());
    view->searchField()->clear();
    settle();
    // Clearing the field brings back all ten rows.
    EXPECT_EQ(view->rows().size(), 10);
    delete sheet;
}

TEST(OperationPickerViewTest, QuickAddAddsAFreshIdAndClosesThePicker) {
    QWidget window;
    QList<Expression> added;
    SheetDialog* sheet =
        OperationSearchingView::present(&window, QString(), [&](const Expression& e) { added << e; }, openEditor);
    // The quick add may delete the sheet, so it is watched through a QPointer instead of the raw
    // pointer.
    QPointer<SheetDialog> guard(sheet);
    auto* view = qobject_cast<OperationSearchingView*>(sheet->currentPage());
    QTest::mouseClick(view->rows().at(0)->findChild<QToolButton*>("quickAdd"), Qt::LeftButton);
    settle();
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0].type, ASTType::cameraFunctionCallExpression);
    // The added expression carries a new id rather than the template statement's id, so repeated
    // adds never share one.
    EXPECT_NE(added[0].id, builtInOperations().at(0).statement.id);
    // Either outcome counts as closed: the sheet was deleted, or it is only hidden.
    EXPECT_TRUE(guard.isNull() || !guard->isVisible());
}

TEST(OperationPickerViewTest, RowRouteOpensTheEditorWhoseAddAddsEachTime) {
    QWidget window;
    QList<Expression> added;
    SheetDialog* sheet =
        OperationSearchingView::present(&window, QString(), [&](const Expression& e) { added << e; }, openEditor);
    auto* view = qobject_cast<OperationSearchingView*>(sheet->currentPage());
    QWidget* row = view->rows().at(9);
    // The click lands near the row's lower left, away from the quick-add button, so it takes the
    // row route and opens the editor.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() - 10));
    settle();
    auto* editor = qobject_cast<BlockEditorView*>(sheet->currentPage());
    ASSERT_TRUE(editor);
    // The editor is pushed on top of the picker, giving the sheet two pages.
    EXPECT_EQ(sheet->depth(), 2);
    EXPECT_EQ(editor->saveButton()->text(), "Add");
    EXPECT_EQ(editor->model()->expression().type, ASTType::printFunctionCallExpression);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    // Clicking Add twice adds twice, each with its own id, and the editor stays open as the
    // current page.
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(added.size(), 2);
    EXPECT_NE(added[0].id, added[1].id);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->currentPage(), editor);
    delete sheet;
}

TEST(OperationPickerViewTest, WorksFromTheKeyboardAlone) {
    QWidget window;
    window.resize(800, 900);
    window.show();
    QList<Expression> added;
    SheetDialog* sheet =
        OperationSearchingView::present(&window, QString(), [&](const Expression& e) { added << e; }, openEditor);
    QPointer<SheetDialog> guard(sheet);
    auto* view = qobject_cast<OperationSearchingView*>(sheet->currentPage());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == view->searchField(); }, 5000))
        << "the search field has the focus when the picker opens";

    // With an empty picker this leaves nine of the ten rows.
    QTest::keyClicks(QApplication::focusWidget(), "a"); // every template but "Printing Result"
    settle();
    ASSERT_EQ(view->rows().size(), 9);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    // Down from the search field moves focus onto the first row.
    EXPECT_EQ(QApplication::focusWidget(), view->rows().at(0));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    // Down, Down, Up leaves focus on the second visible row.
    ASSERT_EQ(QApplication::focusWidget(), view->rows().at(1));

    // The quick add closes (and may delete) the picker: read the focused row's operation first.
    const ASTType focusedType = builtInOperations().at(view->model()->visiblePositions().at(1)).statement.type;
    // Ctrl+Return quick-adds the focused row.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return, Qt::ControlModifier);
    settle();
    ASSERT_EQ(added.size(), 1) << "Ctrl+Return quick-adds the focused row";
    EXPECT_EQ(added[0].type, focusedType);
    EXPECT_TRUE(guard.isNull() || !guard->isVisible()) << "a quick add closes the picker";
    // Deleting through the guard is a no-op if the sheet is already gone.
    delete guard.data();

    sheet = OperationSearchingView::present(&window, QString(), [&](const Expression& e) { added << e; }, openEditor);
    guard = sheet;
    view = qobject_cast<OperationSearchingView*>(sheet->currentPage());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == view->searchField(); }, 5000));
    QTest::keyClicks(view->searchField(), "Printing");
    settle();
    // Return in the search field opens the editor for the first shown row instead of quick-adding
    // it.
    QTest::keyClick(view->searchField(), Qt::Key_Return); // the first shown row
    settle();
    auto* editor = qobject_cast<BlockEditorView*>(sheet->currentPage());
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->model()->expression().type, ASTType::printFunctionCallExpression);

    // Escape closes the whole sheet, editor page included, and adds nothing.
    QTest::keyClick(sheet, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(guard.isNull() || !guard->isVisible()) << "Escape closes the picker";
    EXPECT_EQ(added.size(), 1);
    delete guard.data();
}
