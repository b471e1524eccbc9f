#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmarsh::transport {

// Bytes the store holds for its clients (request bodies being read, replies
// being written, WebSocket frames), against one cap over all of them; bytes of
// callers without a valid session come from a part of the cap of their own as
// well. Each pool is shared out among the client keys that hold or ask for
// some of it: one key holds at most its configured share, and a key asking for
// no more than an equal part (the pool over the number of keys holding or
// asking) is not refused while another holds more than that part: the
// largest holder gives way, losing its most idle hold (dropped by its owner,
// which has to send it again). A newcomer waits until the bytes so freed are
// given back: what is held never passes the cap.
class BufferBudget {
public:
    enum class Grant { granted, refused, waiting };

    // Bytes held for one client by one owner (a request's body, a reply, a
    // WebSocket's frames); given back when it goes. Its state is the budget's,
    // under the budget's lock.
    class Hold {
    public:
        Hold(BufferBudget& owner, boost::asio::ip::address client, bool signedOut);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        const boost::asio::ip::address& client() const { return m_client; }

    private:
        friend class BufferBudget;
        BufferBudget& m_owner;
        const boost::asio::ip::address m_client;
        const bool m_signedOut;
        std::size_t m_bytes = 0;
        std::chrono::steady_clock::time_point m_lastUse = std::chrono::steady_clock::now();
        // Called (without the lock) once, when the budget takes the hold back;
        // none: the hold cannot be taken back now.
        std::function<void()> m_evict;
        bool m_evicted = false;
        std::size_t m_waiting = 0;
    };

    BufferBudget(std::size_t cap, std::size_t perClient, std::size_t signedOut, std::size_t signedOutPerClient = 0);

    // Bytes held for `client`; those of a caller without a session count in that part of the cap too.
    std::shared_ptr<Hold> hold(const boost::asio::ip::address& client, bool signedOut);

    // Lets the budget take `hold` back for a newcomer: `evict` is called from
    // any thread, and its owner gives the bytes back once it has dropped them.
    // Without one, the hold stays until it is given back. False when it was taken back already.
    bool evictable(Hold& hold, std::function<void()> evict);

    // Room for `bytes` more in `hold`. `waiting`: bytes are being freed for it,
    // and `resume` is called (from any thread) once they are its; only when a
    // `resume` is given. Refused for a hold the budget took back.
    Grant reserve(Hold& hold, std::size_t bytes, std::function<void()> resume = {});
    void release(Hold& hold, std::size_t bytes);
    // Moves bytes from one hold to another of the same client and part of the
    // cap (a message read whole, that its handler has now). False, and
    // nothing moved, when `from` was taken back.
    bool move(Hold& from, Hold& to, std::size_t bytes);
    // Gives up a wait: true when it was still waiting, false when the room was granted meanwhile.
    bool cancelWait(Hold& hold);
    // Whether the budget took `hold` back.
    bool evicted(const Hold& hold) const;

private:
    enum PoolIndex { allPool = 0, signedOutPool = 1 };
    struct Pool {
        std::size_t cap;
        std::size_t perClient;
        std::size_t used = 0;
        // Of `used`: bytes of holds taken back, not yet given back.
        std::size_t draining = 0;
        // Promised to waiting holds.
        std::size_t claimed = 0;
        // Clients holding some of it.
        std::size_t holders = 0;
    };
    struct Client {
        // Bytes of the holds not taken back, per pool.
        std::size_t bytes[2] = {0, 0};
        // Bytes its waiting holds were promised, per pool: they count in its share too.
        std::size_t claimed[2] = {0, 0};
        std::vector<Hold*> holds;
    };
    struct Waiter {
        Hold* hold;
        std::size_t bytes;
        std::function<void()> resume;
    };

    static int poolCount(const Hold& hold) { return hold.m_signedOut ? 2 : 1; }
    void add(Client& client, const Hold& hold, std::size_t bytes);
    void subtract(Client& client, const Hold& hold, std::size_t bytes);
    // Plans taking holds back from the largest holders of `pool` above the
    // equal part until enough bytes are on their way back, counting those of
    // `victims` planned already; adds its own to `victims`. False when not
    // enough would be.
    bool planRoom(int pool, const Hold& asking, std::size_t asked, std::vector<Hold*>& victims);
    void evict(Hold& hold, std::vector<std::function<void()>>& evictors, std::vector<std::function<void()>>& dropped);
    // Gives up the hold's wait, if any: true when it had one. Its resume is
    // moved to `dropped`, to be destroyed once the lock is given up.
    bool dropWait(Hold& hold, std::vector<std::function<void()>>& dropped);
    void grantWaiters(std::vector<std::function<void()>>& resumes);
    void forget(Hold& hold);

    mutable std::mutex m_mutex;
    Pool m_pools[2];
    std::map<boost::asio::ip::address, Client> m_clients;
    std::deque<Waiter> m_waiters;
};

} // namespace quillmarsh::transport
