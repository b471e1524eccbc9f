#include "service/MessageBudget.h"

#include <algorithm>
#include <vector>

namespace quillmarsh::transport {

MessageBudget::Id MessageBudget::join(const QString& network, std::function<void()> giveWay)
{
    const std::lock_guard lock(m_mutex);
    const Id id = ++m_next;
    Socket& socket = m_sockets.emplace(id, Socket{network, 0, false, std::move(giveWay)}).first->second;
    count(id, socket, true);
    return id;
}

void MessageBudget::leave(Id id)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_sockets.find(id);
    if (found == m_sockets.end())
        return;
    count(id, found->second, false);
    m_sockets.erase(found);
}

void MessageBudget::count(Id id, Socket& socket, bool add)
{
    if (socket.givenWay)
        return;
    Network& network = m_networks[socket.network];
    if (network.bytes > 0)
        m_networksByBytes.erase({network.bytes, socket.network});
    if (add) {
        network.bytes += socket.bytes;
        m_counted += socket.bytes;
        network.sockets.insert({socket.bytes, id});
    } else {
        network.bytes -= socket.bytes;
        m_counted -= socket.bytes;
        network.sockets.erase({socket.bytes, id});
    }
    if (network.bytes > 0)
        m_networksByBytes.insert({network.bytes, socket.network});
    else if (network.sockets.empty())
        m_networks.remove(socket.network);
}

std::optional<MessageBudget::Id> MessageBudget::givingWay(Id asking, const Socket& socket)
{
    // The socket holding most, the one asking when it holds as much.
    const auto holdingMost = [&](const Network& network) {
        const auto [most, id] = *network.sockets.rbegin();
        return network.sockets.count({most, asking}) ? asking : id;
    };
    const Network& own = *m_networks.find(socket.network);
    if (own.bytes > m_bytesPerNetwork)
        return holdingMost(own);
    if (m_counted <= m_bytes)
        return std::nullopt;
    const auto& [most, name] = *m_networksByBytes.rbegin();
    return holdingMost(own.bytes == most ? own : *m_networks.find(name));
}

bool MessageBudget::grow(Id id, std::size_t bytes)
{
    std::vector<std::function<void()>> givingWayNow;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_sockets.find(id);
        if (found == m_sockets.end() || found->second.givenWay)
            return false;
        Socket& socket = found->second;
        count(id, socket, false);
        socket.bytes += bytes;
        count(id, socket, true);
        while (const std::optional<Id> other = givingWay(id, socket)) {
            if (*other == id) {
                count(id, socket, false);
                socket.bytes -= bytes;
                socket.givenWay = true;
                return false;
            }
            Socket& giving = m_sockets.at(*other);
            count(*other, giving, false);
            giving.givenWay = true;
            givingWayNow.push_back(giving.giveWay);
        }
    }
    for (const auto& giveWay : givingWayNow)
        giveWay();
    return true;
}

void MessageBudget::shrink(Id id, std::size_t bytes)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_sockets.find(id);
    if (found == m_sockets.end())
        return;
    Socket& socket = found->second;
    count(id, socket, false);
    socket.bytes -= std::min(bytes, socket.bytes);
    count(id, socket, true);
}

} // namespace quillmarsh::transport
