/*
 * Widget tests for the program screen: a ProgramView over a ProgramViewModel, with its block
 * column, operation bar and title header. Each test builds a Screen from a Program, drives it by
 * clicks, keys or model calls, and uses qWaitFor for state that arrives on a later turn of the
 * event loop. Card tints follow the evaluator's tree path, static analysis and runtime errors, and
 * structural edits go through the model's undo stack so that undo restores the rows. The editor
 * and bar sheets come from static factories, which a test registers and then clears. Preload tests
 * add a temp cache, local servers and log capture.
 */
#include "core/ConsoleLogStore.h"
#include "document/ProgramViewModel.h"
#include "editor/BarButton.h"
#include "editor/CommonUIBlock.h"
#include "editor/CommonUIBlockButtonGroup.h"
#include "editor/ErrorMessageBlock.h"
#include "ui/Palette.h"
#include "editor/ProgramDescriptionView.h"
#include "editor/ProgramView.h"
#include "ui/SheetDialog.h"
#include "editor/UIBlockSection.h"
#include "editor/UIOperationSection.h"
#include "document/DocumentTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"
#include "ui/KeyboardNavigation.h"
#include "vision/VisionRuntimeImplementation.h"

#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUndoStack>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Only the type and the two annotation lists are set; every other field keeps Expression's
// defaults.
Expression screenBlock(ASTType type, QList<TypeAnnotion> params = {}, QList<TypeAnnotion> returns = {}) {
    Expression e;
    e.type = type;
    e.params = std::move(params);
    e.returnType = std::move(returns);
    return e;
}

// Takes no input and returns [image], so it is accepted as a first block.
Expression camera() {
    return screenBlock(ASTType::cameraFunctionCallExpression, {},
                 {TypeAnnotion(DataType::array, {TypeAnnotion(DataType::image)})});
}

// Takes and returns any; having an input, it is rejected by the static analysis when it comes
// first.
Expression print() {
    return screenBlock(ASTType::printFunctionCallExpression, {TypeAnnotion(DataType::any)}, {TypeAnnotion(DataType::any)});
}

Program programOf(QList<Expression> statements) {
    Program p;
    p.statements = std::move(statements);
    return p;
}

// One document on its program screen, as a window shows it.
struct Screen {
    // The view takes the model's raw pointer and undo stack, so model must be built first; that
    // holds because model is declared before view, and members are initialized in declaration
    // order.
    explicit Screen(const Program& program)
        : model(std::make_unique<ProgramViewModel>(program)), view(model.get(), model->undoStack()) {
        view.resize(700, 900);
        view.show();
    }
    // A run left going is reset and awaited here, so the model is not destroyed while its
    // evaluation is still on.
    ~Screen() {
        if (model->isRunning()) {
            model->reset();
            EXPECT_TRUE(QTest::qWaitFor([&] { return bool(!model->isRunning()); }));
        }
    }
    UIBlockSection* blocks() { return view.blockSection(); }
    UIOperationSection* bar() { return view.operationSection(); }
    // Looks the card up by the id at that index in the model's current program, so the tint
    // follows moves.
    QColor tint(int index) { return blocks()->card(model->program().statements[index].id)->foreground(); }

    std::unique_ptr<ProgramViewModel> model;
    ProgramView view;
};

// Cards use these three palette colours: red for an error, blue for the running block and
// TextColor otherwise.
const QColor red() { return Palette::color("red"); }
const QColor blue() { return Palette::color("blue"); }
const QColor text() { return Palette::color("TextColor"); }

} // namespace

// Rows follow program order, and only a card with a following card gets the connecting bar; a
// single card has none.
TEST(UIBlockSectionTest, ConnectingBarsJoinEveryCardButTheLast) {
    Screen one(programOf({camera()}));
    EXPECT_FALSE(one.blocks()->hasConnectingBar(one.model->program().statements[0].id));

    Screen three(programOf({camera(), print(), print()}));
    const Program p = three.model->program();
    EXPECT_EQ(three.blocks()->rowIds(), QStringList({p.statements[0].id, p.statements[1].id, p.statements[2].id}));
    EXPECT_TRUE(three.blocks()->hasConnectingBar(p.statements[0].id));
    EXPECT_TRUE(three.blocks()->hasConnectingBar(p.statements[1].id));
    EXPECT_FALSE(three.blocks()->hasConnectingBar(p.statements[2].id));
}

