// The per-key, largest-first tally behind the store's memory budgets and its queue of prompts.
#include "service/HeldBytes.h"

#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace quillmarsh;

namespace {

// With a at 30, b at 50 and c at 20, b is largest. Adding 40 to a (70) puts it ahead, and taking
// 25 (45) gives the lead back to b, for a total of 45 + 50 + 20 = 115.
TEST(HeldBytes, TheLargestFollowsEveryChangeAndAKeyHoldingNothingIsForgotten)
{
    HeldBytes<QString> held(100);
    held.add("a", 30);
    held.add("b", 50);
    held.add("c", 20);
    EXPECT_EQ(held.largest(), std::make_pair(std::size_t(50), QString("b")));

    held.add("a", 40); // a: 70, overtaking b
    EXPECT_EQ(held.largest(), std::make_pair(std::size_t(70), QString("a")));
    held.take("a", 25); // a: 45, b leads again
    EXPECT_EQ(held.largest(), std::make_pair(std::size_t(50), QString("b")));
    EXPECT_EQ(held.total(), 115u);

    held.take("b", 50);
    EXPECT_EQ(held.of("b"), 0u);
    // b at zero is dropped, so only a and c are still counted, and a, at 45, is largest.
    EXPECT_EQ(held.keys(), 2u) << "a key holding nothing is still counted among the holders";
    EXPECT_EQ(held.largest(), std::make_pair(std::size_t(45), QString("a")));

    // Taking more than a key holds gives back only what it holds.
    held.take("c", 1000);
    // A key that was never added is no error and changes nothing.
    held.take("gone", 5);
    EXPECT_EQ(held.total(), 45u);
    EXPECT_EQ(held.keys(), 1u);
    held.take("a", 45);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(held.total(), 0u);
}

TEST(HeldBytes, OfKeysHoldingAsMuchTheGreatestIsLargest)
{
    HeldBytes<std::uint64_t> held(10);
    for (const std::uint64_t key : {7u, 3u, 9u, 5u})
        held.add(key, 4);
    // All four hold 4, so the greatest key, 9, is largest. At 3 it falls behind, and 7 is the
    // greatest of the rest.
    EXPECT_EQ(held.largest().second, 9u);
    held.take(9, 1);
    EXPECT_EQ(held.largest().second, 7u);
}

TEST(HeldBytes, TheBoundIsPassedOnlyBeyondIt)
{
    constexpr auto most = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t bound;
        std::size_t holding;
        std::size_t more;
        bool passes;
    };
    // passes(more) is true when holding plus more exceeds the bound. The cases with the largest
    // size_t choose sums that would wrap around, so the check must not overflow: most - 1 plus 1
    // reaches the bound exactly and does not pass, while plus 2 does.
    for (const Case& c : {Case{100, 60, 40, false}, Case{100, 60, 41, true}, Case{100, 101, 0, true},
                          Case{100, 100, 0, false}, Case{0, 0, 0, false}, Case{0, 0, 1, true},
                          Case{100, 60, most, true}, Case{most, most - 1, 1, false}, Case{most, most - 1, 2, true}}) {
        HeldBytes<QString> held(c.bound);
        held.add("a", c.holding);
        EXPECT_EQ(held.passes(c.more), c.passes) << "bound " << c.bound << ", holding " << c.holding << ", more "
                                                 << c.more;
    }
}

TEST(HeldBytes, SignedBytesCountAsUnsignedOnes)
{
    HeldBytes<QString, qint64> held(1000);
    held.add("a", 600);
    held.add("b", 300);
    // 900 is held, so 100 more only reaches the bound of 1000, and 101 passes it.
    EXPECT_TRUE(held.passes(101));
    EXPECT_FALSE(held.passes(100));
    // Taking 700 from a's 600 gives back only 600, which leaves b's 300.
    held.take("a", 700);
    EXPECT_EQ(held.total(), 300);
    EXPECT_EQ(held.largest(), std::make_pair(qint64(300), QString("b")));
}

} // namespace
