/*
 * Builds a small program through the program screen as a user would, using the operation picker,
 * the block editor and its switches, then checks the resulting document. EmptyScreen gives each
 * test a fresh document bound to an undo stack and shown on its screen, and openPicker and
 * quickAdd drive the picker sheet. Each simulated click is followed by settle() so the widgets
 * finish reacting before the next step reads them. One test saves the built program to JSON and
 * reopens it; the other checks that the picker stays open across adds.
 */
#include "BlockEditorTestSupport.h"

#include "blocks/CardForPrint.h"
#include "blocks/ToggleSwitch.h"
#include "document/ProgramViewModel.h"
#include "editor/OperationSearchingView.h"
#include "editor/ProgramView.h"
#include "editor/TagForVariable.h"
#include "editor/UIBlockSection.h"
#include "editor/UIOperationSection.h"
#include "support/TempCache.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUndoStack>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Clicks the first push button inside the search field and returns the sheet's current page as the
// picker. It returns nullptr when there is no button, no SheetDialog, or a page of another type.
OperationSearchingView* openPicker(ProgramView& screen) {
    UIOperationSection* bar = screen.operationSection();
    auto* search = bar->searchField()->findChild<QPushButton*>();
    if (!search)
        return nullptr;
    QTest::mouseClick(search, Qt::LeftButton);
    settle();
    auto* sheet = qobject_cast<SheetDialog*>(bar->sheet());
    return sheet ? qobject_cast<OperationSearchingView*>(sheet->currentPage()) : nullptr;
}

// Clicks the "quickAdd" button of every row whose accessible name matches, so two matching rows
// would add two blocks.
void quickAdd(OperationSearchingView* picker, const QString& name) {
    for (QWidget* row : picker->rows()) {
        if (row->accessibleName() == name)
            QTest::mouseClick(row->findChild<QToolButton*>("quickAdd"), Qt::LeftButton);
    }
    settle();
}

// An empty document on its program screen, with the block editor installed.
struct EmptyScreen {
    // Members are built in declaration order, undo before document and document before screen,
    // since each takes a pointer to an earlier one. The editor factories are installed before the
    // screen is shown.
    EmptyScreen() : document(Program{}, &undo), screen(&document, &undo) {
        BlockEditorView::installFactories();
        screen.resize(800, 900);
        screen.show();
        settle();
    }
    TempCache cache;
    QUndoStack undo;
    ProgramViewModel document;
    ProgramView screen;
};

} // namespace