// The tint follows only the last id on the path: the program id below block 1's id tints nothing,
// and popping back to it clears block 1.
TEST(UIBlockSectionTest, RunningTintFollowsTheLastIdOfTheTreePath) {
    Screen s(programOf({camera(), print()}));
    const Program p = s.model->program();
    EXPECT_EQ(s.tint(0), text());
    EXPECT_EQ(s.tint(1), text());

    s.model->evaluator()->pushTreePath(p.id);
    s.model->evaluator()->pushTreePath(p.statements[1].id);
    // The tint changes only after the evaluator's update reaches the column, hence the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.tint(1) == blue(); }));
    EXPECT_EQ(s.tint(0), text());

    s.model->evaluator()->popTreePath();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.tint(1) == text(); }));
    s.model->evaluator()->popTreePath();
    // With the path empty, runningId is nullopt and no card stays blue.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(s.blocks()->runningId() == std::nullopt); }));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(s.tint(i), text()) << "an empty path tints no block";
}

TEST(UIBlockSectionTest, StaticErrorTintsRedButTheRunningBlockStaysBlue) {
    // A first block with an input is rejected by the analysis.
    Screen s(programOf({print(), print()}));
    const Program p = s.model->program();
    // The analysis error disables Run as well as tinting the first card red.
    ASSERT_TRUE(s.model->staticAnalysisError());
    EXPECT_EQ(s.tint(0), red());
    EXPECT_EQ(s.tint(1), text());
    EXPECT_FALSE(s.bar()->runButton()->isEnabled());

    // The running blue overrides the static red on the same card.
    s.model->evaluator()->pushTreePath(p.statements[0].id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.tint(0) == blue(); }));
    s.model->evaluator()->popTreePath();

    // errorBanner returns a new widget that the caller owns, hence the unique_ptr; a row without
    // an error gets nullptr.
    std::unique_ptr<ErrorMessageBlock> banner(s.blocks()->errorBanner(p.statements[0]));
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->text(), "SyntaxError: the first expression should accept no parameter");
    EXPECT_EQ(s.blocks()->errorBanner(p.statements[1]), nullptr);
}

TEST(UIBlockSectionTest, MovesAndDeletesAreUndoableStepsAndKeepEditMode) {
    Screen s(programOf({camera(), print(), print()}));
    const Program before = s.model->program();
    QUndoStack* undo = s.model->undoStack();

    CommonUIBlockButtonGroup* first = s.blocks()->buttons(before.statements[0].id);
    // The move buttons are used only after the edit button has put the row in edit mode.
    QTest::mouseClick(first->editButton(), Qt::LeftButton);
    QTest::mouseClick(first->moveUpButton(), Qt::LeftButton);
    EXPECT_EQ(undo->count(), 0) << "moving the first block up changes nothing";

    // One swap is one undo step labelled "swapExpression", and the row carries its edit mode to
    // its new place.
    QTest::mouseClick(first->moveDownButton(), Qt::LeftButton);
    ASSERT_EQ(undo->count(), 1);
    EXPECT_EQ(undo->undoText(), "swapExpression");
    EXPECT_EQ(s.model->program().statements[1].id, before.statements[0].id);
    EXPECT_EQ(s.blocks()->rowIds()[1], before.statements[0].id);
    EXPECT_TRUE(s.blocks()->buttons(before.statements[0].id)->isEditing()) << "the row keeps its edit mode";

    QTest::mouseClick(s.blocks()->buttons(before.statements[2].id)->editButton(), Qt::LeftButton);
    // A delete is recorded under the label "addExpresion", exactly as spelled here.
    QTest::mouseClick(s.blocks()->buttons(before.statements[2].id)->deleteButton(), Qt::LeftButton);
    // Lets the work queued by the delete click run before the row counts are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(s.model->program().statements.size(), 2);
    EXPECT_EQ(undo->undoText(), "addExpresion");
    EXPECT_EQ(s.blocks()->rowIds().size(), 2);

    // Two undos reverse the delete and then the swap, so the rows return to their first order.
    undo->undo();
    undo->undo();
    EXPECT_EQ(s.blocks()->rowIds(), QStringList({before.statements[0].id, before.statements[1].id, before.statements[2].id}));
}

