#pragma once

#include <memory>
#include <mutex>

namespace quillmarsh::transport {

// The descriptors that requests may hold: what the process's limit leaves
// once the store's own are counted. One per open connection, and one per
// spooled body's file. A body's file is given only while a quarter of the
// budget stays free for connections, so listings and sign-ins are still
// served once uploads have taken their part; a connection is taken while any
// of the budget is left.
class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
public:
    // What the store holds for itself, counted before clients get the rest.
    struct Own {
        // Open already: databases, the listening socket, logs, the spool folder, the event loops.
        int open = 0;
        // Threads that open database connections of their own, and what each may hold.
        int threads = 0;
        int perThread = 0;
        // Held for a while by the store's own work: its extensions' sockets
        // (the assistant's), a name's resolution, a connection being refused.
        int passing = 0;

        int total() const { return open + threads * perThread + passing; }
    };
    // The fewest descriptors a store starts with for its clients.
    static constexpr int leastForRequests = 64;

    // The total is set once, before the first connection, when not given here.
    explicit DescriptorBudget(int total = 0) : m_total(total) {}

    // The process's descriptor limit (RLIMIT_NOFILE); a large figure when it has none.
    static int processLimit();
    // Descriptors the process has open now.
    static int openDescriptors();

    void setTotal(int total);

    // Gives its descriptors back when the last owner lets go of it.
    using Handle = std::shared_ptr<void>;
    // Null when the budget is spent.
    Handle takeConnection();
    // A descriptor a request holds besides its connection (a body's file);
    // null when the requests' part of the budget is spent.
    Handle take();

    int total() const;
    // Descriptors held in all.
    int held() const;

private:
    // A handle while fewer than `cap(total)` are held.
    Handle holdBelow(int (*cap)(int total));
    void giveBack();

    mutable std::mutex m_mutex;
    int m_total;
    int m_held = 0;
};

} // namespace quillmarsh::transport
