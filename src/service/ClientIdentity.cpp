/*
 * Works out the client key and network that the per-client limits count, and which X-Forwarded-For
 * address is believed. Addresses are handled as IPv6 internally, with IPv4 as v4-mapped, so that
 * one byte-wise prefix comparison serves both families. TrustedProxies parses its entries once
 * into such prefixes; client() then walks a forwarded chain from the right, checking each hop
 * against them. IPv6 clients are cut to /64 for their key and to /48 for their network; IPv4 stays
 * whole for both.
 */
#include "service/ClientIdentity.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillmarsh {

namespace ip = boost::asio::ip;

namespace {

ip::address_v6 asV6(const ip::address& address)
{
    return address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
}

bool sameNetwork(const ip::address_v6& a, const ip::address_v6& b, unsigned bits)
{
    const auto x = a.to_bytes();
    const auto y = b.to_bytes();
    // Whole bytes are compared first, then the leftover bits of the next byte under a mask; e.g.
    // bits 20 compares bytes 0–1, then byte 2 under 0xf0.
    const unsigned whole = bits / 8;
    if (!std::equal(x.begin(), x.begin() + whole, y.begin()))
        return false;
    if (bits % 8 == 0)
        return true;
    // The shift yields an int; the cast keeps its low byte, the high `bits % 8` bits set.
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    return (x[whole] & mask) == (y[whole] & mask);
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// One X-Forwarded-For element: an address, possibly bracketed or with a port.
bool forwardedAddress(std::string_view text, ip::address& address)
{
    text = trimmed(text);
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        text = text.substr(1, close - 1);
    } else if (text.find(':') != std::string_view::npos && text.find(':') == text.rfind(':')) {
        text = text.substr(0, text.find(':')); // IPv4 with a port
    }
    boost::system::error_code error;
    address = ip::make_address(std::string(text), error);
    // A v4-mapped element becomes plain IPv4, so it gives the same key as an IPv4 peer.
    if (!error && address.is_v6() && address.to_v6().is_v4_mapped())
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return !error;
}

} // namespace

// An IPv6 address cut to its first `prefixBytes`; IPv4 (mapped or not) as it is.
ip::address prefixOf(const ip::address& address, int prefixBytes)
{
    if (!address.is_v6())
        return address;
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, v6);
    ip::address_v6::bytes_type bytes = v6.to_bytes();
    // `prefixBytes` must be at most 16; 8 keeps a /64, 6 a /48.
    std::fill(bytes.begin() + prefixBytes, bytes.end(), 0);
    return ip::address_v6(bytes);
}

ip::address clientGroup(const ip::address& address)
{
    return prefixOf(address, 8);
}

ip::address networkGroup(const ip::address& address)
{
    return prefixOf(address, 6);
}

QString clientKey(const ip::address& address)
{
    const ip::address group = clientGroup(address);
    const QString text = QString::fromStdString(group.to_string());
    return group.is_v6() ? text + QStringLiteral("/64") : text;
}

QString clientNetwork(const QString& clientKey)
{
    const QLatin1String slash64("/64");
    // IPv4 keys carry no suffix and so fall through here as their own network.
    if (!clientKey.endsWith(slash64))
        return clientKey;
    boost::system::error_code error;
    const ip::address_v6 address = ip::make_address_v6(clientKey.chopped(slash64.size()).toStdString(), error);
    if (error)
        return clientKey;
    ip::address_v6::bytes_type bytes = address.to_bytes();
    // Six bytes kept: the /64's /48.
    std::fill(bytes.begin() + 6, bytes.end(), 0);
    return QString::fromStdString(ip::address_v6(bytes).to_string()) + QStringLiteral("/48");
}

bool TrustedProxies::parse(const std::string& entry, Prefix& prefix)
{
    const std::size_t slash = entry.find('/');
    boost::system::error_code error;
    const ip::address address = ip::make_address(entry.substr(0, slash), error);
    if (error)
        return false;
    const unsigned maximum = address.is_v4() ? 32 : 128;
    unsigned bits = maximum;
    if (slash != std::string::npos) {
        const std::string digits = entry.substr(slash + 1);
        // At most three digits, so stoul cannot overflow; an empty or signed length is refused.
        if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            return false;
        bits = unsigned(std::stoul(digits));
        if (bits > maximum)
            return false;
    }
    prefix.network = asV6(address);
    prefix.bits = address.is_v4() ? bits + 96 : bits;
    return true;
}

bool TrustedProxies::valid(const std::string& entry)
{
    Prefix ignored;
    return parse(entry, ignored);
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        Prefix prefix;
        if (!parse(entry, prefix))
            throw std::invalid_argument("not an address or prefix: " + entry);
        m_prefixes.push_back(prefix);
    }
}

bool TrustedProxies::contains(const ip::address& address) const
{
    const ip::address_v6 v6 = asV6(address);
    return std::any_of(m_prefixes.begin(), m_prefixes.end(),
                       [&](const Prefix& prefix) { return sameNetwork(prefix.network, v6, prefix.bits); });
}

ip::address TrustedProxies::client(const ip::address& peer, std::string_view forwardedFor) const
{
    if (!contains(peer))
        return peer;
    // From the right: each trusted hop appended the address it was reached
    // from; the first one no trusted hop vouches for is the client. What lies
    // left of it came from the client and proves nothing.
    ip::address client = peer;
    while (!forwardedFor.empty()) {
        const std::size_t comma = forwardedFor.rfind(',');
        const std::string_view element = comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1);
        // The element is cut off the end before it is checked, so the loop always moves left.
        forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        // Empty elements, as from ",," or a trailing comma, are skipped.
        if (trimmed(element).empty())
            continue;
        ip::address address;
        // Not an address where a trusted hop should have put one: the last
        // trusted hop is as far as anything is known.
        if (!forwardedAddress(element, address))
            return client;
        // Set before the trust check: when every hop is trusted, the left-most parsed address is
        // returned.
        client = address;
        if (!contains(address))
            return address;
    }
    return client;
}

} // namespace quillmarsh
