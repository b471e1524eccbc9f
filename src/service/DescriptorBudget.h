#pragma once

#include <memory>
#include <mutex>

namespace quillmarsh::transport {

// The descriptors that requests may hold, out of the process's limit: one per
// open connection, and whatever a request holds besides (a spooled body's
// file, a download's database connection). A request's extra descriptors are
// given only while a quarter of the budget stays free for connections, so
// listings and sign-ins are still served once downloads and uploads have
// taken their part; a connection is taken while any of the budget is left.
class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
public:
    explicit DescriptorBudget(int total) : m_total(total) {}

    // The process's descriptor limit less what it needs besides requests:
    // database files, the pools' connections, the assistant's requests and
    // the listening socket.
    static int fromProcessLimit();

    // Gives its descriptors back when the last owner lets go of it.
    using Handle = std::shared_ptr<void>;
    // Null when the budget is spent.
    Handle takeConnection();
    // Null when the requests' part of the budget is spent.
    Handle take(int descriptors);

    int total() const { return m_total; }
    // Descriptors held in all.
    int held() const;

private:
    Handle hold(int descriptors, int bound);
    void giveBack(int descriptors);

    const int m_total;
    mutable std::mutex m_mutex;
    int m_held = 0;
};

} // namespace quillmarsh::transport
