/*
 * Keeps a tally of the bytes each socket holds, by network and in all, under one mutex. join hands
 * out increasing ids. grow counts the bytes first. Then, while a bound is passed, it makes the
 * socket holding most give way, and stops once the asking socket itself is chosen. A socket that
 * gave way is uncounted in full and skipped by later counts. shrink and leave give bytes back, and
 * leave also drops the socket.
 */
#include "service/MessageBudget.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace quillmarsh::transport {

namespace {

// Passed as the byte count to uncount, which clamps it to what the socket holds, so the socket is
// uncounted in full.
constexpr std::size_t everything = std::numeric_limits<std::size_t>::max();

} // namespace

MessageBudget::Id MessageBudget::join(const QString& network, std::function<void()> giveWay)
{
    const std::lock_guard lock(m_mutex);
    // Pre-increment: ids start at 1 and are not reused.
    const Id id = ++m_next;
    m_sockets.emplace(id, Socket{network, false, std::move(giveWay)});
    return id;
}

void MessageBudget::leave(Id id)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_sockets.find(id);
    if (found == m_sockets.end())
        return;
    uncount(id, found->second, everything);
    m_sockets.erase(found);
}

void MessageBudget::count(Id id, const Socket& socket, std::size_t bytes)
{
    if (socket.givenWay || bytes == 0)
        return;
    // The network's tally is made on first use with the per-network bound; uncount erases it once
    // empty.
    m_networks.try_emplace(socket.network, m_bytesPerNetwork).first->second.add(id, bytes);
    m_networkBytes.add(socket.network, bytes);
}

void MessageBudget::uncount(Id id, const Socket& socket, std::size_t bytes)
{
    const auto network = m_networks.find(socket.network);
    if (socket.givenWay || network == m_networks.end())
        return;
    Sockets& sockets = network->second;
    // Clamped so that a shrink of 100 with 60 held takes only 60 from both tallies.
    bytes = std::min(bytes, sockets.of(id));
    sockets.take(id, bytes);
    m_networkBytes.take(socket.network, bytes);
    if (sockets.empty())
        m_networks.erase(network);
}

std::optional<MessageBudget::Id> MessageBudget::givingWay(Id asking, const Socket& socket) const
{
    // The socket holding most, the one asking when it holds as much.
    const auto holdingMost = [&](const Sockets& sockets) {
        const auto [most, id] = sockets.largest();
        return sockets.of(asking) == most ? asking : id;
    };
    const auto own = m_networks.find(socket.network);
    if (own != m_networks.end() && own->second.passes())
        return holdingMost(own->second);
    if (!m_networkBytes.passes())
        return std::nullopt;
    const auto [most, name] = m_networkBytes.largest();
    // On a tie between networks, the asking socket's own network is chosen.
    return holdingMost(own != m_networks.end() && own->second.total() == most ? own->second : m_networks.at(name));
}

void MessageBudget::giveWay(Id id, Socket& socket)
{
    uncount(id, socket, everything);
    socket.givenWay = true;
}

bool MessageBudget::grow(Id id, std::size_t bytes)
{
    // Every socket picked here is told once the lock is let go, whether or
    // not the asking one gives way too.
    std::vector<std::function<void()>> told;
    bool counted = true;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_sockets.find(id);
        if (found == m_sockets.end() || found->second.givenWay)
            return false;
        Socket& socket = found->second;
        count(id, socket, bytes);
        // Each round uncounts one socket entirely, until givingWay finds no bound passed or picks
        // the asking socket.
        while (const std::optional<Id> other = givingWay(id, socket)) {
            if (*other == id) {
                giveWay(id, socket);
                counted = false;
                break;
            }
            Socket& giving = m_sockets.at(*other);
            giveWay(*other, giving);
            told.push_back(giving.giveWay);
        }
    }
    // Called once the lock is released, so a callback that calls leave or shrink does not block on
    // the non-recursive mutex.
    for (const auto& tell : told)
        tell();
    return counted;
}

void MessageBudget::shrink(Id id, std::size_t bytes)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_sockets.find(id);
    if (found != m_sockets.end())
        uncount(id, found->second, bytes);
}

} // namespace quillmarsh::transport
