#pragma once

// Shared pieces of the store's Boost.Beast transport (StoreServer, HttpSession,
// WebSocketSession); not for code above the transport.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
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

// Open connections, per client address and in all. An IPv6 client counts per
// /64 (one host usually holds the whole /64). A slot is given back when the
// last owner of the handle lets go of it (the HTTP connection, or the
// WebSocket it became).
class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
public:
    using Slot = std::shared_ptr<void>;
    enum class Refusal { none, address, total };

    explicit AddressSlots(int perAddress, int total = std::numeric_limits<int>::max())
        : m_perAddress(perAddress), m_total(total)
    {
    }

    // Null when the address, or the store, has all its connections open already.
    Slot take(const net::ip::address& address, Refusal* refusal = nullptr)
    {
        const net::ip::address client = group(address);
        std::lock_guard lock(m_mutex);
        const Refusal why = m_open >= m_total ? Refusal::total
            : m_counts[client] >= m_perAddress ? Refusal::address
                                                 : Refusal::none;
        if (refusal)
            *refusal = why;
        if (why != Refusal::none) {
            if (m_counts[client] == 0)
                m_counts.erase(client);
            return nullptr;
        }
        ++m_counts[client];
        ++m_open;
        return std::make_shared<Held>(shared_from_this(), client);
    }

private:
    struct Held {
        Held(std::shared_ptr<AddressSlots> owner, net::ip::address address)
            : owner(std::move(owner)), address(std::move(address)) {}
        ~Held() { owner->give(address); }
        std::shared_ptr<AddressSlots> owner;
        net::ip::address address;
    };

    static net::ip::address group(const net::ip::address& address)
    {
        if (!address.is_v6())
            return address;
        const net::ip::address_v6 v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return net::ip::make_address_v4(net::ip::v4_mapped, v6);
        net::ip::address_v6::bytes_type bytes = v6.to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return net::ip::address_v6(bytes);
    }

    void give(const net::ip::address& address)
    {
        std::lock_guard lock(m_mutex);
        --m_open;
        const auto it = m_counts.find(address);
        if (it != m_counts.end() && --it->second <= 0)
            m_counts.erase(it);
    }

    const int m_perAddress;
    const int m_total;
    std::mutex m_mutex;
    int m_open = 0;
    std::map<net::ip::address, int> m_counts;
};

// A request body that grows with the bytes that arrive: a declared length
// takes no memory before its bytes come (Beast's string body reserves it all).
struct GrowingBody {
    using value_type = std::string;

    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template<bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : m_body(body)
        {
        }
        void init(const boost::optional<std::uint64_t>&, beast::error_code& error) { error = {}; }
        template<class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& error)
        {
            const std::size_t bytes = net::buffer_size(buffers);
            const std::size_t before = m_body.size();
            m_body.resize(before + bytes);
            net::buffer_copy(net::buffer(m_body.data() + before, bytes), buffers);
            error = {};
            return bytes;
        }
        void finish(beast::error_code& error) { error = {}; }

    private:
        value_type& m_body;
    };
};

using Request = http::request<GrowingBody>;

} // namespace quillmarsh::transport
