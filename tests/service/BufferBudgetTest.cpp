// The store's buffer budget shared out among client keys: who gives way to a
// newcomer, when the newcomer is refused, and that what is held never passes the cap.
#include "service/BufferBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace quillmarsh::transport;

namespace {

using Grant = BufferBudget::Grant;

boost::asio::ip::address client(int n)
{
    return boost::asio::ip::make_address("192.0.2." + std::to_string(n));
}

// Holds of a budget whose evictions and grants are recorded by name.
struct Ledger {
    explicit Ledger(std::size_t cap, std::size_t perClient, std::size_t signedOut = 0)
        : budget(cap, perClient, signedOut)
    {
    }
    std::shared_ptr<BufferBudget::Hold> hold(const std::string& name, int key, std::size_t bytes,
                                             bool signedOut = false)
    {
        auto made = budget.hold(client(key), signedOut);
        budget.evictable(*made, [this, name] { evicted.push_back(name); });
        EXPECT_EQ(budget.reserve(*made, bytes), Grant::granted) << name;
        return made;
    }
    Grant ask(BufferBudget::Hold& hold, std::size_t bytes, const std::string& name)
    {
        return budget.reserve(hold, bytes, [this, name] { granted.push_back(name); });
    }

    BufferBudget budget;
    std::vector<std::string> evicted;
    std::vector<std::string> granted;
};

} // namespace

TEST(BufferBudgetTest, TheLargestHolderGivesItsMostIdleHoldToANewcomerThatWaitsForItsBytes)
{
    Ledger ledger(100, 100);
    auto older = ledger.hold("a older", 1, 40);
    auto newer = ledger.hold("a newer", 1, 20);
    auto other = ledger.hold("b", 2, 40);
    auto newcomer = ledger.budget.hold(client(3), false);
    // An equal part of three keys is 33.
    EXPECT_EQ(ledger.ask(*newcomer, 30, "c"), Grant::waiting);
    EXPECT_EQ(ledger.evicted, std::vector<std::string>{"a older"});
    EXPECT_TRUE(ledger.budget.evicted(*older));
    EXPECT_EQ(ledger.budget.reserve(*older, 1), Grant::refused);
    // Not before the evicted bytes are back: the cap holds.
    EXPECT_TRUE(ledger.granted.empty());
    ledger.budget.release(*older, 20);
    EXPECT_TRUE(ledger.granted.empty());
    older.reset();
    EXPECT_EQ(ledger.granted, std::vector<std::string>{"c"});
    // What is left is 10, for anyone.
    EXPECT_EQ(ledger.budget.reserve(*other, 10), Grant::granted);
    EXPECT_EQ(ledger.budget.reserve(*other, 1), Grant::refused);
}