TEST(UIBlockSectionTest, ACardClickOpensTheEditorButAButtonClickDoesNot) {
    Screen s(programOf({camera()}));
    const Expression e = s.model->program().statements[0];
    CommonUIBlock* card = s.blocks()->card(e.id);
    // Clicks at (20, 20) inside the card; with no editor factory registered, nothing is presented.
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_FALSE(s.blocks()->blockEditorViewPresented()) << "no editor registered: nothing opens";

    QStringList opened;
    // The factory receives the sheet, the block, a banner source, the save button's text and a
    // save callback. The test records "id|saveText|banner-or-none" and calls the banner source to
    // see whether this block would show one.
    UIBlockSection::setBlockEditorFactory([&](SheetDialog* sheet, const Expression& edited,
                                              UIBlockSection::BannerSource banner, const QString& saveText,
                                              std::function<void(const Expression&)>) {
        std::unique_ptr<ErrorMessageBlock> shown(banner ? banner(edited) : nullptr);
        opened << edited.id + "|" + saveText + "|" + (shown ? "banner" : "none");
        sheet->setRootPage(new QWidget, "Editor");
    });
    // A click on the card's own edit button must not reach the card's open-editor handling.
    QTest::mouseClick(s.blocks()->buttons(e.id)->editButton(), Qt::LeftButton);
    EXPECT_TRUE(opened.isEmpty());
    QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(opened, QStringList({e.id + "|Save|none"}));
    EXPECT_TRUE(s.blocks()->blockEditorViewPresented());
    ASSERT_TRUE(s.blocks()->currentEditingExpression());

    Expression edited = e;
    edited.returnType.append(TypeAnnotion(DataType::string));
    // Saving replaces the block, closes the sheet and records one undo step, here with two return
    // annotations.
    s.blocks()->saveEditedBlock(edited);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!s.blocks()->blockEditorViewPresented()); }));
    EXPECT_EQ(s.model->program().statements[0].returnType.size(), 2);
    EXPECT_EQ(s.model->undoStack()->undoText(), "addExpresion");
    // Cleared so that later tests start with no editor factory registered.
    UIBlockSection::setBlockEditorFactory({});
}

// From the keyboard the column is one Tab stop that leads to its current card:
// the arrows reach every card, each shown with the ring, and Return, keypad
// Enter or Space opens that card's block in the editor as a click does.
TEST(UIBlockSectionTest, TheKeyboardReachesEveryCardAndOpensItsEditor) {
    // Installed on the whole application so that it can draw the focus ring; it is removed at the
    // end of the test.
    KeyboardNavigation keyboard;
    qApp->installEventFilter(&keyboard);
    // Sixty rows, far more than fit in the 900 pixel window, so the End key has something to
    // scroll to.
    QList<Expression> statements{camera()};
    for (int i = 0; i < 59; ++i)
        statements << print();
    Screen s(programOf(statements));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s.view));
    QStringList opened;
    QPointer<SheetDialog> shown;
    UIBlockSection::setBlockEditorFactory([&](SheetDialog* sheet, const Expression& edited,
                                              UIBlockSection::BannerSource, const QString&,
                                              std::function<void(const Expression&)>) {
        opened << edited.id;
        shown = sheet;
        sheet->setRootPage(new QWidget, "Editor");
    });
    const QStringList ids = s.blocks()->rowIds();
    const auto focused = [] { return QApplication::focusWidget(); };
    // Up to 20 Tabs pass the widgets ahead of the column until focus lands on a card.
    for (int i = 0; i < 20 && !qobject_cast<CommonUIBlock*>(focused()); ++i)
        QTest::keyClick(focused(), Qt::Key_Tab);
    ASSERT_EQ(focused(), s.blocks()->card(ids[0])) << "Tab reaches the first card";

    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } opening[] = {{Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier}, {Qt::Key_Space, Qt::NoModifier}};
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            QTest::keyClick(focused(), Qt::Key_Down);
        ASSERT_EQ(focused(), s.blocks()->card(ids[i]));
        EXPECT_EQ(keyboard.ringedWidget(), focused()) << "the current card shows the ring";
        QTest::keyClick(focused(), opening[i].key, opening[i].modifiers);
        ASSERT_TRUE(s.blocks()->blockEditorViewPresented()) << i;
        EXPECT_EQ(opened.last(), ids[i]);
        // Rejecting closes the sheet; reactivating the view is what returns the focus to the card.
        shown->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !s.blocks()->blockEditorViewPresented(); }));
        s.view.activateWindow(); // as the window manager does when the sheet goes
        ASSERT_TRUE(QTest::qWaitFor([&] { return focused() == s.blocks()->card(ids[i]); }))
            << "the focus comes back to the card";
    }
    EXPECT_EQ(opened.size(), 3);

    // Up goes back to card 1, Tab then goes to that card's edit button, and the next Tab leaves
    // the column; Shift+Tab returns to card 1.
    QTest::keyClick(focused(), Qt::Key_Up);
    EXPECT_EQ(focused(), s.blocks()->card(ids[1]));
    QTest::keyClick(focused(), Qt::Key_Tab);
    EXPECT_EQ(focused(), s.blocks()->buttons(ids[1])->editButton()) << "then the card's own button";
    QTest::keyClick(focused(), Qt::Key_Tab);
    ASSERT_TRUE(focused());
    EXPECT_FALSE(s.blocks()->isAncestorOf(focused())) << "then out of the column, not on to the next card";
    QTest::keyClick(focused(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), s.blocks()->card(ids[1])) << "back into the column at its current card";

    // The last card is scrolled into view; deleting it from the keyboard
    // leaves the focus on the card before it.
    QTest::keyClick(focused(), Qt::Key_End);
    CommonUIBlock* last = s.blocks()->card(ids.last());
    ASSERT_EQ(focused(), last);
    QWidget* viewport = s.blocks()->viewport();
    // The last card's rectangle, mapped into the viewport, must lie wholly inside it.
    EXPECT_TRUE(viewport->rect().contains(QRect(last->mapTo(viewport, QPoint(0, 0)), last->size())));
    // Tab reaches the edit button and Return turns edit mode on; three more Tabs must then reach
    // the delete button.
    QTest::keyClick(focused(), Qt::Key_Tab);
    QTest::keyClick(focused(), Qt::Key_Return);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(focused(), Qt::Key_Tab);
    ASSERT_EQ(focused(), s.blocks()->buttons(ids.last())->deleteButton());
    QTest::keyClick(focused(), Qt::Key_Return);
    // After the delete, 59 rows remain, and the focus and ring move to the card before the deleted
    // one.
    EXPECT_EQ(s.blocks()->rowIds().size(), ids.size() - 1);
    EXPECT_EQ(focused(), s.blocks()->card(ids[ids.size() - 2]));
    EXPECT_EQ(keyboard.ringedWidget(), focused());
    UIBlockSection::setBlockEditorFactory({});
    qApp->removeEventFilter(&keyboard);
}

