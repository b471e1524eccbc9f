// Which connections share a per-address cap. The test's clients all come from
// one loopback address, so the grouping is checked on the slots themselves.
#include "service/ClientIdentity.h"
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

TEST(TransportAddressTest, ClientKeysGroupAnIPv6HostAndKeepIPv4AddressesApart)
{
    struct Case {
        const char* address;
        QString key;
        QString network;
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64", "2001:db8:1::/48"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::1", "2001:db8:1:ffff::/64", "2001:db8:1::/48"},
        {"2001:db8:ab:2::1", "2001:db8:ab:2::/64", "2001:db8:ab::/48"},
        {"::1", "::/64", "::/48"},
    };
    for (const Case& c : cases) {
        const QString key = quillmarsh::clientKey(net::ip::make_address(c.address));
        EXPECT_EQ(key, c.key) << c.address;
        EXPECT_EQ(quillmarsh::clientNetwork(key), c.network) << c.address;
    }
    // Keys that are no /64 (unknown, or not made by clientKey()) are their own network.
    for (const QString& key : {QString(), QStringLiteral("guesser"), QStringLiteral("nonsense/64")})
        EXPECT_EQ(quillmarsh::clientNetwork(key), key) << key.toStdString();
}

TEST(TransportAddressTest, OnlyATrustedProxyNamesTheClientAndOnlyItsRightMostUntrustedAddressCounts)
{
    const quillmarsh::TrustedProxies proxies({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
    struct Case {
        const char* peer;
        const char* forwardedFor;
        const char* client;
    };
    const Case cases[] = {
        // Anyone else's header is not believed.
        {"198.51.100.9", "203.0.113.5", "198.51.100.9"},
        {"11.0.0.1", "203.0.113.5", "11.0.0.1"},
        {"127.0.0.1", "203.0.113.5", "203.0.113.5"},
        {"::ffff:127.0.0.1", "203.0.113.5", "203.0.113.5"},
        // Whatever the client wrote left of what the proxy appended proves nothing.
        {"127.0.0.1", "192.0.2.77, 203.0.113.5", "203.0.113.5"},
        // Through a chain of trusted proxies, the first address none of them is.
        {"10.1.2.3", "203.0.113.5,10.9.9.9 , fd00::7", "203.0.113.5"},
        {"127.0.0.1", "2001:db8::5", "2001:db8::5"},
        {"127.0.0.1", "[2001:db8::5]:4711", "2001:db8::5"},
        {"127.0.0.1", "203.0.113.5:4711", "203.0.113.5"},
        {"127.0.0.1", "::ffff:203.0.113.5", "203.0.113.5"},
        // No header, or only trusted hops: as far as anything is known.
        {"127.0.0.1", "", "127.0.0.1"},
        {"127.0.0.1", "10.0.0.2", "10.0.0.2"},
        // Not an address where the proxy should have put one.
        {"127.0.0.1", "203.0.113.5, unknown", "127.0.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxies.client(net::ip::make_address(c.peer), c.forwardedFor), net::ip::make_address(c.client))
            << c.peer << " / " << c.forwardedFor;

    for (const char* entry : {"10.0.0.0/8", "::1", "fd00::/8", "127.0.0.1/32"})
        EXPECT_TRUE(quillmarsh::TrustedProxies::valid(entry)) << entry;
    for (const char* entry : {"", "proxy.example.org", "10.0.0.0/33", "10.0.0.0/", "fd00::/129", "10.0.0.0/8x"})
        EXPECT_FALSE(quillmarsh::TrustedProxies::valid(entry)) << entry;
}
