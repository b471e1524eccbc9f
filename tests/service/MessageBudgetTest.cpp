// The memory that WebSocket sockets hold, bounded per network and in all.
#include "service/MessageBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace quillmarsh::transport;

namespace {

// A budget whose sockets, told to give way, free what they hold as their
// owners do: by leaving.
struct Sockets {
    MessageBudget budget;
    std::multiset<MessageBudget::Id> told;

    Sockets(std::size_t perNetwork, std::size_t inAll) : budget(perNetwork, inAll) {}

    MessageBudget::Id join(const QString& network)
    {
        auto id = std::make_shared<MessageBudget::Id>();
        *id = budget.join(network, [this, id] {
            told.insert(*id);
            budget.leave(*id);
        });
        return *id;
    }
};

TEST(MessageBudget, OneGrowthThatPicksAnotherNetworksSocketAndThenTheAskerTellsBoth)
{
    Sockets sockets(80, 100);
    const auto a1 = sockets.join("10.0.0.1");
    const auto a2 = sockets.join("10.0.0.1");
    const auto b = sockets.join("10.0.0.2");
    ASSERT_TRUE(sockets.budget.grow(a1, 40));
    ASSERT_TRUE(sockets.budget.grow(a2, 35));
    ASSERT_TRUE(sockets.budget.grow(b, 25));
    ASSERT_TRUE(sockets.told.empty());

    // 140 in all, within each network's 80: the largest network's largest
    // socket (a1) gives way, and still 105 in all, with b's network now the
    // largest and b holding most of it: b gives way too.
    EXPECT_FALSE(sockets.budget.grow(b, 45)) << "the asking socket kept its bytes";
    EXPECT_EQ(sockets.told, std::multiset<MessageBudget::Id>{a1}) << "the other socket picked was not told";

    // What both held is free: only a2's 35 is counted, so a socket of a new
    // network may hold the other 65 and no more.
    const auto c = sockets.join("10.0.0.3");
    EXPECT_TRUE(sockets.budget.grow(c, 65));
    EXPECT_FALSE(sockets.budget.grow(c, 1));
    EXPECT_EQ(sockets.told, std::multiset<MessageBudget::Id>{a1});

    // A socket that gave way is counted no more.
    EXPECT_FALSE(sockets.budget.grow(b, 1));
}

} // namespace