TEST(SnippetBuiltThroughUiTest, BuiltSavedAndReopenedEqualsWhatWasBuilt) {
    EmptyScreen s;
    ProgramViewModel& document = s.document;
    ProgramView& screen = s.screen;

    // Camera, by quick add.
    OperationSearchingView* picker = openPicker(screen);
    ASSERT_TRUE(picker);
    quickAdd(picker, "Camera");
    ASSERT_EQ(document.program().statements.size(), 1);

    // Text recognition, through its editor: rename its output's variable, then "Add".
    picker = openPicker(screen);
    ASSERT_TRUE(picker);
    // Clicking near the lower left of the row, rather than on its quick add button, opens the
    // operation's editor in the same sheet, as the cast below checks.
    QWidget* row = picker->rows().at(2);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() - 10));
    settle();
    auto* editor = qobject_cast<BlockEditorView*>(qobject_cast<SheetDialog*>(screen.operationSection()->sheet())
                                                      ->currentPage());
    ASSERT_TRUE(editor);
    // Collects the visible buttons with the given symbol and returns the last one found.
    const auto declarationToggle = [&](const QString& symbol) {
        QList<SymbolButton*> toggles;
        for (SymbolButton* b : editor->findChildren<SymbolButton*>())
            if (b->symbol() == symbol && b->isVisibleTo(editor))
                toggles << b;
        return toggles.last();
    };
    // The pencil puts the output's declaration into editing, which makes one declaration cell with
    // a name field.
    QTest::mouseClick(declarationToggle("pencil.circle.fill"), Qt::LeftButton);
    settle();
    ASSERT_EQ(editor->declarationCells().size(), 1);
    QLineEdit* name = editor->declarationCells()[0]->tag()->field();
    // Selecting all first makes the typed text replace the old name.
    name->selectAll();
    QTest::keyClicks(name, "texts");
    // The checkmark confirms the new name before saving.
    QTest::mouseClick(declarationToggle("checkmark.circle.fill"), Qt::LeftButton);
    settle();
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    settle();
    ASSERT_EQ(document.program().statements.size(), 2);
    // The picker stays open after "Add"; it is closed with its close button.
    auto* pickerSheet = qobject_cast<SheetDialog*>(screen.operationSection()->sheet());
    ASSERT_TRUE(pickerSheet && pickerSheet->isVisible());
    QTest::mouseClick(pickerSheet->closeButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(screen.operationSection()->sheet());

    // Print, by quick add, then switched to print the context in its editor.
    quickAdd(openPicker(screen), "Printing Result");
    ASSERT_EQ(document.program().statements.size(), 3);
    // Opens the third block's editor from the block section; the loop below takes the last visible
    // editor among the window's children.
    screen.blockSection()->openEditor(document.program().statements.at(2));
    settle();
    BlockEditorView* printEditor = nullptr;
    for (auto* view : screen.window()->findChildren<BlockEditorView*>())
        if (view->isVisible())
            printEditor = view;
    ASSERT_TRUE(printEditor);
    auto* print = qobject_cast<CardForPrint*>(printEditor->settingsCard());
    ASSERT_TRUE(print);
    // Turning this switch on sets the print block to print everything, which is checked below as
    // PrintOptions::all.
    print->printContextSwitch()->click();
    QTest::mouseClick(printEditor->saveButton(), Qt::LeftButton);
    settle();

    const Program built = document.program();
    ASSERT_EQ(built.statements.size(), 3);
    EXPECT_EQ(built.statements[0].type, ASTType::cameraFunctionCallExpression);
    EXPECT_EQ(built.statements[1].type, ASTType::evalVNRecognizeTextFunctionCallExpression);
    // The declaration maps "texts" to the id of the recognition block's second return type.
    EXPECT_EQ(built.statements[1].declarings,
              (QMap<QString, QString>{{"texts", built.statements[1].returnType.at(1).id}}));
    EXPECT_EQ(built.statements[2].printOptions, PrintOptions::all);

    QTemporaryDir dir;
    const QString path = dir.filePath("built.json");
    document.save(path);
    const auto reopened = ProgramViewModel::open(path);
    // Comparing the JSON checks that saving and reopening keep everything that was built.
    EXPECT_EQ(reopened->program().toJson(), built.toJson());
}

TEST(SnippetBuiltThroughUiTest, ThePickerStaysOpenAndEachAddInItsEditorAddsABlock) {
    EmptyScreen s;
    ProgramViewModel& document = s.document;
    ProgramView& screen = s.screen;
    QUndoStack& undo = s.undo;

    OperationSearchingView* picker = openPicker(screen);
    ASSERT_TRUE(picker);
    // The QPointer turns null if the dialog is deleted, so the check in the loop never reads a
    // destroyed sheet.
    QPointer<QDialog> sheet = screen.operationSection()->sheet();
    QWidget* row = picker->rows().at(9);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() - 10));
    settle();
    auto* editor = qobject_cast<BlockEditorView*>(qobject_cast<SheetDialog*>(sheet.data())->currentPage());
    ASSERT_TRUE(editor);
    // Each save adds one more statement while the same editor stays open.
    for (int press = 1; press <= 3; ++press) {
        QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
        settle();
        EXPECT_EQ(document.program().statements.size(), press);
        ASSERT_TRUE(sheet && sheet->isVisible()) << "after press " << press;
    }
    // Each add is its own undo step.
    EXPECT_EQ(undo.count(), 3);
}
