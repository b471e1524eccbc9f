/*
 * Checks the placeholder shown in place of an empty program's blocks. The fixture installs a
 * ProgramView factory that builds an EmptyBlockPlaceHolderView, and clears it afterwards. One test
 * follows the placeholder from "retry" to "loaded" through its Retry button. The other follows the
 * program screen as the document is renamed, gets a block and is emptied again.
 */
#include "StoreScreenTestSupport.h"
#include "support/GtestWait.h"
#include "editor/ProgramView.h"
#include "editor/UIBlockSection.h"
#include "online/SnippetCenterViewModel.h"
#include "store/EmptyBlockPlaceHolderView.h"
#include "store/SnippetCenterRecommendationView.h"

#include <QPushButton>
#include <QTest>
#include <QUndoStack>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class EmptyPlaceholderTest : public StoreScreenTest {
protected:
    void SetUp() override {
        StoreScreenTest::SetUp();
        ProgramView::setEmptyPlaceholderFactory(
            [](QWidget* parent) -> QWidget* { return EmptyBlockPlaceHolderView::create(parent); });
    }
    void TearDown() override {
        // The factory is set through a static call, so clearing it before the base TearDown keeps
        // it from reaching later tests.
        ProgramView::setEmptyPlaceholderFactory({});
        StoreScreenTest::TearDown();
    }
};

TEST_F(EmptyPlaceholderTest, AnEmptyStoreOffersRetryWhichLoadsOnceThereAreRecommendations) {
    SnippetCenterViewModel model;
    LoadCounter loads(model);
    EmptyBlockPlaceHolderView placeholder(&model);
    // The state is "retry" before the first showing has started any load.
    EXPECT_EQ(placeholder.state(), "retry");
    placeholder.show();
    WAIT_FOR(loads.settled());
    // A first empty list offers nothing: "Retry", not an empty pager.
    EXPECT_EQ(placeholder.state(), "retry");

    // A recommended program is added only after the first empty load, so the click is what loads
    // it, giving one page.
    recommend(importProgram(QStringLiteral("Scaffold")));
    placeholder.retryButton()->click();
    WAIT_EQ(placeholder.state(), QString("loaded"));
    EXPECT_EQ(placeholder.recommendationView()->pageCount(), 1);
}

TEST_F(EmptyPlaceholderTest, TheProgramScreenKeepsOnePlaceholderWhileTheSnippetStaysEmpty) {
    recommend(importProgram(QStringLiteral("Scaffold")));
    QUndoStack undo;
    auto document = ProgramViewModel::newDocument();
    ProgramView screen(document.get(), &undo);
    screen.resize(1000, 760);
    screen.show();
    auto* placeholder = qobject_cast<EmptyBlockPlaceHolderView*>(screen.emptyPlaceholder());
    ASSERT_TRUE(placeholder);
    WAIT_EQ(placeholder->state(), QString("loaded"));

    // A title edit keeps the placeholder and what it loaded.
    document->updateTitle(QStringLiteral("Renamed"), QStringLiteral("updateTitle"), &undo);
    EXPECT_EQ(screen.emptyPlaceholder(), placeholder);
    EXPECT_EQ(placeholder->state(), "loaded");

    // The first block replaces it; removing the block brings a new one that loads again.
    Program withBlock = document->program();
    // emptied is copied before the block is appended, so it is the program as it was, with no
    // statements added here.
    Program emptied = withBlock;
    Expression print;
    print.type = ASTType::printFunctionCallExpression;
    withBlock.statements.append(print);
    document->setProgram(withBlock);
    EXPECT_FALSE(screen.emptyPlaceholder());
    EXPECT_TRUE(screen.blockSection()->isVisible());
    document->setProgram(emptied);
    ASSERT_TRUE(screen.emptyPlaceholder());
    // A different pointer shows that emptying the program built a new placeholder rather than
    // showing the old one again.
    EXPECT_NE(screen.emptyPlaceholder(), placeholder);
    WAIT_EQ(qobject_cast<EmptyBlockPlaceHolderView*>(screen.emptyPlaceholder())->state(), QString("loaded"));
}

} // namespace
