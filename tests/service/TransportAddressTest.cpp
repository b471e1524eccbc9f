// Which connections share a per-address cap. The test's clients all come from
// one loopback address, so the grouping is checked on the slots themselves.
#include "service/Transport.h"

#include <gtest/gtest.h>

using namespace quillmarsh::transport;

TEST(TransportAddressTest, AnIPv6ClientCountsPerSlash64)
{
    struct Case {
        const char* first;
        const char* second;
        bool shared;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"192.0.2.1", "192.0.2.2", false},
        // An IPv4 client on a dual-stack socket is still one IPv4 address.
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
        {"::ffff:192.0.2.1", "192.0.2.1", true},
    };
    for (const Case& c : cases) {
        const auto connections = std::make_shared<AddressSlots>(1);
        const auto held = connections->take(net::ip::make_address(c.first));
        ASSERT_TRUE(held) << c.first;
        EXPECT_EQ(connections->take(net::ip::make_address(c.second)) == nullptr, c.shared) << c.first << " / " << c.second;
    }
}