// 401 rows but fewer than 40 visible cards, at the top and after scrolling to the bottom, so cards
// are made only for rows near the viewport and reused.
TEST(UIBlockSectionTest, ALongSnippetHasCardsOnlyNearTheVisibleRows) {
    QList<Expression> statements{camera()};
    for (int i = 0; i < 400; ++i)
        statements << print();
    Screen s(programOf(statements));
    const Program p = s.model->program();
    const auto shownCards = [&] {
        QList<CommonUIBlock*> shown;
        for (CommonUIBlock* card : s.blocks()->findChildren<CommonUIBlock*>())
            if (card->isVisible())
                shown << card;
        return shown;
    };
    EXPECT_EQ(s.blocks()->rowIds().size(), 401);
    EXPECT_LT(shownCards().size(), 40);

    // Edit mode is turned on for row 1 before scrolling, so the test can show later that it
    // survives losing its widgets.
    QTest::mouseClick(s.blocks()->buttons(p.statements[1].id)->editButton(), Qt::LeftButton);
    QScrollBar* scroll = s.blocks()->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    QCoreApplication::processEvents();
    EXPECT_LT(shownCards().size(), 40);
    const QList<CommonUIBlock*> bottom = shownCards();
    const bool lastShown = std::any_of(bottom.begin(), bottom.end(),
                                       [&](CommonUIBlock* c) { return c->expression().id == p.statements.last().id; });
    EXPECT_TRUE(lastShown);
    for (CommonUIBlock* card : bottom) {
        // Each reused card shows its own row's block, in program order.
        const int row = int(s.blocks()->rowIds().indexOf(card->expression().id));
        // Rows sit at a 70 pixel pitch after a 4 pixel offset; for example the card for row 400
        // has a parent at y 28004.
        EXPECT_EQ(card->parentWidget()->y(), 4 + row * 70);
        // A reused card must not carry row 1's edit mode onto the row it now shows.
        EXPECT_FALSE(s.blocks()->buttons(card->expression().id)->isEditing());
    }

    scroll->setValue(0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(s.blocks()->buttons(p.statements[1].id)->isEditing()) << "edit mode outlives the row's widgets";
    EXPECT_FALSE(s.blocks()->buttons(p.statements[2].id)->isEditing());

    // After moving statement 200 down to index 201, looking it up by id must still find a card
    // showing that same expression.
    s.model->moveDown(p.statements[200], s.model->undoStack());
    EXPECT_EQ(s.blocks()->rowIds()[201], p.statements[200].id);
    EXPECT_EQ(s.blocks()->card(p.statements[200].id)->expression().id, p.statements[200].id);
    // Removing row 1 also drops its button group; after undo the row returns with edit mode off.
    s.model->removeExpression(p.statements[1], "addExpresion", s.model->undoStack());
    EXPECT_EQ(s.blocks()->rowIds().size(), 400);
    EXPECT_EQ(s.blocks()->buttons(p.statements[1].id), nullptr);
    s.model->undoStack()->undo();
    EXPECT_FALSE(s.blocks()->buttons(p.statements[1].id)->isEditing()) << "a deleted row comes back as new";
    EXPECT_LT(shownCards().size(), 40);
}

// Both buttons start disabled on an empty stack and then follow each add, undo and redo; undoing
// also clears the rows.
TEST(UIOperationSectionTest, UndoAndRedoButtonsFollowTheDocumentsStack) {
    Screen s(programOf({}));
    EXPECT_FALSE(s.bar()->undoButton()->isEnabled());
    EXPECT_FALSE(s.bar()->redoButton()->isEnabled());

    s.model->addExpression(camera(), "addExpresion", s.model->undoStack());
    EXPECT_EQ(s.blocks()->rowIds().size(), 1);
    ASSERT_TRUE(s.bar()->undoButton()->isEnabled());
    QTest::mouseClick(s.bar()->undoButton(), Qt::LeftButton);
    EXPECT_TRUE(s.model->program().statements.isEmpty());
    EXPECT_TRUE(s.blocks()->rowIds().isEmpty());
    ASSERT_TRUE(s.bar()->redoButton()->isEnabled());
    QTest::mouseClick(s.bar()->redoButton(), Qt::LeftButton);
    EXPECT_EQ(s.model->program().statements.size(), 1);
}

TEST(UIOperationSectionTest, RunShowsStopUntilTheStoppedRunHasEnded) {
    test::LogCapture capture;
    Screen s(programOf({camera()}));
    BarButton* run = s.bar()->runButton();
    EXPECT_EQ(run->symbol(), "play.circle.fill");

    // The symbol becomes stop as soon as Run is clicked, before the evaluator has reached the
    // camera block.
    QTest::mouseClick(run, Qt::LeftButton);
    EXPECT_EQ(run->symbol(), "stop.circle.fill");
    // The camera block waits for its sheet: the run is on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(s.model->functionSheetType() == ProgramViewModel::FunctionSheetType::camera); }));
    EXPECT_EQ(run->symbol(), "stop.circle.fill");
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.tint(0) == blue(); }));

    // The second click stops the run; the button returns to play only after the run has ended, and
    // the tint is cleared.
    QTest::mouseClick(run, Qt::LeftButton); // stop
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!s.model->isRunning()); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->symbol() == QString("play.circle.fill"); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.tint(0) != blue(); })) << "no block runs any more";
    bool logged = false;
    // The stop must be logged at error level as a userCancel, and shown in the console.
    for (const auto& r : capture.records("Program"))
        logged = logged || (r.level == LogLevel::error && r.message.startsWith("catch error when running, userCancel(") &&
                            r.metadata.value("showInConsole") == "true");
    EXPECT_TRUE(logged);
}

