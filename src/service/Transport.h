#pragma once

// Shared pieces of the store's Boost.Beast transport (StoreServer, HttpSession,
// WebSocketSession); not for code above the transport.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "service/BodySpool.h"
#include "service/ClientIdentity.h"
#include "service/DescriptorBudget.h"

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

// Open connections, per client address and in all, each taking its descriptor
// from the budget. An IPv6 client counts per /64 (one host usually holds the
// whole /64). A slot is given back when the last owner of the handle lets go
// of it (the HTTP connection, or the WebSocket it became).
class AddressSlots : public std::enable_shared_from_this<AddressSlots> {
public:
    // Held by a connection.
    struct Held;
    using Slot = std::shared_ptr<Held>;
    enum class Refusal { none, address, total };

    explicit AddressSlots(int perAddress, int total = std::numeric_limits<int>::max(),
                          std::shared_ptr<DescriptorBudget> descriptors = nullptr)
        : m_perAddress(perAddress), m_total(total), m_descriptors(std::move(descriptors))
    {
    }

    // Null when the address, or the store, has all its connections open
    // already. A trusted proxy's connections count in the total only.
    Slot take(const net::ip::address& address, Refusal* refusal = nullptr, bool trustedProxy = false)
    {
        const net::ip::address client = clientGroup(address);
        std::lock_guard lock(m_mutex);
        Client& entry = m_counts[client];
        Refusal why = m_open >= m_total ? Refusal::total
            : entry.connections >= m_perAddress && !trustedProxy ? Refusal::address
                                                                 : Refusal::none;
        DescriptorBudget::Handle descriptor;
        if (why == Refusal::none && m_descriptors && !(descriptor = m_descriptors->takeConnection()))
            why = Refusal::total;
        if (refusal)
            *refusal = why;
        if (why != Refusal::none) {
            if (entry.connections == 0)
                m_counts.erase(client);
            return nullptr;
        }
        ++entry.connections;
        ++m_open;
        return std::make_shared<Held>(shared_from_this(), client, std::move(descriptor));
    }

    struct Held {
        Held(std::shared_ptr<AddressSlots> owner, net::ip::address address, DescriptorBudget::Handle descriptor)
            : owner(std::move(owner)), address(std::move(address)), descriptor(std::move(descriptor))
        {
        }
        ~Held() { owner->give(address); }
        std::shared_ptr<AddressSlots> owner;
        net::ip::address address;
        DescriptorBudget::Handle descriptor;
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
    const std::shared_ptr<DescriptorBudget> m_descriptors;
    std::mutex m_mutex;
    int m_open = 0;
    std::map<net::ip::address, Client> m_counts;
};

using Request = http::request<SpoolingBody>;

} // namespace quillmarsh::transport
