#pragma once

// Shared pieces of the store's Boost.Beast transport (StoreServer, HttpSession,
// WebSocketSession); not for code above the transport.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace quillmarsh::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Bytes of unanswered requests over all connections, against one cap.
class BufferBudget {
public:
    explicit BufferBudget(std::size_t cap) : m_cap(cap) {}

    bool reserve(std::size_t bytes)
    {
        std::size_t used = m_used.load(std::memory_order_relaxed);
        do {
            if (bytes > m_cap - used)
                return false;
        } while (!m_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void release(std::size_t bytes) { m_used.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    const std::size_t m_cap;
    std::atomic<std::size_t> m_used{0};
};

// Open connections per client address. A slot is given back when the last
// owner of the handle lets go of it (the HTTP connection, or the WebSocket it became).
class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
public:
    using Slot = std::shared_ptr<void>;

    explicit AddressSlots(int cap) : m_cap(cap) {}

    // Null when the address has all its connections open already.
    Slot take(const net::ip::address& address)
    {
        std::lock_guard lock(m_mutex);
        int& count = m_counts[address];
        if (count >= m_cap)
            return nullptr;
        ++count;
        return std::make_shared<Held>(shared_from_this(), address);
    }

private:
    struct Held {
        Held(std::shared_ptr<AddressSlots> owner, net::ip::address address)
            : owner(std::move(owner)), address(std::move(address)) {}
        ~Held() { owner->give(address); }
        std::shared_ptr<AddressSlots> owner;
        net::ip::address address;
    };

    void give(const net::ip::address& address)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_counts.find(address);
        if (it != m_counts.end() && --it->second <= 0)
            m_counts.erase(it);
    }

    const int m_cap;
    std::mutex m_mutex;
    std::map<net::ip::address, int> m_counts;
};

} // namespace quillmarsh::transport