TEST(UIOperationSectionTest, AFailedRunTintsItsBlockRedAndLogsTheError) {
    test::LogCapture capture;
    // A block of unknown type passes the static analysis, since Run is clicked, but fails when it
    // runs.
    Screen s(programOf({screenBlock(ASTType::unknown)}));
    QTest::mouseClick(s.bar()->runButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(s.model->runtimeError().has_value()); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.tint(0) == red(); }));
    // The button goes back to play once the failed run has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.bar()->runButton()->symbol() == QString("play.circle.fill"); }));
    const auto records = capture.records("Program");
    ASSERT_FALSE(records.isEmpty());
    EXPECT_EQ(records.last().message,
              "catch error when running, invalidExpression(\"expression with type unknown is not valid\")");

    // The runtime error is shown through the same banner source as a static error.
    std::unique_ptr<ErrorMessageBlock> banner(s.blocks()->errorBanner(s.model->program().statements[0]));
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->text(), "expression is invalid because of: expression with type unknown is not valid");
}

TEST(UIOperationSectionTest, DownloadingTurnsTheRunButtonIntoCancel) {
    Screen s(programOf({camera()}));
    // The screen's own preload (started on appearance) publishes too: let it end first.
    bool preloaded = false;
    // startPreload is retried until it returns true and then awaited through its callback, so no
    // preload of the screen's own sends states alongside the ones sent by hand.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.model->startPreload([&](std::exception_ptr) { preloaded = true; }); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return preloaded; }));
    // A downloading state turns Run into an enabled cancel; clicking it sets the state to ready
    // and starts no run.
    s.model->processingInfo()->preloadState().send(StatusState::downloading("model", 0.3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(s.bar()->runButtonCancelsDownloads()); }));
    EXPECT_EQ(s.bar()->runButton()->symbol(), "stop.circle.fill");
    EXPECT_TRUE(s.bar()->runButton()->isEnabled());
    QTest::mouseClick(s.bar()->runButton(), Qt::LeftButton);
    EXPECT_EQ(s.model->processingInfo()->preloadState().value().state, StatusState::Case::ready);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!s.bar()->runButtonCancelsDownloads()); }));
    EXPECT_FALSE(s.model->isRunning()) << "cancelling downloads starts no run";

    // While loading, the button shows the ellipsis symbol and is disabled.
    s.model->processingInfo()->preloadState().send(StatusState::loading("model"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.bar()->runButton()->symbol() == QString("ellipsis.circle.fill"); }));
    EXPECT_FALSE(s.bar()->runButton()->isEnabled());
}

