#include "StoreScreenTestSupport.h"
#include "online/AuthenticationViewModel.h"
#include "store/DownloadButton.h"
#include "store/PublishingView.h"
#include "store/PublishingViewAfterLogin.h"
#include "store/QuillMarshLoginView.h"
#include "store/SnippetCardForProgram.h"
#include "store/SnippetCenter.h"
#include "support/FocusRingStyle.h"
#include "support/GtestWait.h"
#include "ui/KeyboardNavigation.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QUndoStack>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class KeyboardUseTest : public StoreScreenTest {
protected:
    void SetUp() override {
        StoreScreenTest::SetUp();
        qApp->installEventFilter(&keyboard);
    }
    void TearDown() override {
        qApp->removeEventFilter(&keyboard);
        StoreScreenTest::TearDown();
    }

    static QWidget* focused() { return QApplication::focusWidget(); }
    static void press(Qt::Key key) { QTest::keyClick(focused(), key); }
    static void type(const QString& text) { QTest::keyClicks(focused(), text); }

    KeyboardNavigation keyboard;
    QUndoStack undo;
    std::unique_ptr<ProgramViewModel> document = ProgramViewModel::newDocument();
    QWidget window;
};

// Signing up, signing in, publishing and sharing from the keyboard alone:
// each step of the sheet puts the focus where the next one is taken.
TEST_F(KeyboardUseTest, PublishingFromTheKeyboardAloneFocusesEachStepsFieldOrButton) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QPointer<PublishingView> sheet = PublishingView::present(&window, document.get(), &undo);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QuillMarshLoginView* login = sheet->loginView();
    ASSERT_TRUE(login);
    WAIT_EQ(focused(), login->emailField()); // not the sheet's close button

    for (int i = 0; i < 3 && focused() != login->switchButton(); ++i)
        press(Qt::Key_Tab);
    ASSERT_EQ(focused(), login->switchButton());
    press(Qt::Key_Return);
    ASSERT_EQ(login->signUpStatus(), QuillMarshLoginView::SignUpStatus::signUp);
    EXPECT_EQ(focused(), login->emailField()) << "the sign-up form starts at its first field";

    type(QStringLiteral("keys@example.com"));
    press(Qt::Key_Tab);
    type(QStringLiteral("Keys"));
    press(Qt::Key_Tab);
    type(QStringLiteral("horse battery staple"));
    press(Qt::Key_Tab);
    type(QStringLiteral("horse battery staple"));
    press(Qt::Key_Return); // the form's default button
    WAIT_EQ(login->signUpStatus(), QuillMarshLoginView::SignUpStatus::confirmSignUp);
    WAIT_FOR(!AuthenticationViewModel::shared().isLoading());
    EXPECT_EQ(focused(), login->actionButton()) << "\"Continue\", not the User Agreement";
    EXPECT_EQ(keyboard.ringedWidget(), login->actionButton()) << "with the ring showing";

    press(Qt::Key_Return);
    WAIT_FOR(sheet->form());
    PublishingViewAfterLogin* form = sheet->form();
    WAIT_EQ(focused(), form->publishButton());
    EXPECT_EQ(keyboard.ringedWidget(), form->publishButton());

    press(Qt::Key_Return);
    WAIT_FOR(form->isPublished());
    EXPECT_EQ(focused(), form->shareButton()) << "\"Share\", not the User Agreement";
    EXPECT_EQ(keyboard.ringedWidget(), form->shareButton());

    press(Qt::Key_Return);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu);
    WAIT_FOR(menu->activeAction());
    EXPECT_EQ(menu->activeAction(), menu->actions().first());
    menu->close();
    sheet->close();
}

// Tab and Shift+Tab through the store's cards show the ring on each control
// they reach, also on one that the view scrolls into sight only as it gets
// the focus.
TEST_F(KeyboardUseTest, TheRingShowsOnEachCardControlTabReachesAsTheViewScrolls) {
    FocusRingStyleScope style;
    for (int i = 1; i <= 3; ++i)
        importProgram(QStringLiteral("Snippet %1").arg(i));
    SnippetCenterViewModel model;
    SnippetCenter home(&model);
    home.resize(700, 560);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&home));
    WAIT_EQ(home.state(), QString("loaded"));
    ASSERT_EQ(home.cards().size(), 3);
    // The authors arrive on their own; the cards' texts, and so the layout, settle once they have.
    for (SnippetCardForProgram* card : home.cards())
        WAIT_EQ(card->authorName(), QString("examples"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    auto* scroll = home.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    auto* const first = home.cards()[0]; // as shown
    auto* const second = home.cards()[1];
    auto* const third = home.cards()[2];

    // The ring drawn around the control, in a picture of the window.
    const auto ringAround = [&](QWidget* control) {
        const QRect place(control->mapTo(&home, QPoint(0, 0)), control->size());
        return FocusRingStyle::ringPixels(home.grab(place.adjusted(-4, -4, 4, 4)).toImage());
    };
    // Each key goes to the focused control of the active window; the focus
    // moves as the key is handled, or once the window is active again.
    const auto press = [&](Qt::KeyboardModifiers modifiers, QWidget* expected) {
        ASSERT_TRUE(QTest::qWaitForWindowActive(&home));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
        WAIT_EQ(focused(), expected);
        EXPECT_EQ(keyboard.ringedWidget(), expected);
        EXPECT_TRUE(scroll->viewport()->rect().contains(QRect(expected->mapTo(scroll->viewport(), QPoint(0, 0)),
                                                              expected->size())))
            << "in sight";
        EXPECT_GT(ringAround(expected), 0) << "the ring shows";
    };

    first->downloadButton()->setFocus(Qt::TabFocusReason);
    WAIT_EQ(focused(), static_cast<QWidget*>(first->downloadButton()));
    press(Qt::NoModifier, first->moreButton());
    press(Qt::NoModifier, second->downloadButton());
    const int scrolled = scroll->verticalScrollBar()->value();
    press(Qt::NoModifier, second->moreButton());
    ASSERT_GT(scroll->verticalScrollBar()->value(), scrolled) << "reaching it scrolled the view";
    press(Qt::NoModifier, third->downloadButton());
    press(Qt::ShiftModifier, second->moreButton());
}

} // namespace
