/*
 * Checks the growing multi-line field. Its height follows the measured text height up to an
 * optional bound and then it scrolls. Return commits and drops the focus only when a done action
 * is given, Tab moves on to the next control, the placeholder follows the text, and an unchanged
 * measurement emits no height change.
 */
#include "editor/MultilineTextField.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Runs five rounds of queued events so the field can measure its text and resize; the field itself
// is not touched.
void settle(MultilineTextField& field) {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    (void)field;
}

QString lines(int n) {
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << QStringLiteral("line %1").arg(i);
    return l.join('\n');
}

} // namespace

TEST(MultiLineTextFieldTest, GrowsWithItsContentUpToTheMaximumThenScrolls) {
    // 200 bounds the height, std::nullopt below removes the bound, and the last argument is the
    // done action.
    MultilineTextField field("Say something", "", 30, 200, {});
    field.resize(300, 30);
    field.show();
    settle(field);
    field.setText(lines(2));
    settle(field);
    const qreal small = field.dynamicHeight();
    EXPECT_LT(small, 200);
    // The widget's height is the measured height rounded up to whole pixels.
    EXPECT_EQ(field.height(), int(std::ceil(small)));

    field.setText(lines(40));
    settle(field);
    EXPECT_GT(field.dynamicHeight(), 200);
    EXPECT_EQ(field.height(), 200);
    // Forty lines measure past 200, so the height is capped there and the rest is reached by
    // scrolling.
    EXPECT_GT(field.scrollView()->verticalScrollBar()->maximum(), 0);

    MultilineTextField unbounded("", lines(40), 30, std::nullopt, {});
    unbounded.resize(300, 30);
    unbounded.show();
    settle(unbounded);
    EXPECT_GT(unbounded.height(), 200);
    EXPECT_EQ(unbounded.height(), int(std::ceil(unbounded.dynamicHeight())));
}

TEST(MultiLineTextFieldTest, ReturnCommitsWhenADoneActionIsSet) {
    int commits = 0;
    MultilineTextField field("", "", 30, 200, [&] { ++commits; });
    field.show();
    field.textView()->setFocus();
    QTest::keyClicks(field.textView(), "hi");
    QTest::keyClick(field.textView(), Qt::Key_Return);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(field.text(), "hi");
    // A commit also takes the focus away; text inserted by code keeps its newlines.
    EXPECT_FALSE(field.textView()->hasFocus());
    field.textView()->insertPlainText("\na\nb");
    EXPECT_EQ(field.text(), "hi\na\nb");

    MultilineTextField plain("", "", 30, 200, {});
    plain.show();
    QTest::keyClicks(plain.textView(), "a");
    QTest::keyClick(plain.textView(), Qt::Key_Return);
    // Without a done action Return is an ordinary line break in the text.
    EXPECT_EQ(plain.text(), "a\n");
}

// Tab goes on to the next control (the chat's Send) and types nothing; the
// scroll area around the text is no stop of its own.
TEST(MultiLineTextFieldTest, TabMovesOnToTheNextControl) {
    QWidget window;
    auto* field = new MultilineTextField("", "", 30, 200, {}, &window);
    auto* send = new QPushButton(QStringLiteral("Send"), &window);
    auto* row = new QHBoxLayout(&window);
    row->addWidget(field);
    row->addWidget(send);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->textView()->setFocus();
    QTest::keyClicks(field->textView(), "hi");
    QTest::keyClick(field->textView(), Qt::Key_Tab);
    EXPECT_EQ(field->text(), "hi");
    EXPECT_TRUE(send->hasFocus());
    // Backtab from Send lands on the text view itself, not on the scroll area around it.
    QTest::keyClick(send, Qt::Key_Backtab);
    EXPECT_TRUE(field->textView()->hasFocus());
}

TEST(MultiLineTextFieldTest, PlaceholderFollowsTheText) {
    MultilineTextField field("Message", "", 30, 200, {});
    QSignalSpy texts(&field, &MultilineTextField::textChanged);
    field.show();
    EXPECT_TRUE(field.showingPlaceholder());
    QTest::keyClicks(field.textView(), "x");
    EXPECT_FALSE(field.showingPlaceholder());
    QTest::keyClick(field.textView(), Qt::Key_Backspace);
    EXPECT_TRUE(field.showingPlaceholder());
    QTest::keyClicks(field.textView(), "sent");
    field.setText(""); // the caller clears it after sending
    EXPECT_TRUE(field.showingPlaceholder());
    EXPECT_EQ(field.textView()->toPlainText(), "");
    // Typing, deleting and clearing each change the text, so at least three changes are seen.
    EXPECT_GE(texts.count(), 3);
}

TEST(MultiLineTextFieldTest, AMeasurementEqualToTheBoundHeightWritesNothing) {
    MultilineTextField field("", "one line", 30, 200, {});
    field.resize(300, 30);
    field.show();
    settle(field);
    const qreal measured = field.dynamicHeight();
    QSignalSpy writes(&field, &MultilineTextField::dynamicHeightChanged);
    // Swapping one letter keeps a single line, so the new measurement equals the held height and
    // dynamicHeightChanged is not emitted.
    field.setText("one lint"); // same height
    settle(field);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(field.dynamicHeight(), measured);
}
