/*
 * Tests application start-up, window sizing and cascading, and the close and save flows of
 * document windows. StartupScope captures standard output lines before a QuillMarshApp is built.
 * When the scope ends, it restores the previous sink and resets logging, so global state is left
 * as it was found. Message boxes and file dialogs are answered by polling timers, because their
 * modal loops block the code that opened them. Helpers find an action by its standard shortcut and
 * count the open DocumentWindows.
 */
#include "app/DocumentGroupSheet.h"
#include "app/DocumentWindow.h"
#include "app/QuillMarshApp.h"
#include "app/WindowSizing.h"
#include "core/ConsoleLogStore.h"
#include "core/Logger.h"
#include "core/StandardOutput.h"
#include "document/ProgramViewModel.h"
#include "editor/BarButton.h"
#include "editor/ProgramDescriptionView.h"
#include "editor/ProgramView.h"
#include "editor/UIOperationSection.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUndoStack>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Restores the logging factory and standard output after a start-up.
struct StartupScope {
    StartupScope() {
        // The sink is replaced before the app is built, so start-up lines land in this scope's
        // list.
        previousSink = StandardOutput::setSink([this](const QString& line) { lines << line; });
    }
    ~StartupScope() {
        StandardOutput::setSink(previousSink);
        // Logging is reset after the sink is restored, undoing the handler the app installed.
        LoggingSystem::reset();
    }
    QStringList lines;
    StandardOutput::Sink previousSink;
};

// Answers the message boxes that show up, in turn, as a person would.
void answerMessageBoxes(QList<QMessageBox::StandardButton> buttons) {
    auto* poll = new QTimer;
    // The timer is the connection's context, so the lambda is destroyed with it. The buttons are
    // copied into the lambda and consumed in order. A box is answered only when it offers the next
    // button; otherwise the timer waits for a later box.
    QObject::connect(poll, &QTimer::timeout, poll, [poll, buttons]() mutable {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->button(buttons.first())) {
                box->button(buttons.takeFirst())->click();
                if (buttons.isEmpty())
                    poll->deleteLater();
                return;
            }
        }
    });
    poll->start(10);
}

QAction* actionWithShortcut(QWidget* window, QKeySequence::StandardKey key) {
    // Only the first key binding of the standard key is compared. The first matching action is
    // returned, or nullptr if none matches.
    for (QAction* action : window->findChildren<QAction*>())
        if (action->shortcut() == QKeySequence(key))
            return action;
    return nullptr;
}

int windowCount() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += qobject_cast<DocumentWindow*>(w) != nullptr;
    return n;
}

} // namespace

TEST(StartupTest, PrintsTheTwoLinesBeforeAnyWindowAndInstallsTheHandler) {
    StartupScope scope;
    ASSERT_EQ(windowCount(), 0);
    QuillMarshApp app;
    // Exactly these two lines are printed, in this order, by the constructor. The second check
    // shows that no window has opened yet.
    EXPECT_EQ(scope.lines, QStringList({"Logging system initialized", "QuillMarshApp init"}));
    EXPECT_EQ(windowCount(), 0);

    // From now on records marked for the console reach the store; trace and debug reach nothing.
    const int before = ConsoleLogStore::shared()->loggingCount();
    Logger logger("StartupTest");
    logger.trace("dropped", {{"showInConsole", "true"}});
    logger.debug("dropped", {{"showInConsole", "true"}});
    logger.info("kept", {{"showInConsole", "true"}});
    // The count must rise by exactly one, so the trace and debug records were dropped while the
    // info record was kept. The wait covers asynchronous delivery.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ConsoleLogStore::shared()->loggingCount() == before + 1; }));
    EXPECT_EQ(ConsoleLogStore::shared()->store().last().message, "kept");
}

TEST(StartupTest, OpensTheNamedFilesOrElseOneUntitledDocument) {
    StartupScope scope;
    QuillMarshApp app;
    QTemporaryDir dir;
    const QString path = dir.filePath("one.quillmarsh");
    Program program;
    program.title = "One";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(program.toData());
    file.close();

    // The same path is passed twice, but only one window results. Its path is stored in absolute
    // form.
    app.start({path, path});
    ASSERT_EQ(app.windows().size(), 1) << "a file that is open already is raised, not opened twice";
    EXPECT_EQ(app.windows().first()->filePath(), QFileInfo(path).absoluteFilePath());
    // Opening the file registers the program's id among the namespaces in use.
    EXPECT_TRUE(app.namespacesInUse().contains(program.id));
    delete app.windows().first();

    // With no paths, start() opens one untitled document with the default title.
    app.start({});
    ASSERT_EQ(app.windows().size(), 1);
    EXPECT_TRUE(app.windows().first()->filePath().isEmpty());
    EXPECT_EQ(app.windows().first()->document()->program().title, "New Snippet");
    delete app.windows().first();
}

