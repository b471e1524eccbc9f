#pragma once

// Shared pieces of the store's Boost.Beast transport (StoreServer, HttpSession,
// WebSocketSession); not for code above the transport.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "service/BodySpool.h"
#include "service/BufferBudget.h"
#include "service/ClientIdentity.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmarsh::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using BufferHold = std::shared_ptr<BufferBudget::Hold>;

// Large reply bodies being read or written, by request target: callers of one
// target that get the same bytes (a popular download) share one copy and one
// hold in the budget, that of the first of them.
class SharedReplies {
public:
    class Body {
    public:
        Body(QByteArray bytes, BufferHold hold) : m_bytes(std::move(bytes)), m_hold(std::move(hold)) {}
        const QByteArray& bytes() const { return m_bytes; }
        const BufferHold& hold() const { return m_hold; }

        // A connection writing the body: `close` ends its write when the
        // budget takes the body back. False when it was taken back already.
        bool attach(const void* writer, std::function<void()> close) const
        {
            std::lock_guard lock(m_mutex);
            if (m_evicted)
                return false;
            m_writers.emplace_back(writer, std::move(close));
            return true;
        }
        void detach(const void* writer) const
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_writers, [writer](const auto& each) { return each.first == writer; });
        }
        bool evicted() const
        {
            std::lock_guard lock(m_mutex);
            return m_evicted;
        }
        // Ends every write of it; it is freed once the last has ended.
        void evict() const
        {
            std::vector<std::pair<const void*, std::function<void()>>> writers;
            {
                std::lock_guard lock(m_mutex);
                m_evicted = true;
                writers.swap(m_writers);
            }
            for (const auto& [writer, close] : writers)
                close();
        }

    private:
        const QByteArray m_bytes;
        const BufferHold m_hold;
        mutable std::mutex m_mutex;
        mutable bool m_evicted = false;
        mutable std::vector<std::pair<const void*, std::function<void()>>> m_writers;
    };
    using BodyPtr = std::shared_ptr<const Body>;
    enum class Outcome { body, missing, busy };

    // The body of `size` bytes at `key`: the one held or being read for
    // another caller, else what `read` answers (nothing: missing), read only
    // once it has room in the budget for `client` (busy when there is none
    // within `wait`). Blocks; for pool threads.
    BodyPtr read(const std::string& key, std::size_t size, const std::function<std::optional<QByteArray>()>& read,
                 BufferBudget& budget, const net::ip::address& client, std::chrono::milliseconds wait, Outcome& outcome)
    {
        BodyPtr found;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::unique_lock lock(m_mutex);
        sweep();
        for (;;) {
            Entry& entry = m_entries[key];
            found = entry.body.lock();
            if (found && std::size_t(found->bytes().size()) == size && !found->evicted()) {
                outcome = Outcome::body;
                lock.unlock();
                return found;
            }
            if (!entry.reading) {
                entry.reading = true;
                break;
            }
            // A read thread waits no longer for another caller's read than for room.
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                outcome = Outcome::busy;
                return nullptr;
            }
        }
        lock.unlock();
        found.reset();
        // Whatever comes of this read, the next caller may read.
        const auto finish = [&](BodyPtr body, Outcome result) {
            outcome = result;
            std::lock_guard again(m_mutex);
            Entry& entry = m_entries[key];
            entry.reading = false;
            if (body)
                entry.body = body;
            m_changed.notify_all();
            return body;
        };
        try {
            return readHeld(size, read, budget, client, deadline, finish);
        } catch (...) {
            finish(nullptr, Outcome::missing);
            throw;
        }
    }

    // The body being written to another caller of `key` when it has the same bytes.
    BodyPtr find(const std::string& key, const QByteArray& bytes)
    {
        BodyPtr found;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_entries.find(key);
            if (it != m_entries.end())
                found = it->second.body.lock();
        }
        // Compared outside the lock: a race only makes a second copy.
        return found && !found->evicted() && found->bytes() == bytes ? found : nullptr;
    }

    // Keeps `bytes`, held in `hold`, for other callers of `key`.
    BodyPtr add(const std::string& key, QByteArray bytes, BufferBudget& budget, BufferHold hold)
    {
        auto body = std::make_shared<const Body>(std::move(bytes), hold);
        budget.evictable(*hold, [weak = std::weak_ptr<const Body>(body)] {
            if (const auto evicted = weak.lock())
                evicted->evict();
        });
        BodyPtr replaced;
        std::lock_guard lock(m_mutex);
        sweep();
        Entry& entry = m_entries[key];
        replaced = entry.body.lock(); // let go of outside the lock
        entry.body = body;
        return body;
    }

private:
    // The read of a body once this caller is its reader: room in the budget
    // for `client` first, until `deadline`; `finish` hands the outcome on.
    template <typename Finish>
    static BodyPtr readHeld(std::size_t size, const std::function<std::optional<QByteArray>()>& read,
                            BufferBudget& budget, const net::ip::address& client,
                            std::chrono::steady_clock::time_point deadline, const Finish& finish)
    {
        BufferHold hold = budget.hold(client, false);
        auto room = std::make_shared<std::promise<void>>();
        std::future<void> granted = room->get_future();
        switch (budget.reserve(*hold, size, [room] { room->set_value(); })) {
        case BufferBudget::Grant::granted:
            break;
        case BufferBudget::Grant::refused:
            return finish(nullptr, Outcome::busy);
        case BufferBudget::Grant::waiting:
            if (granted.wait_until(deadline) != std::future_status::ready && budget.cancelWait(*hold))
                return finish(nullptr, Outcome::busy);
            break;
        }
        std::optional<QByteArray> bytes = read();
        if (!bytes)
            return finish(nullptr, Outcome::missing);
        // A document that grew since its size was read: the rest must fit as well.
        if (std::size_t(bytes->size()) > size
            && budget.reserve(*hold, std::size_t(bytes->size()) - size) != BufferBudget::Grant::granted)
            return finish(nullptr, Outcome::busy);
        auto body = std::make_shared<const Body>(std::move(*bytes), hold);
        budget.evictable(*hold, [weak = std::weak_ptr<const Body>(body)] {
            if (const auto evicted = weak.lock())
                evicted->evict();
        });
        return finish(std::move(body), Outcome::body);
    }

    struct Entry {
        std::weak_ptr<const Body> body;
        bool reading = false;
    };

    // Entries whose body has gone are dropped now and then rather than by the
    // body (which may go while the lock is held).
    void sweep()
    {
        if (m_entries.size() < m_sweepAt)
            return;
        std::erase_if(m_entries, [](const auto& each) { return !each.second.reading && each.second.body.expired(); });
        m_sweepAt = std::max<std::size_t>(64, 2 * m_entries.size());
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unordered_map<std::string, Entry> m_entries;
    std::size_t m_sweepAt = 64;
};

// Open connections, per client address and in all. An IPv6 client counts per
// /64 (one host usually holds the whole /64). A slot is given back when the
// last owner of the handle lets go of it (the HTTP connection, or the
// WebSocket it became).
class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
public:
    // Held by a connection.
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
        ++entry.connections;
        ++m_open;
        return std::make_shared<Held>(shared_from_this(), client);
    }

    struct Held {
        Held(std::shared_ptr<AddressSlots> owner, net::ip::address address)
            : owner(std::move(owner)), address(std::move(address))
        {
        }
        ~Held() { owner->give(address); }
        std::shared_ptr<AddressSlots> owner;
        net::ip::address address;
    };

private:
    struct Client {
        int connections = 0;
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

using Request = http::request<SpoolingBody>;

} // namespace quillmarsh::transport
