#include "document/ProgramViewModel.h"
#include "editor/ProgramView.h"

#include <QDialog>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

using SheetType = ProgramViewModel::FunctionSheetType;

// Two sheet blocks in a row: the first sheet is closed and the second request
// is raised before the closed dialog is gone. The second must still open.
TEST(FunctionSheetFollow, ASecondRequestRightAfterAClosedSheetOpensItsSheet) {
    int created = 0;
    ProgramView::setFunctionSheetFactory([&](QWidget* parent, ProgramViewModel*, SheetType) -> QDialog* {
        ++created;
        auto* dialog = new QDialog(parent);
        dialog->show();
        return dialog;
    });
    ProgramViewModel model{Program()};
    ProgramView view(&model, model.undoStack());

    model.setFunctionSheetType(SheetType::camera);
    model.setFunctionSheetType(std::nullopt);
    model.setFunctionSheetType(SheetType::camera);
    EXPECT_EQ(created, 2);
    ProgramView::setFunctionSheetFactory({});
}

} // namespace