TEST(WindowSizingTest, NewWindowIsHeldAtTheFirstSizeThenMayGrow) {
    DocumentWindow window(ProgramViewModel::newDocument(), QString());
    window.show();
    // The first size is clamped to the screen. The window is first held fixed at that size, with
    // minimum, maximum and actual size equal.
    const QSize first = WindowSizing::clampToScreen(&window, WindowSizing::kFirstSize);
    EXPECT_EQ(window.minimumSize(), first);
    EXPECT_EQ(window.maximumSize(), first);
    EXPECT_EQ(window.size(), first);
    // Within a second the maximum is released to the later maximum, also clamped to the screen,
    // while the minimum stays at the first size.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.maximumSize() != first; }, 1000));
    EXPECT_EQ(window.minimumSize(), first) << "it never gets smaller than the first size";
    EXPECT_EQ(window.maximumSize(), WindowSizing::clampToScreen(&window, WindowSizing::kLaterMaximum));
    EXPECT_GE(window.maximumSize().width(), first.width());

    // A second window is sized on its own; the first keeps its freedom.
    DocumentWindow second(ProgramViewModel::newDocument(), QString());
    second.show();
    // The second window is held at the first size, while the first window keeps its released
    // maximum.
    EXPECT_EQ(second.maximumSize(), first);
    EXPECT_NE(window.maximumSize(), first);
}

TEST(WindowSizingTest, EveryControlIsReachableOnAScreenLowerThanTheFirstSize) {
    DocumentWindow window(ProgramViewModel::newDocument(), QString());
    window.show();
    const QRect available = window.screen()->availableGeometry();
    // This test needs a screen lower than the first size; on a taller screen it stops at this
    // assertion.
    ASSERT_LT(available.height(), WindowSizing::kFirstSize.height()) << "the test screen is small";
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.maximumSize() != window.minimumSize(); }, 1000));
    EXPECT_LE(window.minimumHeight(), available.height());
    EXPECT_LE(window.frameGeometry().height(), available.height());
    // Once the size is released, the minimum height, the frame and the central widget's minimum
    // hint all fit the available height.
    EXPECT_LE(window.centralWidget()->minimumSizeHint().height(), available.height());

    auto* bar = window.findChild<UIOperationSection*>();
    ASSERT_TRUE(bar);
    QWidget* run = bar->runButton();
    const QRect inWindow(run->mapTo(&window, QPoint(0, 0)), run->size());
    EXPECT_TRUE(run->isVisible());
    // The run button must lie inside the window's rectangle, so it cannot be cut off below the
    // screen.
    EXPECT_TRUE(window.rect().contains(inWindow)) << "run button at y " << inWindow.y() << ", window height "
                                                  << window.height();
}

TEST(WindowSizingTest, ASecondWindowOpensWhollyOnTheScreen) {
    StartupScope scope;
    QuillMarshApp app;
    DocumentWindow* first = app.newDocument();
    DocumentWindow* second = app.newDocument();
    const QRect available = second->screen()->availableGeometry();
    // Both frames, including decorations, must lie inside the available screen area.
    EXPECT_TRUE(available.contains(first->frameGeometry()));
    EXPECT_TRUE(available.contains(second->frameGeometry()))
        << "second window at " << second->frameGeometry().y() << ", height " << second->frameGeometry().height()
        << ", screen height " << available.height();
    qDeleteAll(app.windows());
}

