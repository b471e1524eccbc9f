#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/KeyboardNavigation.h"
#include "ui/SheetDialog.h"
#include "ui/SymbolButton.h"
#include "support/FocusRingStyle.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

class KeyboardNavigationTest : public testing::Test {
protected:
    void SetUp() override {
        qApp->installEventFilter(&keyboard);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    void TearDown() override { qApp->removeEventFilter(&keyboard); }

    template <typename T>
    T* add(T* widget) {
        column->addWidget(widget);
        widget->show(); // the window is up already
        return widget;
    }

    KeyboardNavigation keyboard;
    QWidget window;
    QVBoxLayout* column = new QVBoxLayout(&window);
};

struct ReturnCase {
    const char* name;
    std::function<QAbstractButton*()> make;
    int clicks; // what Return gives
};

void PrintTo(const ReturnCase& c, std::ostream* os) { *os << c.name; }

class ReturnOnAButton : public KeyboardNavigationTest, public testing::WithParamInterface<ReturnCase> {};

} // namespace

// Return does what Space does on a push or tool button outside a dialog
// (where Qt alone does nothing); a check box keeps Return for the dialog.
TEST_P(ReturnOnAButton, PressesItAsSpaceDoes) {
    QAbstractButton* button = add(GetParam().make());
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(clicks.count(), 2 * GetParam().clicks);
    QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(clicks.count(), 2 * GetParam().clicks) << "a modified Return is someone else's shortcut";
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, ReturnOnAButton,
    testing::Values(ReturnCase{"PushButton", [] { return new QPushButton(QStringLiteral("Run")); }, 1},
                    ReturnCase{"SymbolButton", [] { return new SymbolButton(QStringLiteral("xmark"), 20); }, 1},
                    ReturnCase{"CheckBox", [] { return new QCheckBox(QStringLiteral("Option")); }, 0}),
    [](const testing::TestParamInfo<ReturnCase>& info) { return std::string(info.param.name); });

// Return on a button with a menu opens it, and a menu opens with its first
// item selected, so that Return again chooses it.
TEST_F(KeyboardNavigationTest, ReturnOpensAButtonsMenuOnItsFirstItem) {
    auto* button = add(new SymbolButton(QStringLiteral("ellipsis.circle.fill"), 28));
    QMenu menu;
    menu.addSeparator();
    QAction* first = menu.addAction(QStringLiteral("Help"));
    menu.addAction(QStringLiteral("Explore"));
    QSignalSpy chosen(first, &QAction::triggered);
    button->setMenu(&menu);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setFocus(Qt::TabFocusReason);
    QAction* active = nullptr;
    QTimer::singleShot(0, &menu, [&] {
        // Once the menu's own start-up has run.
        QTimer::singleShot(50, &menu, [&] {
            active = menu.activeAction();
            QTest::keyClick(&menu, Qt::Key_Return);
        });
    });
    QTest::keyClick(button, Qt::Key_Return); // returns when the menu closes
    EXPECT_EQ(active, first);
    EXPECT_EQ(chosen.count(), 1);
}

// The ring surrounds the control the keyboard moved the focus to, not one
// that was clicked.
TEST_F(KeyboardNavigationTest, TheRingFollowsKeyboardFocusButNotAClick) {
    auto* field = add(new QLineEdit);
    auto* first = add(new QPushButton(QStringLiteral("First")));
    auto* second = add(new QPushButton(QStringLiteral("Second")));
    field->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(keyboard.ringedWidget(), field) << "focus the program gave, before any click";
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), first);
    EXPECT_EQ(keyboard.ringedWidget(), first);

    QTest::mouseClick(second, Qt::LeftButton);
    ASSERT_EQ(QApplication::focusWidget(), second);
    EXPECT_EQ(keyboard.ringedWidget(), nullptr);
    first->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(keyboard.ringedWidget(), nullptr) << "the program's focus after a click stays unringed";

    QTest::keyClick(first, Qt::Key_Tab);
    EXPECT_EQ(keyboard.ringedWidget(), second);
    delete second; // the ring lets go of a control that goes
    EXPECT_EQ(keyboard.ringedWidget(), nullptr);
}

// A button whose look is set anew while it holds the focus (as a form does
// when it is enabled again) keeps its ring.
TEST_F(KeyboardNavigationTest, TheRingStaysOnAControlWhoseStyleSheetChanges) {
    auto* button = add(new QPushButton(QStringLiteral("Continue")));
    button->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(keyboard.ringedWidget(), button);
    button->setStyleSheet(QStringLiteral("QPushButton { color: gray; }"));
    EXPECT_EQ(keyboard.ringedWidget(), button);
    EXPECT_TRUE(QApplication::focusWidget() == button);
}

