#pragma once

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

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
        : m_bytesPerNetwork(bytesPerNetwork), m_bytes(bytes)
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
        std::size_t bytes = 0;
        bool givenWay = false;
        std::function<void()> giveWay;
    };
    struct Network {
        std::size_t bytes = 0;
        // Its sockets by the bytes they hold.
        std::set<std::pair<std::size_t, Id>> sockets;
    };

    // Counts (+) or uncounts (-) what a socket holds.
    void count(Id id, Socket& socket, bool add);
    // Of the sockets still counted, the one that gives way for `asking`, if
    // a bound is passed.
    std::optional<Id> givingWay(Id asking, const Socket& socket);

    const std::size_t m_bytesPerNetwork;
    const std::size_t m_bytes;
    std::mutex m_mutex;
    Id m_next = 0;
    std::size_t m_counted = 0;
    std::unordered_map<Id, Socket> m_sockets;
    QHash<QString, Network> m_networks;
    // Networks by the bytes they hold.
    std::set<std::pair<std::size_t, QString>> m_networksByBytes;
};

} // namespace quillmarsh::transport