// Stopping the preload's download from the bar is the person's cancel: it is
// logged as such, not as a network failure in red.
TEST(UIOperationSectionTest, StoppingThePreloadsDownloadLogsThePersonsCancel) {
    test::TempCache cache;
    test::LogCapture capture;
    // The stalling server keeps the preload's download going until the bar offers a cancel.
    test::PartialServer stalling(1'000'000, 1000, /*drop=*/false);
    Screen s(programOf({test::modelBlock(stalling.url())}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(s.bar()->runButtonCancelsDownloads()); }, 30000));
    QTest::mouseClick(s.bar()->runButton(), Qt::LeftButton);
    // Finds the first record of either outcome, so the test can check which of the two was logged.
    const auto preloadRecord = [&]() -> std::optional<test::LogCapture::Record> {
        for (const auto& r : capture.records("Program"))
            if (r.message.startsWith("preloading stopped, ") || r.message.startsWith("error when preloading, "))
                return r;
        return std::nullopt;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return preloadRecord().has_value(); }, 30000));
    const test::LogCapture::Record record = *preloadRecord();
    // A stop from the bar is logged at info level, not error, and still shown in the console.
    EXPECT_EQ(record.level, LogLevel::info);
    EXPECT_EQ(record.message, "preloading stopped, userCancel(\"the download of " + stalling.url() + " was stopped\")");
    EXPECT_EQ(record.metadata.value("showInConsole"), "true");
}

TEST(UIOperationSectionTest, AModelThatDoesNotCompileGivesTheControlsBackAndAFixedUrlPreloadsAgain) {
    test::TempCache cache;
    installVisionRuntime(); // checks the downloaded model files
    test::ModelServer server;
    // Two files are served: one that is not a model and one small model.
    server.serve("bad.mlmodel", test::readFile(test::fixturePath("document_not_a_model.onnx")));
    server.serve("good.mlmodel", test::readFile(test::fixturePath("document_tiny.onnx")));
    Expression model = test::modelBlock(server.url("bad.mlmodel"));
    // Saliency and the confirmer are turned off on the model block.
    model.saliencyType = SaliencyType::disabled;
    model.showConfirmer = false;
    using Sheet = UIOperationSection::SheetType;
    // The operation sheet factory returns no dialog during this test; it is cleared at the end.
    UIOperationSection::setSheetFactory(Sheet::operation, [](const UIOperationSection::SheetContext&) -> QDialog* {
        return nullptr;
    });
    Screen s(programOf({model}));
    const auto state = [&] { return s.model->processingInfo()->preloadState().value().state; };
    // The state's integer value is printed if the wait times out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == StatusState::Case::failed; }, 30000)) << int(state());
    // The button cancels the download until its tracker lets go, which on a busy
    // machine may come after the failure is shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.bar()->runButton()->isEnabled() && !s.bar()->runButtonCancelsDownloads(); }));
    EXPECT_EQ(s.bar()->runButton()->symbol(), "play.circle.fill");
    // After the failure, the bar shows play, enables Run and keeps the search field visible.
    EXPECT_TRUE(s.bar()->searchField()->isVisible());

    Expression fixed = s.model->program().statements.first();
    // Updating the block's URL makes the screen preload again; the good file must be requested
    // once.
    fixed.url = server.url("good.mlmodel");
    s.model->updateExpression(fixed, "updateExpression");
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == StatusState::Case::ready; }, 30000));
    EXPECT_EQ(server.requests("good.mlmodel"), 1);
    // The bar follows the state on its own turn of the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return s.bar()->runButton()->isEnabled(); }));
    UIOperationSection::setSheetFactory(Sheet::operation, {});
    // Undoes installVisionRuntime so that later tests do not share this runtime.
    VisionRuntime::setShared(nullptr);
}

// A graph refused while it is prepared is shown as any error of its block:
// the card red, the editor's banner giving the reason, and Run marking it again.
TEST(UIOperationSectionTest, AModelRefusedAtPreloadMarksItsBlockAndRunMarksItAgain) {
    test::TempCache cache;
    installVisionRuntime();
    // The model is written into the temp cache and loaded from a local file URL.
    const QString path = cache.root() + "/my-model.onnx";
    test::writeFile(path, test::readFile(test::fixturePath("vision_hostile_gather_axis_constant.onnx")));
    Expression model = test::modelBlock(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded), ModelType::imageToImage);
    model.saliencyType = SaliencyType::disabled;
    model.showConfirmer = false;
    Screen s(programOf({model}));
    // The screen's own preload refuses the file, and that is enough to tint the card red before
    // any run.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.tint(0) == red(); }, 30000)) << "the screen's own preload refuses it";
    // Returns the banner's text, or an empty string when this block has no banner.
    const auto reasonShown = [&] {
        std::unique_ptr<ErrorMessageBlock> banner(s.blocks()->errorBanner(s.model->program().statements[0]));
        return banner ? banner->text() : QString();
    };
    EXPECT_TRUE(reasonShown().contains("cannot load model: the file could not be read safely")) << reasonShown().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.bar()->runButton()->isEnabled(); }));

    // Counting runtimeErrorChanged shows that the run set the error again, not that the tint was
    // merely left over from the preload.
    QSignalSpy marked(s.model.get(), &ProgramViewModel::runtimeErrorChanged);
    QTest::mouseClick(s.bar()->runButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.model->isRunning() && marked.count() > 0; }, 30000));
    EXPECT_EQ(s.tint(0), red());
    EXPECT_TRUE(reasonShown().contains("could not be read safely"));

    // Exported again under its name, the model runs and the mark goes.
    test::writeFile(path, test::readFile(test::fixturePath("document_tiny.onnx")));
    // The same path now holds a valid model, so the next run ends with no error, no red and no
    // banner.
    QTest::mouseClick(s.bar()->runButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.model->isRunning() && s.tint(0) != red(); }, 30000));
    EXPECT_FALSE(s.model->runtimeError());
    EXPECT_EQ(reasonShown(), QString());
    VisionRuntime::setShared(nullptr);
}

