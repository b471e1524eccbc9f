#pragma once

// Shared pieces of the store's Boost.Beast transport (StoreServer, HttpSession,
// WebSocketSession); not for code above the transport.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "service/ClientIdentity.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quillmarsh::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// What one client address holds of the buffer budget: in all, and of the part
// for callers without a valid session.
struct ClientBytes {
    std::atomic<std::size_t> all{0};
    std::atomic<std::size_t> signedOut{0};
};

// Bytes of unanswered requests, of replies not yet written and of chat frames,
// against one cap over all connections and a share of it per client address:
// one client cannot take the whole cap from the others. Bodies of callers
// without a valid session come from a part of the cap of their own, over all
// their addresses, so that signed-in uploads and every download keep the rest;
// one address holds at most a quarter of that part, so that it cannot keep
// everyone else from signing in.
class BufferBudget {
public:
    BufferBudget(std::size_t cap, std::size_t perAddress, std::size_t signedOut)
        : m_cap(cap),
          m_perAddress(std::min(perAddress, cap)),
          m_signedOutCap(std::min(signedOut, cap)),
          m_signedOutPerAddress(std::max<std::size_t>(m_signedOutCap / 4, 1))
    {
    }

    bool reserve(std::size_t bytes, ClientBytes& address, bool signedOut = false)
    {
        if (signedOut && !take(address.signedOut, m_signedOutPerAddress, bytes))
            return false;
        if (!signedOut || take(m_signedOut, m_signedOutCap, bytes)) {
            if (take(address.all, m_perAddress, bytes)) {
                if (take(m_used, m_cap, bytes))
                    return true;
                address.all.fetch_sub(bytes, std::memory_order_relaxed);
            }
            if (signedOut)
                m_signedOut.fetch_sub(bytes, std::memory_order_relaxed);
        }
        if (signedOut)
            address.signedOut.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    void release(std::size_t bytes, ClientBytes& address, bool signedOut = false)
    {
        if (signedOut) {
            address.signedOut.fetch_sub(bytes, std::memory_order_relaxed);
            m_signedOut.fetch_sub(bytes, std::memory_order_relaxed);
        }
        address.all.fetch_sub(bytes, std::memory_order_relaxed);
        m_used.fetch_sub(bytes, std::memory_order_relaxed);
    }

private:
    static bool take(std::atomic<std::size_t>& used, std::size_t cap, std::size_t bytes)
    {
        std::size_t now = used.load(std::memory_order_relaxed);
        do {
            if (bytes > cap - std::min(now, cap))
                return false;
        } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }

    const std::size_t m_cap;
    const std::size_t m_perAddress;
    const std::size_t m_signedOutCap;
    const std::size_t m_signedOutPerAddress;
    std::atomic<std::size_t> m_used{0};
    std::atomic<std::size_t> m_signedOut{0};
};

// One connection's way into the budget: what it holds counts for its client address too.
class BufferShare {
public:
    BufferShare(BufferBudget& budget, std::shared_ptr<ClientBytes> address)
        : m_budget(budget), m_address(std::move(address))
    {
    }
    bool reserve(std::size_t bytes, bool signedOut = false) { return m_budget.reserve(bytes, *m_address, signedOut); }
    void release(std::size_t bytes, bool signedOut = false) { m_budget.release(bytes, *m_address, signedOut); }

private:
    BufferBudget& m_budget;
    std::shared_ptr<ClientBytes> m_address;
};

// Room held in the budget for a reply before it is built, by whichever thread
// builds it; given back when this goes, unless the reply took it.
class ReplyRoom {
public:
    explicit ReplyRoom(BufferShare share) : m_share(std::move(share)) {}
    ~ReplyRoom() { m_share.release(m_bytes.load(std::memory_order_relaxed)); }
    ReplyRoom(const ReplyRoom&) = delete;
    ReplyRoom& operator=(const ReplyRoom&) = delete;

    bool reserve(std::size_t bytes)
    {
        if (!m_share.reserve(bytes))
            return false;
        m_bytes.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    // What is held, now the caller's to give back.
    std::size_t take() { return m_bytes.exchange(0, std::memory_order_relaxed); }

private:
    BufferShare m_share;
    std::atomic<std::size_t> m_bytes{0};
};

// Large reply bodies being written, by request target: callers of one target
// that get the same bytes (a popular download) share one copy and one place
// in the budget, held by the first of them.
class SharedReplies {
public:
    class Body {
    public:
        Body(SharedReplies& owner, std::string key, QByteArray bytes, BufferShare budget)
            : m_owner(owner), m_key(std::move(key)), m_bytes(std::move(bytes)), m_budget(std::move(budget))
        {
        }
        ~Body()
        {
            m_budget.release(std::size_t(m_bytes.size()));
            m_owner.forget(m_key);
        }
        const QByteArray& bytes() const { return m_bytes; }

