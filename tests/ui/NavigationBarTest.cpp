/*
 * Checks that a NavigationBar's title keeps clear of its leading and trailing buttons at several
 * bar widths. Each case adds the buttons, lays the bar out and works out where the centred text
 * starts from the label's font metrics. It then compares that with the buttons' edges. It also
 * checks whether the label spans the whole bar, and whether the text was shortened, in which case
 * the full title moves to the tooltip. Finally it hides every button and expects the title to get
 * the whole bar back.
 */
#include "ui/NavigationBar.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// One bar width and its button texts. centredOnBar says whether the label should cover the bar
// exactly, and elided whether its text should come out shorter than the title.
struct TitleCase {
    const char* name;
    int width;
    QStringList leading;
    QStringList trailing;
    bool centredOnBar;
    bool elided;
};

// gtest prints a case by its name alone, which is also the suffix of the test's name.
void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class NavigationBarTitle : public testing::TestWithParam<TitleCase> {};

} // namespace

TEST_P(NavigationBarTitle, StaysClearOfTheButtons) {
    const TitleCase& c = GetParam();
    NavigationBar bar;
    bar.setTitle(QStringLiteral("Drawing"));
    QList<QPushButton*> leading, trailing;
    for (const QString& text : c.leading)
        leading << bar.addLeadingButton(text);
    for (const QString& text : c.trailing)
        trailing << bar.addTrailingButton(text);
    // The width comes from the case and the height stays as the bar chose it, so only the
    // horizontal room changes between cases.
    bar.resize(c.width, bar.height());
    bar.show();
    QApplication::processEvents();

    auto* label = bar.findChild<QLabel*>();
    ASSERT_TRUE(label);
    EXPECT_EQ(bar.title(), QStringLiteral("Drawing"));
    const int textWidth = label->fontMetrics().horizontalAdvance(label->text());
    // The text is taken to be drawn centred in its label. For example, a label 300 wide at x 100
    // holding text 80 wide starts its text at 100 + (300 - 80) / 2 = 210.
    const int textLeft = label->x() + (label->width() - textWidth) / 2;
    for (QPushButton* button : leading)
        EXPECT_LE(button->geometry().right(), textLeft) << button->text().toStdString();
    for (QPushButton* button : trailing)
        EXPECT_GE(button->geometry().left(), textLeft + textWidth) << button->text().toStdString();
    // The label covers the whole bar only when the title is centred on the bar itself, not on the
    // room left between the two button groups.
    EXPECT_EQ(label->geometry() == bar.rect(), c.centredOnBar);
    EXPECT_EQ(label->text() != bar.title(), c.elided) << label->text().toStdString();
    QTextDocument tip;
    // The tooltip is read as HTML and turned into plain text for the comparison. It is empty
    // unless the shown text was shortened.
    tip.setHtml(bar.toolTip());
    EXPECT_EQ(tip.toPlainText(), c.elided ? bar.title() : QString());

    // Taking the buttons away gives the title the whole bar again.
    for (QPushButton* button : leading + trailing)
        button->hide();
    // Lets the bar lay out again after the buttons were hidden, before the label is measured a
    // second time.
    QApplication::processEvents();
    EXPECT_EQ(label->geometry(), bar.rect());
    EXPECT_EQ(label->text(), bar.title());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NavigationBarTitle,
    testing::Values(
        TitleCase{"room_on_both_sides", 700, {"Cancel"}, {"Done"}, true, false},
        TitleCase{"wide_trailing_group_pushes_it_left", 700, {"Undo", "Redo"},
                  {"Save", "Import Picture", "Clear", "Close"}, false, false},
        TitleCase{"little_room_cuts_it_short", 480, {"Undo", "Redo"}, {"Save", "Import Picture", "Clear", "Close"},
                  false, true}),
    [](const testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });
