/*
 * Checks that the operation bar's account entry reads its state through a static callback each
 * time the menu is about to show, and that triggering the entry calls the sign-out callback once.
 */
#include "document/ProgramViewModel.h"
#include "editor/UIOperationSection.h"

#include <QAction>
#include <QMenu>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

TEST(AccountMenuEntryTest, FollowsTheAccountEachTimeTheMenuOpens) {
    using State = UIOperationSection::AccountState;
    State state = State::signedOut;
    int signOuts = 0;
    UIOperationSection::setAccountEntry([&] { return state; }, [&] { ++signOuts; });
    auto document = ProgramViewModel::newDocument();
    UIOperationSection bar(document.get(), document->undoStack());
    QAction* entry = bar.accountAction();
    ASSERT_TRUE(entry);

    struct Case {
        State state;
        bool visible;
        bool enabled;
        QString text;
    };
    for (const Case& c : {Case{State::signedOut, false, false, "Sign Out"}, Case{State::loading, true, false, "..."},
                          Case{State::signedIn, true, true, "Sign Out"}}) {
        state = c.state;
        emit bar.menu()->aboutToShow();
        EXPECT_EQ(entry->isVisible(), c.visible);
        EXPECT_EQ(entry->isEnabled(), c.enabled);
        // A hidden signed-out entry's text is left unchecked; only the visible cases compare it.
        if (c.visible) {
            EXPECT_EQ(entry->text(), c.text);
        }
    }
    entry->trigger();
    EXPECT_EQ(signOuts, 1);
    // The callbacks are set on the class, not on this bar, so they are emptied before later tests
    // run.
    UIOperationSection::setAccountEntry({}, {});
}

} // namespace
