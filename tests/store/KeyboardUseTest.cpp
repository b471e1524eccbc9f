#include "StoreScreenTestSupport.h"
#include "online/AuthenticationViewModel.h"
#include "store/PublishingView.h"
#include "store/PublishingViewAfterLogin.h"
#include "store/QuillMarshLoginView.h"
#include "support/GtestWait.h"
#include "ui/KeyboardNavigation.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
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

} // namespace