TEST(WindowSizingTest, EachNewWindowStepsFromTheLastOneWithItsFrameOnTheScreen) {
    StartupScope scope;
    QuillMarshApp app;
    QList<DocumentWindow*> opened;
    for (int i = 0; i < 4; ++i)
        opened << app.newDocument();
    const QRect available = opened.first()->screen()->availableGeometry();
    for (int i = 1; i < opened.size(); ++i) {
        const QRect previous = opened[i - 1]->frameGeometry();
        const QRect frame = opened[i]->frameGeometry();
        // Each axis is checked on its own. It steps by kCascadeStep, or restarts at the area's
        // left or top edge when the frame would pass the right or bottom edge.
        QPoint expected = previous.topLeft() + WindowSizing::kCascadeStep;
        if (expected.x() + frame.width() > available.x() + available.width())
            expected.setX(available.x());
        if (expected.y() + frame.height() > available.y() + available.height())
            expected.setY(available.y());
        EXPECT_EQ(frame.topLeft(), expected) << "window " << i;
        EXPECT_TRUE(available.contains(frame)) << "window " << i << " at " << frame.x() << "," << frame.y();
    }
    qDeleteAll(app.windows());
}

TEST(WindowSizingTest, CascadeStepsWhileTheFrameFitsWrapsPerAxisWhenNotAndSkipsTakenCorners) {
    const QRect screen(0, 0, 1366, 768);
    const QRect belowPanel(0, 30, 1366, 738);
    const QSize small(200, 100);
    const QSize tall(702, 768); // a document window on a low screen: no room to step down
    struct Case {
        QRect available;
        QSize frame;
        QPoint previous;
        QList<QPoint> taken;
        QPoint expected;
    } cases[] = {
        {screen, small, {10, 10}, {}, {38, 38}},
        {screen, small, {1300, 10}, {}, {0, 38}},
        {screen, small, {10, 700}, {}, {38, 0}},
        {belowPanel, small, {10, 700}, {}, {38, 30}},
        // A previous frame that pokes above and left of the area.
        {belowPanel, small, {-40, -40}, {}, {0, 30}},
        {screen, tall, {0, 0}, {}, {28, 0}},
        {screen, tall, {644, 0}, {}, {0, 0}},
        // The places already taken are passed by, also across a wrap.
        {screen, tall, {0, 0}, {{0, 0}, {28, 0}, {56, 0}}, {84, 0}},
        {screen, tall, {616, 0}, {{644, 0}, {0, 0}, {616, 0}}, {28, 0}},
        // The frame fills the area: there is one place only.
        {screen, screen.size(), {0, 0}, {{0, 0}}, {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowSizing::cascadePosition(c.available, c.frame, c.previous, c.taken), c.expected)
            << "from " << c.previous.x() << "," << c.previous.y() << " with " << c.taken.size() << " taken";
}

TEST(DocumentWindowTest, ClosingWithUnsavedChangesAsksAndSavesPendingHeaderEdits) {
    QTemporaryDir dir;
    const QString path = dir.filePath("doc.quillmarsh");
    auto* window = new DocumentWindow(ProgramViewModel::newDocument(), path);
    window->show();
    int asked = 0;
    DocumentWindow::CloseChoice answer = DocumentWindow::CloseChoice::cancel;
    // The prompt is replaced by a counter that returns the current answer, so no dialog appears.
    window->askToSave = [&] {
        ++asked;
        return answer;
    };

    // A title typed less than a second ago is still a change.
    QLineEdit* title = window->programView()->header()->titleField();
    title->selectAll();
    // Typing happens just before close, and close must still see it as a pending edit to the
    // document.
    QTest::keyClicks(title, "Shopping List");
    EXPECT_FALSE(window->close());
    EXPECT_EQ(asked, 1);
    // Cancel leaves the title applied to the document, but nothing is written to the file.
    EXPECT_EQ(window->document()->program().title, "Shopping List");
    EXPECT_FALSE(QFile::exists(path)) << "cancel keeps the window and writes nothing";

    answer = DocumentWindow::CloseChoice::save;
    QPointer<DocumentWindow> guard(window);
    EXPECT_TRUE(window->close());
    // The window deletes itself with deleteLater. Flushing deferred deletes makes the QPointer
    // null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(Program::fromData(file.readAll()).title, "Shopping List");
}

TEST(DocumentWindowTest, AnUnchangedDocumentClosesWithoutAskingAndDiscardWritesNothing) {
    int asked = 0;
    auto* clean = new DocumentWindow(ProgramViewModel::newDocument(), QString());
    // A clean window never calls askToSave, so the counter stays at 0.
    clean->askToSave = [&] { return ++asked, DocumentWindow::CloseChoice::cancel; };
    clean->show();
    EXPECT_TRUE(clean->close());
    EXPECT_EQ(asked, 0);

    auto* changed = new DocumentWindow(ProgramViewModel::newDocument(), QString());
    changed->askToSave = [&] { return ++asked, DocumentWindow::CloseChoice::discard; };
    changed->show();
    // Changing the title through the undo stack marks the window modified, so closing it asks
    // exactly once. Discard lets the close proceed.
    changed->document()->updateTitle("x", "updateTitle", changed->undoStack());
    EXPECT_TRUE(changed->isWindowModified());
    EXPECT_TRUE(changed->close());
    EXPECT_EQ(asked, 1);
}

TEST(DocumentWindowTest, DiscardingAModifiedWindowDestroysItAndLeavesTheOthersWorking) {
    // Through the File menu's Close, and through Quit where the second window's prompt is cancelled.
    for (const bool viaQuit : {false, true}) {
        SCOPED_TRACE(viaQuit ? "quit" : "close");
        StartupScope scope;
        QuillMarshApp app;
        QPointer<DocumentWindow> first = app.newDocument();
        QPointer<DocumentWindow> second = app.newDocument();
        first->document()->updateTitle("Dropped", "updateTitle", first->undoStack());
        second->document()->updateTitle("Kept", "updateTitle", second->undoStack());
        ASSERT_TRUE(first->isWindowModified());

        if (viaQuit) {
            // The first window is discarded; the prompt of the second one answers Cancel.
            answerMessageBoxes({QMessageBox::Discard, QMessageBox::Cancel});
            app.quit();
        } else {
            answerMessageBoxes({QMessageBox::Discard});
            QAction* close = actionWithShortcut(first, QKeySequence::Close);
            ASSERT_TRUE(close);
            // Close is found by its standard shortcut, as the File menu offers it.
            close->trigger();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(first.isNull());
        ASSERT_FALSE(second.isNull());
        EXPECT_TRUE(second->isVisible());
        EXPECT_EQ(second->document()->program().title, "Kept");
        EXPECT_TRUE(second->isWindowModified());
        second->undoStack()->undo();
        // Undoing the single title change returns the stack to clean, and the window's modified
        // mark follows.
        EXPECT_FALSE(second->isWindowModified()) << "the remaining window still follows its undo stack";
        delete second;
    }
}

TEST(DocumentWindowTest, SavingMarksTheDocumentCleanAndNamesTheWindow) {
    QTemporaryDir dir;
    DocumentWindow window(ProgramViewModel::newDocument(), QString());
    window.show();
    window.document()->updateTitle("Renamed", "updateTitle", window.undoStack());
    EXPECT_TRUE(window.isWindowModified());
    // saveTo returns true on success. It also clears the modified mark and names the window after
    // the file's base name.
    ASSERT_TRUE(window.saveTo(dir.filePath("renamed.quillmarsh")));
    EXPECT_FALSE(window.isWindowModified());
    EXPECT_TRUE(window.windowTitle().startsWith("renamed"));
}

TEST(DocumentWindowTest, CtrlShiftSAsksWhereToSaveACopy) {
    DocumentWindow window(ProgramViewModel::newDocument(), QString());
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QAction* saveAs = nullptr;
    for (QAction* action : window.findChildren<QAction*>())
        if (action->text().startsWith("Save &As"))
            saveAs = action;
    ASSERT_TRUE(saveAs);
    EXPECT_EQ(saveAs->shortcut(), QKeySequence("Ctrl+Shift+S")) << "the menu shows the key";

    QString asked;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            asked = dialog->windowTitle();
            // The dialog's title is recorded, and rejecting it ends the modal loop started by the
            // key press.
            dialog->reject();
        }
    });
    poll.start(10);
    QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(asked, "Save Snippet");
    // The window keeps no path when the dialog is refused.
    EXPECT_TRUE(window.filePath().isEmpty()) << "a refused dialog saves nothing";
}

TEST(DocumentGroupSheetTest, WithoutAnActiveDocumentWindowNothingIsPresented) {
    // This test requires no active key windows, so there is no parent for the sheet.
    ASSERT_TRUE(WindowSizing::activeKeyWindows().isEmpty());
    QPointer<QWidget> content(new QWidget);
    try {
        DocumentGroupSheet::presentFromDocumentGroup(content);
        FAIL() << "expected noParentWindow";
    } catch (const DocumentGroupSheetException& e) {
        EXPECT_EQ(e.error, DocumentGroupSheetError::noParentWindow);
    }
    // The QPointer turning null shows the call destroyed the parentless content before throwing.
    EXPECT_TRUE(content.isNull()) << "the content is not leaked";
}