TEST(BufferBudgetTest, ANewcomerIsRefusedWhenItAsksMoreThanAnEqualPartOrNobodyCanGiveWay)
{
    struct Case {
        const char* what;
        std::size_t asked;
        bool evictable;
        bool resumable;
    };
    const Case cases[] = {
        {"more than an equal part", 34, true, true},
        {"only holds that cannot be taken back", 30, false, true},
        {"a caller that cannot wait", 30, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ledger ledger(100, 100);
        auto first = ledger.hold("a", 1, 60);
        auto second = ledger.hold("b", 2, 40);
        if (!c.evictable) {
            ledger.budget.evictable(*first, {});
            ledger.budget.evictable(*second, {});
        }
        auto newcomer = ledger.budget.hold(client(3), false);
        const Grant grant =
            c.resumable ? ledger.ask(*newcomer, c.asked, "c") : ledger.budget.reserve(*newcomer, c.asked);
        EXPECT_EQ(grant, Grant::refused);
        EXPECT_TRUE(ledger.evicted.empty());
    }
}

TEST(BufferBudgetTest, AsManyHoldsGiveWayAsTheNewcomerNeedsWhateverTheNumberOfKeys)
{
    for (const int keys : {4, 16}) {
        SCOPED_TRACE(keys);
        Ledger ledger(1600, 400);
        std::vector<std::shared_ptr<BufferBudget::Hold>> holds;
        for (int key = 0; key < keys; ++key)
            for (int i = 0; i < 4; ++i)
                holds.push_back(ledger.hold("k" + std::to_string(key), key, 1600 / keys / 4));
        auto newcomer = ledger.budget.hold(client(200), false);
        const std::size_t part = 1600 / (keys + 1);
        EXPECT_EQ(ledger.ask(*newcomer, part, "new"), Grant::waiting);
        // Whole holds, the fewest that free the part, from different keys.
        const std::size_t each = 1600 / keys / 4;
        EXPECT_EQ(ledger.evicted.size(), (part + each - 1) / each);
        holds.clear();
        EXPECT_EQ(ledger.granted, std::vector<std::string>{"new"});
    }
}

TEST(BufferBudgetTest, ThePartOfCallersWithoutASessionIsSharedOutOnItsOwn)
{
    // 100 in all, 40 of it for callers without a session (a quarter each: 10).
    Ledger ledger(100, 100, 40);
    auto session = ledger.hold("session", 1, 50);
    std::vector<std::shared_ptr<BufferBudget::Hold>> signedOut;
    for (int key = 2; key <= 5; ++key)
        signedOut.push_back(ledger.hold("signed out " + std::to_string(key), key, 10, true));
    // Past one key's share of the part.
    auto greedy = ledger.budget.hold(client(2), true);
    EXPECT_EQ(ledger.ask(*greedy, 1, "greedy"), Grant::refused);
    // The part is full though the cap is not: a signed-out newcomer makes room there.
    auto newcomer = ledger.budget.hold(client(9), true);
    EXPECT_EQ(ledger.ask(*newcomer, 5, "new"), Grant::waiting);
    ASSERT_EQ(ledger.evicted.size(), 1u);
    EXPECT_NE(ledger.evicted.front(), "session");
    // A wait given up takes nothing when the room comes.
    EXPECT_TRUE(ledger.budget.cancelWait(*newcomer));
    signedOut.clear();
    EXPECT_TRUE(ledger.granted.empty());
    EXPECT_EQ(ledger.budget.reserve(*newcomer, 10), Grant::granted);
}

TEST(BufferBudgetTest, WhatAKeyWaitsForCountsInItsEqualPart)
{
    Ledger ledger(100, 40);
    std::vector<std::shared_ptr<BufferBudget::Hold>> holds;
    for (const auto& [key, count] : {std::pair{1, 4}, {2, 4}, {3, 2}})
        for (int i = 0; i < count; ++i)
            holds.push_back(ledger.hold("k" + std::to_string(key), key, 10));
    // Four keys: an equal part is 25.
    auto first = ledger.budget.hold(client(9), false);
    EXPECT_EQ(ledger.ask(*first, 25, "first"), Grant::waiting);
    const std::size_t evictions = ledger.evicted.size();
    // The same key asking again, on another hold, has had its part already.
    auto second = ledger.budget.hold(client(9), false);
    EXPECT_EQ(ledger.ask(*second, 15, "second"), Grant::refused);
    EXPECT_EQ(ledger.evicted.size(), evictions);
}

TEST(BufferBudgetTest, AWaitingHoldTakenBackMayBeOwnedByItsOwnResume)
{
    Ledger ledger(100, 100);
    auto waiting = ledger.hold("a", 1, 40);
    auto kept = ledger.hold("b kept", 2, 30);
    auto other = ledger.hold("b", 2, 30);
    ledger.budget.evictable(*kept, {});
    // The session waiting for room is kept alive by nothing but its resume.
    BufferBudget::Hold& held = *waiting;
    EXPECT_EQ(ledger.budget.reserve(held, 5, [owner = std::move(waiting)] {}), Grant::waiting);
    EXPECT_EQ(ledger.evicted, std::vector<std::string>{"b"});
    // Three keys: an equal part is 33; "a" holds 40 and gives way, and its
    // resume (the last owner of the hold) goes without the budget locked.
    auto newcomer = ledger.budget.hold(client(3), false);
    EXPECT_EQ(ledger.ask(*newcomer, 30, "c"), Grant::waiting);
    EXPECT_EQ(ledger.evicted, (std::vector<std::string>{"b", "a"}));
    // Its bytes came back with it, enough for the newcomer.
    EXPECT_EQ(ledger.granted, std::vector<std::string>{"c"});
}

TEST(BufferBudgetTest, AWaiterThatGivesUpLetsTheNextOneHaveTheRoomThatIsFree)
{
    Ledger ledger(100, 100);
    auto large = ledger.hold("a", 1, 80);
    // Never taken back.
    auto kept = ledger.budget.hold(client(4), false);
    ASSERT_EQ(ledger.budget.reserve(*kept, 20), Grant::granted);
    auto first = ledger.budget.hold(client(2), false);
    EXPECT_EQ(ledger.ask(*first, 33, "first"), Grant::waiting);
    EXPECT_EQ(ledger.evicted, std::vector<std::string>{"a"});
    auto second = ledger.budget.hold(client(3), false);
    EXPECT_EQ(ledger.ask(*second, 10, "second"), Grant::waiting);
    // Room for the second, not for the first ahead of it.
    ledger.budget.release(*large, 20);
    EXPECT_TRUE(ledger.granted.empty());
    EXPECT_TRUE(ledger.budget.cancelWait(*first));
    EXPECT_EQ(ledger.granted, std::vector<std::string>{"second"});
}
