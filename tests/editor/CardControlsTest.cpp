/*
 * Exercises a card's edit controls and the variable tag. The button group switches between a
 * pencil and an edit mode of done, move up, move down and delete, and stays in that mode across
 * its own actions. Pencil and checkmark hand the keyboard focus to each other, and every button of
 * the current mode fits inside a card. The tag reports a name only when edit mode ends with text
 * that differs from its key.
 */
#include "editor/CommonUIBlock.h"
#include "editor/CommonUIBlockButtonGroup.h"
#include "editor/TagForVariable.h"

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace quillmarsh;

TEST(CommonUIBlockButtonGroupTest, EditModeStaysOnAfterMovesAndDeletes) {
    QStringList calls;
    // The false starts the group outside edit mode; the recorded calls show the three callbacks
    // belong to move up, move down and delete, in that order.
    CommonUIBlockButtonGroup group(
        false, [&] { calls << "up"; }, [&] { calls << "down"; }, [&] { calls << "delete"; });
    group.show();
    EXPECT_TRUE(group.editButton()->isVisible());
    EXPECT_FALSE(group.deleteButton()->isVisible());

    QTest::mouseClick(group.editButton(), Qt::LeftButton);
    ASSERT_TRUE(group.isEditing());
    EXPECT_FALSE(group.editButton()->isVisible());
    // After each of the three actions the group is still editing; only the checkmark ends the
    // mode.
    for (auto* b : {group.moveUpButton(), group.moveDownButton(), group.deleteButton()}) {
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_TRUE(group.isEditing());
    }
    EXPECT_EQ(calls, QStringList({"up", "down", "delete"}));

    QTest::mouseClick(group.doneButton(), Qt::LeftButton);
    EXPECT_FALSE(group.isEditing());
    EXPECT_TRUE(group.editButton()->isVisible());
}

// Pressed from the keyboard, the pencil and the checkmark hand the focus to
// each other instead of letting it run on to the next control of the window.
TEST(CommonUIBlockButtonGroupTest, ThePencilAndTheCheckmarkHandTheFocusOver) {
    QWidget window;
    auto* group = new CommonUIBlockButtonGroup(false, {}, {}, {}, &window);
    auto* after = new QLineEdit(&window);
    auto* column = new QVBoxLayout(&window);
    column->addWidget(group);
    column->addWidget(after);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The focus is given with a tab reason, as a keyboard user would move it, and Space then
    // presses the button.
    group->editButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(group->editButton(), Qt::Key_Space);
    ASSERT_TRUE(group->isEditing());
    EXPECT_TRUE(group->doneButton()->hasFocus());
    QTest::keyClick(group->doneButton(), Qt::Key_Space);
    ASSERT_FALSE(group->isEditing());
    EXPECT_TRUE(group->editButton()->hasFocus());
}

TEST(CommonUIBlockButtonGroupTest, ButtonsWithoutCallbacksAreShownAndDoNothing) {
    // With true the group starts in edit mode; empty callbacks still show their buttons, and
    // pressing delete does nothing but leave edit mode on.
    CommonUIBlockButtonGroup group(true, {}, {}, {});
    group.show();
    for (auto* b : {group.doneButton(), group.moveUpButton(), group.moveDownButton(), group.deleteButton()})
        EXPECT_TRUE(b->isVisible());
    QTest::mouseClick(group.deleteButton(), Qt::LeftButton);
    EXPECT_TRUE(group.isEditing());
}

TEST(CommonUIBlockButtonGroupTest, OnACardEveryButtonOfTheModeGetsItsFullPlace) {
    auto* group = new CommonUIBlockButtonGroup(false, {}, {}, {});
    CommonUIBlock card(Expression{}, group);
    card.resize(500, card.sizeHint().height());
    card.show();
    // The group fits when it is at least its hinted width and every visible button, mapped into
    // card coordinates, lies inside the card's rectangle.
    const auto fitsInCard = [&] {
        if (group->width() < group->sizeHint().width())
            return false;
        for (QAbstractButton* b : {group->editButton(), group->doneButton(), group->moveUpButton(),
                                   group->moveDownButton(), group->deleteButton()}) {
            const QRect place(b->mapTo(&card, QPoint(0, 0)), b->size());
            if (b->isVisible() && !card.rect().contains(place))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(fitsInCard());
    QTest::mouseClick(group->editButton(), Qt::LeftButton);
    // Edit mode widens the group's hint, and the card's layout needs events processed before the
    // wider group settles, so the check is polled.
    ASSERT_TRUE(QTest::qWaitFor(fitsInCard)) << "the four edit-mode buttons are squeezed into the place of one";
    QTest::mouseClick(group->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fitsInCard() && group->width() == group->sizeHint().width(); }));
}

TEST(TagForVariableTest, ReportsAChangedNameWhenEditModeChanges) {
    struct Case {
        QString typed;      // empty: nothing typed
        bool clear;
        QStringList reports;
    } cases[] = {
        {"", false, {}},
        {"total", true, {"total"}},
        {"var1", true, {}},   // typed back to the key
        {"", true, {""}},     // cleared
        {"Total", true, {"Total"}}, // no capitalisation changes
    };
    for (const Case& c : cases) {
        QStringList reports;
        // The key is var1; the cases expect a report only when setEditMode(false) ends an edit
        // whose text differs from the key, compared case by case.
        TagForVariable tag("var1", TypeAnnotion(DataType::number), false, [&](const QString& n) { reports << n; });
        tag.show();
        EXPECT_TRUE(tag.field()->isReadOnly());
        QTest::keyClicks(tag.field(), "x");
        EXPECT_EQ(tag.textEditing(), "var1"); // read-only outside edit mode
        tag.setEditMode(true);
        if (c.clear)
            tag.field()->clear();
        QTest::keyClicks(tag.field(), c.typed);
        tag.setEditMode(false);
        EXPECT_EQ(reports, c.reports) << c.typed.toStdString();
    }
}
