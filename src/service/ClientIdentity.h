#pragma once

// Who a caller is, for every bound per client: connections, buffered bytes,
// sign-ins, sign-ups and the chat's queue all count the same key.

#include <boost/asio/ip/address.hpp>

#include <QString>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh {

// The client an address belongs to: an IPv4 address, or an IPv6 /64 (one
// host usually holds the whole /64); an IPv4 address seen on a dual-stack
// socket is the IPv4 address.
boost::asio::ip::address clientGroup(const boost::asio::ip::address& address);
// clientGroup() as text: "192.0.2.1", "2001:db8:1:2::/64".
QString clientKey(const boost::asio::ip::address& address);
// The network a client key belongs to, for what one client could multiply by
// taking more /64s (a site is usually given a /48): an IPv6 /64's /48
// ("2001:db8:1::/48"); any other key is its own network.
QString clientNetwork(const QString& clientKey);
// The same network as an address: an IPv6 address's /48; IPv4 as clientGroup().
boost::asio::ip::address networkGroup(const boost::asio::ip::address& address);

// The reverse proxies whose X-Forwarded-For is believed: addresses and
// prefixes ("127.0.0.1", "10.0.0.0/8", "fd00::/8").
class TrustedProxies {
public:
    TrustedProxies() = default;
    // Throws std::invalid_argument on an entry that is no address or prefix.
    explicit TrustedProxies(const std::vector<std::string>& entries);

    bool empty() const { return m_prefixes.empty(); }
    bool contains(const boost::asio::ip::address& address) const;

    // The client of a connection from `peer` whose request carries
    // `forwardedFor` (every X-Forwarded-For line, joined by commas): from a
    // trusted proxy, the right-most forwarded address that is not a trusted
    // proxy itself; from anyone else, the peer, whatever the header says.
    boost::asio::ip::address client(const boost::asio::ip::address& peer, std::string_view forwardedFor) const;

    // Whether `entry` names an address or prefix.
    static bool valid(const std::string& entry);

private:
    struct Prefix {
        boost::asio::ip::address_v6 network; // IPv4 as v4-mapped
        unsigned bits;
    };
    static bool parse(const std::string& entry, Prefix& prefix);

    std::vector<Prefix> m_prefixes;
};

} // namespace quillmarsh