    private:
        SharedReplies& m_owner;
        const std::string m_key;
        const QByteArray m_bytes;
        BufferShare m_budget;
    };

    // The body to write for `key`: the one being written to another caller when
    // the bytes are the same, else these, held in `budget`; null when it has no
    // room. `held` bytes were reserved in `budget` for it already, and are its to give back.
    std::shared_ptr<const Body> hold(const std::string& key, QByteArray bytes, const BufferShare& budget,
                                     std::size_t held = 0)
    {
        std::shared_ptr<const Body> existing;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_bodies.find(key);
            if (it != m_bodies.end())
                existing = it->second.lock();
        }
        // Compared outside the lock: a race only makes a second copy.
        BufferShare share = budget;
        if (existing && existing->bytes() == bytes) {
            share.release(held);
            return existing;
        }
        const std::size_t size = std::size_t(bytes.size());
        if (held < size && !share.reserve(size - held)) {
            share.release(held);
            return nullptr;
        }
        if (held > size)
            share.release(held - size);
        auto body = std::make_shared<const Body>(*this, key, std::move(bytes), std::move(share));
        std::lock_guard lock(m_mutex);
        m_bodies[key] = body;
        return body;
    }

private:
    void forget(const std::string& key)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_bodies.find(key);
        if (it != m_bodies.end() && it->second.expired())
            m_bodies.erase(it);
    }

    std::mutex m_mutex;
    std::unordered_map<std::string, std::weak_ptr<const Body>> m_bodies;
};

// Open connections, per client address and in all. An IPv6 client counts per
// /64 (one host usually holds the whole /64). A slot is given back when the
// last owner of the handle lets go of it (the HTTP connection, or the
// WebSocket it became).
class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
public:
    // Held by a connection; `buffered` counts the bytes its address holds of the buffer budget.
    struct Held;
    using Slot = std::shared_ptr<Held>;
    enum class Refusal { none, address, total };

    explicit AddressSlots(int perAddress, int total = std::numeric_limits<int>::max())
        : m_perAddress(perAddress), m_total(total)
    {
    }

    // Null when the address, or the store, has all its connections open
    // already. A trusted proxy's connections count in the total only.
    Slot take(const net::ip::address& address, Refusal* refusal = nullptr, bool trustedProxy = false)
    {
        const net::ip::address client = clientGroup(address);
        std::lock_guard lock(m_mutex);
        Client& entry = m_counts[client];
        const Refusal why = m_open >= m_total ? Refusal::total
            : entry.connections >= m_perAddress && !trustedProxy ? Refusal::address
                                                                 : Refusal::none;
        if (refusal)
            *refusal = why;
        if (why != Refusal::none) {
            if (entry.connections == 0)
                m_counts.erase(client);
            return nullptr;
        }
        if (!entry.buffered)
            entry.buffered = std::make_shared<ClientBytes>();
        ++entry.connections;
        ++m_open;
        return std::make_shared<Held>(shared_from_this(), client, entry.buffered);
    }

    struct Held {
        Held(std::shared_ptr<AddressSlots> owner, net::ip::address address,
             std::shared_ptr<ClientBytes> buffered)
            : owner(std::move(owner)), address(std::move(address)), buffered(std::move(buffered))
        {
        }
        ~Held() { owner->give(address); }
        std::shared_ptr<AddressSlots> owner;
        net::ip::address address;
        std::shared_ptr<ClientBytes> buffered;
    };

private:
    struct Client {
        int connections = 0;
        std::shared_ptr<ClientBytes> buffered;
    };

    void give(const net::ip::address& address)
    {
        std::lock_guard lock(m_mutex);
        --m_open;
        const auto it = m_counts.find(address);
        if (it != m_counts.end() && --it->second.connections <= 0)
            m_counts.erase(it);
    }

    const int m_perAddress;
    const int m_total;
    std::mutex m_mutex;
    int m_open = 0;
    std::map<net::ip::address, Client> m_counts;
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