TEST(UIOperationSectionTest, ConsoleDotAndMenuFollowTheRegisteredScreens) {
    using Sheet = UIOperationSection::SheetType;
    int opened = 0;
    // Each console open is counted, and a real SheetDialog is shown so that the bar has a sheet to
    // track.
    UIOperationSection::setSheetFactory(Sheet::logger, [&](const UIOperationSection::SheetContext& c) -> QDialog* {
        ++opened;
        auto* sheet = new SheetDialog(c.parent);
        sheet->show();
        return sheet;
    });
    UIOperationSection::setSheetFactory(Sheet::help, [](const UIOperationSection::SheetContext&) -> QDialog* { return nullptr; });
    Screen s(programOf({}));
    QStringList entries;
    for (QAction* a : s.bar()->menu()->actions())
        entries << a->iconText(); // the text as the menu shows it, shortcut marks taken out
    // With only the logger and help factories registered, the menu holds just the help entry.
    EXPECT_EQ(entries, QStringList({"Help & Feedback"})) << "only screens that exist have entries";

    // A message marked to be shown in the console makes the console button show its dot; opening
    // the console clears it.
    ConsoleLogStore::shared()->pushMessage("Test", LogLevel::info, "hello", LogMetadata{{"showInConsole", "true"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(s.bar()->consoleButton()->showsDot()); }));
    QTest::mouseClick(s.bar()->consoleButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(s.bar()->sheetType(), Sheet::logger);
    EXPECT_FALSE(s.bar()->consoleButton()->showsDot());
    // Closing the sheet clears sheetType, which the bar tracks until the dialog has gone.
    s.bar()->sheet()->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(!s.bar()->sheetType()); }));

    UIOperationSection::setSheetFactory(Sheet::logger, {});
    UIOperationSection::setSheetFactory(Sheet::help, {});
}

TEST(ProgramDescriptionViewTest, ALongTitleReadsFromItsStartWhenNotBeingEdited) {
    Program program;
    // Six repeats make the title far wider than the field.
    program.title = QString("A long title that does not fit ").repeated(6);
    Screen s(program);
    QLineEdit* title = s.view.header()->titleField();
    EXPECT_EQ(title->cursorPosition(), 0) << "as opened";
    title->setFocus();
    title->end(false);
    QTest::keyClicks(title, " end");
    // The FocusOut is sent by hand after clearFocus; the commit and the return to position 0 are
    // checked after it.
    QFocusEvent focusOut(QEvent::FocusOut);
    title->clearFocus();
    QCoreApplication::sendEvent(title, &focusOut);
    EXPECT_TRUE(s.model->program().title.endsWith(" end"));
    EXPECT_EQ(title->cursorPosition(), 0) << "after editing";

    Program renamed = s.model->program();
    renamed.title = QString("Another long title ").repeated(8);
    // An outside change through the model must also leave the field reading from its start.
    s.model->updateTitle(renamed.title, "updateTitle");
    QCoreApplication::processEvents();
    EXPECT_EQ(title->text(), renamed.title);
    EXPECT_EQ(title->cursorPosition(), 0) << "after an outside change";
}

