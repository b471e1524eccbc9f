#pragma once

#include "service/HeldBytes.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quillmarsh::transport {

// Memory that WebSocket sockets hold for their clients: messages being
// received (each socket's unfinished message, and those handed on and not
// yet handled), or frames sent and not yet read. Bounded per network
// (clientNetwork(): an IPv4 address, an IPv6 /48) and in all. Past the
// network's bound the socket of that network holding most gives way; past
// the bound in all, the socket holding most of the network holding most: so
// neither more sockets nor more networks keep others from sending a message
// or reading a reply. A socket that gives way is told to drop what it holds
// and close; what it holds no longer counts from then on, since its owner
// frees it without waiting for its client. Thread-safe.
class MessageBudget {
public:
    using Id = std::uint64_t;

    MessageBudget(std::size_t bytesPerNetwork, std::size_t bytes)
        : m_bytesPerNetwork(bytesPerNetwork), m_networkBytes(bytes)
    {
    }

    // A socket of `network`. `giveWay` is called, from any thread and with
    // no lock held, when it has to give way to another.
    Id join(const QString& network, std::function<void()> giveWay);
    // The socket is gone: what it still holds is given back.
    void leave(Id id);
    // Counts `bytes` more for socket `id`, making room if need be. False
    // when it is the one to give way (or was told to already): then nothing
    // is counted, and it drops what it holds.
    bool grow(Id id, std::size_t bytes);
    // What the socket held is freed.
    void shrink(Id id, std::size_t bytes);

private:
    struct Socket {
        QString network;
        bool givenWay = false;
        std::function<void()> giveWay;
    };
    using Sockets = HeldBytes<Id>;

    // Counts `bytes` more, or up to `bytes` less, for a socket that has not
    // given way.
    void count(Id id, const Socket& socket, std::size_t bytes);
    void uncount(Id id, const Socket& socket, std::size_t bytes);
    // Of the sockets still counted, the one that gives way for `asking`, if
    // a bound is passed.
    std::optional<Id> givingWay(Id asking, const Socket& socket) const;
    // What `socket` holds counts no more: it is to drop it and close.
    void giveWay(Id id, Socket& socket);

    const std::size_t m_bytesPerNetwork;
    std::mutex m_mutex;
    Id m_next = 0;
    std::unordered_map<Id, Socket> m_sockets;
    // The sockets of each network holding something, by the bytes they hold.
    std::unordered_map<QString, Sockets> m_networks;
    // Networks by the bytes they hold, against the bound in all.
    HeldBytes<QString> m_networkBytes;
};

} // namespace quillmarsh::transport