// Around a control that fills its window the ring is drawn just inside the
// edge, where it shows, not beyond it.
TEST_F(KeyboardNavigationTest, TheRingOfAControlThatFillsItsWindowShows) {
    test::FocusRingStyleScope style;
    column->setContentsMargins(0, 0, 0, 0);
    auto* list = add(new QListWidget);
    window.resize(300, 200);
    QCoreApplication::processEvents();
    ASSERT_EQ(list->geometry(), window.rect());
    list->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(keyboard.ringedWidget(), list);
    EXPECT_GT(test::FocusRingStyle::ringPixels(window.grab().toImage()), 0);
}

// Tab onto a control out of sight: the focus arrives first, then the scroll
// area brings the control into sight, and the ring shows around it.
TEST_F(KeyboardNavigationTest, TheRingShowsOnAControlScrolledIntoSightAsItTakesTheFocus) {
    test::FocusRingStyleScope style;
    auto* scroll = add(new QScrollArea);
    auto* content = new QWidget;
    auto* buttons = new QVBoxLayout(content);
    auto* top = new QPushButton(QStringLiteral("Top"), content);
    auto* below = new QPushButton(QStringLiteral("Below"), content);
    buttons->addWidget(top);
    buttons->addSpacing(600);
    buttons->addWidget(below);
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    window.resize(300, 200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    top->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(keyboard.ringedWidget(), top);

    QTest::keyClick(top, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), below);
    ASSERT_GT(scroll->verticalScrollBar()->value(), 0) << "the view scrolled to it";
    EXPECT_EQ(keyboard.ringedWidget(), below);
    EXPECT_GT(test::FocusRingStyle::ringPixels(window.grab().toImage()), 0);
}

// A sheet starts at its page's first field, else its default button, else
// its first control; never at the bar's close button.
TEST_F(KeyboardNavigationTest, ASheetFocusesItsFirstFieldOrDefaultButton) {
    struct Page {
        QWidget* widget = new QWidget;
        QPushButton* button = new QPushButton(QStringLiteral("Cancel"), widget);
        QPushButton* defaultButton = new QPushButton(QStringLiteral("Save"), widget);
        QLineEdit* field = nullptr;
        Page(bool withField) {
            auto* layout = new QVBoxLayout(widget);
            layout->addWidget(button);
            layout->addWidget(defaultButton);
            if (withField)
                layout->addWidget(field = new QLineEdit(widget));
        }
    };
    SheetDialog sheet(&window);
    sheet.setAttribute(Qt::WA_DeleteOnClose, false);
    Page withField(true);
    withField.defaultButton->setDefault(true);
    sheet.setRootPage(withField.widget, QStringLiteral("Form"));
    sheet.present();
    // The control the sheet gives the focus to whenever it is the active window.
    EXPECT_EQ(sheet.focusWidget(), withField.field);

    Page buttons(false);
    buttons.defaultButton->setDefault(true);
    sheet.push(buttons.widget, QStringLiteral("Next"));
    EXPECT_EQ(sheet.focusWidget(), buttons.defaultButton);

    auto* plain = new QWidget;
    auto* plainButton = new QPushButton(QStringLiteral("Only"), plain);
    sheet.push(plain, QStringLiteral("Plain"));
    EXPECT_EQ(sheet.focusWidget(), plainButton);

    // A list's first row rather than the scrolling list around it.
    auto* listPage = new QWidget;
    auto* list = new GroupedList(listPage);
    (new QVBoxLayout(listPage))->addWidget(list);
    auto* row = new FormRow(QString(), QStringLiteral("Local Caches"));
    row->setClickable(true);
    list->addSection()->addRow(row);
    sheet.push(listPage, QStringLiteral("List"));
    EXPECT_EQ(sheet.focusWidget(), row);
    sheet.close();
}

// A clickable row is pressed with Return, Enter or Space, like a button.
TEST(FormRowKeys, ReturnEnterOrSpaceClickAClickableRow) {
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool clickable;
        int clicks;
    };
    const Case cases[] = {{Qt::Key_Return, Qt::NoModifier, true, 1}, {Qt::Key_Enter, Qt::KeypadModifier, true, 1},
                          {Qt::Key_Space, Qt::NoModifier, true, 1},  {Qt::Key_Return, Qt::ControlModifier, true, 0},
                          {Qt::Key_A, Qt::NoModifier, true, 0},      {Qt::Key_Return, Qt::NoModifier, false, 0}};
    for (const Case& c : cases) {
        FormRow row(QString(), QStringLiteral("Row"));
        row.setClickable(c.clickable);
        QSignalSpy clicks(&row, &FormRow::clicked);
        QTest::keyClick(&row, c.key, c.modifiers);
        EXPECT_EQ(clicks.count(), c.clicks) << c.key << " " << c.modifiers << " " << c.clickable;
    }
}