TEST(ProgramDescriptionViewTest, ATitleWiderThanTheFieldEndsInAnEllipsisUntilEdited) {
    Program program;
    program.title = QString("Quarterly marsh survey of the northern reed beds ").repeated(3).trimmed();
    Screen s(program);
    TitleField* title = s.view.header()->titleField();
    // Narrowing the window makes the field narrower than the title's advance, which the assertion
    // below requires.
    s.view.resize(420, s.view.height());
    QCoreApplication::processEvents();
    ASSERT_LT(title->width(), title->fontMetrics().horizontalAdvance(program.title));
    const QString shown = title->shownText();
    // Shown text ends in a single ellipsis character, keeps a prefix of the title, and fits within
    // the contents rectangle.
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(program.title.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_LE(title->fontMetrics().horizontalAdvance(shown), title->contentsRect().width());
    // How a plain line edit of the field's size shows a text.
    const auto plainImage = [&](const QString& text) {
        QLineEdit plain(text);
        plain.setFont(title->font());
        plain.setFrame(false);
        plain.setStyleSheet(title->styleSheet());
        plain.setCursorPosition(0);
        plain.resize(title->size());
        return plain.grab().toImage();
    };
    // The bounding box of every pixel that differs from the top-left one, which is taken as the
    // background.
    const auto ink = [](const QImage& image) {
        const QRgb ground = image.pixel(0, 0);
        QRect box;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != ground)
                    box |= QRect(x, y, 1, 1);
        return box;
    };
    // What is painted is the elided text, where a plain line edit holding it puts
    // its ink (within a few pixels: the two lay a line out a little differently).
    const QImage image = title->grab().toImage();
    // Not the title cut at the edge, as a plain line edit shows it.
    EXPECT_NE(image, plainImage(program.title));
    const QRect painted = ink(image);
    const QRect expected = ink(plainImage(shown));
    ASSERT_FALSE(expected.isEmpty());
    // Per-edge distance between the two ink boxes, allowing 2 pixels horizontally and 3
    // vertically.
    const QMargins apart(std::abs(painted.left() - expected.left()), std::abs(painted.top() - expected.top()),
                         std::abs(painted.right() - expected.right()), std::abs(painted.bottom() - expected.bottom()));
    EXPECT_LE(apart.left(), 2);
    EXPECT_LE(apart.right(), 2);
    EXPECT_LE(apart.top(), 3);
    EXPECT_LE(apart.bottom(), 3);

    // Being edited, the whole title is there; a title that fits is shown whole.
    title->activateWindow();
    // The field can take focus only in the active window, so activation is awaited first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(title->window()));
    title->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return title->hasFocus(); }, 2000));
    EXPECT_EQ(title->shownText(), program.title);
    title->clearFocus();
    // A title that fits is shown whole, without any ellipsis.
    s.model->updateTitle("Short", "updateTitle");
    QCoreApplication::processEvents();
    EXPECT_EQ(title->shownText(), "Short");
}

TEST(ProgramDescriptionViewTest, TitleCommitsOnFocusOutAsOneUndoStepAndUndoFlowsBack) {
    Screen s(programOf({}));
    ProgramDescriptionView* header = s.view.header();
    QUndoStack* undo = s.model->undoStack();
    const QString before = s.model->program().title;
    header->titleField()->selectAll();
    QTest::keyClicks(header->titleField(), "Abc");
    // Typing alone does not change the program; only the FocusOut below commits the text.
    EXPECT_EQ(s.model->program().title, before) << "not before the text rests or focus leaves";
    QFocusEvent focusOut(QEvent::FocusOut);
    QCoreApplication::sendEvent(header->titleField(), &focusOut);
    EXPECT_EQ(s.model->program().title, "Abc");
    ASSERT_EQ(undo->count(), 1);
    EXPECT_EQ(undo->undoText(), "updateTitle");

    // Undo pushes the old title back into the field's binding.
    undo->undo();
    EXPECT_EQ(header->titleBinding(), before);
    // The 1.1 second wait lets any rest-based commit fire; the count of one shows that the undone
    // text was not recorded as a new edit.
    QTest::qWait(1100);
    EXPECT_EQ(undo->count(), 1) << "following an undo records nothing";
}

TEST(ProgramDescriptionViewTest, PendingEditsCommitOnRequestAndUnchangedTextsRecordNothing) {
    Screen s(programOf({}));
    ProgramDescriptionView* header = s.view.header();
    header->setDescBinding("# New");
    header->setTitleBinding(s.model->program().title); // unchanged
    // Only the changed description is committed, so the stack gains exactly one "updateDesc" step.
    header->commitPendingEdits();
    EXPECT_EQ(s.model->program().description, "# New");
    EXPECT_EQ(s.model->undoStack()->count(), 1);
    EXPECT_EQ(s.model->undoStack()->undoText(), "updateDesc");

    // The icon binding commits at once as its own "updateIcon" step, without a commit request.
    header->setIconBinding("camera");
    EXPECT_EQ(s.model->program().icon, "camera");
    EXPECT_EQ(s.model->undoStack()->undoText(), "updateIcon");
    EXPECT_FALSE(header->addDescriptionButton()->isVisible());
    // The add-description button is visible only while the description is empty.
    header->setDescBinding("");
    EXPECT_TRUE(header->addDescriptionButton()->isVisible());
}
