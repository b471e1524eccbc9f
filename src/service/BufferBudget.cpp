/*
 * Bounds the buffer bytes that holds take. Every hold counts in an overall pool, and signed-out
 * holds also count in a signed-out pool; each pool has a cap and a per-client limit. A hold grows
 * by reserve and shrinks by release, move shifts bytes between two holds of one client, and the
 * hold's destructor returns everything through forget. When a pool is full, reserve can queue a
 * waiter and evict the idlest holds of clients above an equal share. Evicted bytes count as
 * draining until they are released, and waiters are granted in queue order as room returns. One
 * mutex guards all state, and callbacks run only after it is released.
 */
#include "service/BufferBudget.h"

#include <algorithm>

namespace quillmarsh::transport {

BufferBudget::Hold::Hold(BufferBudget& owner, boost::asio::ip::address client, bool signedOut)
    : m_owner(owner), m_client(std::move(client)), m_signedOut(signedOut)
{
}

BufferBudget::Hold::~Hold()
{
    // Runs when the last shared owner lets go, so the hold's bytes, wait and registration are
    // returned even if it never released them.
    m_owner.forget(*this);
}

BufferBudget::BufferBudget(std::size_t cap, std::size_t perClient, std::size_t signedOut,
                           std::size_t signedOutPerClient)
{
    // The signed-out pool is never larger than the whole cap. Example: cap 1024, signedOut 256,
    // signedOutPerClient 0: that pool holds 256 with 64 per client.
    const std::size_t signedOutCap = std::min(signedOut, cap);
    m_pools[allPool] = Pool{cap, std::min(perClient, cap)};
    m_pools[signedOutPool] = Pool{signedOutCap, signedOutPerClient > 0 ? std::min(signedOutPerClient, signedOutCap)
                                                                      : std::max<std::size_t>(signedOutCap / 4, 1)};
}

std::shared_ptr<BufferBudget::Hold> BufferBudget::hold(const boost::asio::ip::address& client, bool signedOut)
{
    // Made before the lock. The client's list keeps a raw pointer, which forget removes when the
    // hold is destroyed.
    auto hold = std::make_shared<Hold>(*this, client, signedOut);
    std::lock_guard lock(m_mutex);
    m_clients[client].holds.push_back(hold.get());
    return hold;
}

bool BufferBudget::evictable(Hold& hold, std::function<void()> evict)
{
    std::lock_guard lock(m_mutex);
    // An evicted hold gets no callback, and the caller learns this from false.
    if (hold.m_evicted)
        return false;
    hold.m_evict = std::move(evict);
    return true;
}

bool BufferBudget::evicted(const Hold& hold) const
{
    std::lock_guard lock(m_mutex);
    return hold.m_evicted;
}

void BufferBudget::add(Client& client, const Hold& hold, std::size_t bytes)
{
    if (bytes == 0)
        return;
    for (int p = 0; p < poolCount(hold); ++p) {
        // holders counts the clients with bytes in a pool, for planRoom's equal share; it rises
        // only when a client's bytes leave zero.
        if (client.bytes[p] == 0)
            ++m_pools[p].holders;
        client.bytes[p] += bytes;
    }
}

void BufferBudget::subtract(Client& client, const Hold& hold, std::size_t bytes)
{
    if (bytes == 0)
        return;
    for (int p = 0; p < poolCount(hold); ++p) {
        if (client.bytes[p] == 0)
            continue;
        // Clamped so a count never wraps below zero; holders falls when a client's bytes reach
        // zero.
        client.bytes[p] -= std::min(bytes, client.bytes[p]);
        if (client.bytes[p] == 0)
            --m_pools[p].holders;
    }
}

BufferBudget::Grant BufferBudget::reserve(Hold& hold, std::size_t bytes, std::function<void()> resume)
{
    std::vector<std::function<void()>> evictors;
    std::vector<std::function<void()>> dropped;
    Grant result = Grant::refused;
    {
        std::lock_guard lock(m_mutex);
        // A hold waits for at most one reservation at a time, and an evicted hold gets nothing
        // more.
        if (hold.m_evicted || hold.m_waiting > 0)
            return Grant::refused;
        if (bytes == 0)
            return Grant::granted;
        Client& client = m_clients[hold.m_client];
        const int pools = poolCount(hold);
        bool fits = true;
        for (int p = 0; p < pools; ++p) {
            const Pool& pool = m_pools[p];
            const std::size_t held = client.bytes[p] + client.claimed[p];
            // The per-client limit refuses at once, with or without resume, since eviction never
            // makes room past it. Example: limit 64, 50 held, 10 claimed, 8 asked: 8 > 4, refused.
            if (bytes > pool.perClient - std::min(held, pool.perClient))
                return Grant::refused;
            fits = fits && pool.used + pool.claimed + bytes <= pool.cap;
        }
        // Granted only when every pool the hold counts in has room for bytes on top of used and
        // claimed.
        if (fits) {
            for (int p = 0; p < pools; ++p)
                m_pools[p].used += bytes;
            add(client, hold, bytes);
            hold.m_bytes += bytes;
            hold.m_lastUse = std::chrono::steady_clock::now();
            return Grant::granted;
        }
        if (!resume)
            return Grant::refused;
        // Planned in every pool before anything is taken back, the part of
        // callers without a session first: what it frees is freed in the whole cap too.
        std::vector<Hold*> victims;
        bool planned = true;
        for (int p = pools - 1; p >= 0 && planned; --p)
            planned = planRoom(p, hold, bytes, victims);
        // Evictions happen only when every pool's plan succeeded, so a failed plan takes nothing
        // from anyone.
        if (planned)
            for (Hold* victim : victims)
                evict(*victim, evictors, dropped);
        // Draining bytes of evicted holds will come back, so they count as room for the waiter.
        const bool room = std::all_of(m_pools, m_pools + pools, [&](const Pool& pool) {
            return pool.used + pool.claimed + bytes <= pool.cap + pool.draining;
        });
        if (room) {
            for (int p = 0; p < pools; ++p) {
                m_pools[p].claimed += bytes;
                client.claimed[p] += bytes;
            }
            hold.m_waiting = bytes;
            // The claim holds the waiter's place in the pools and against its client's limit until
            // grantWaiters turns it into use.
            m_waiters.push_back(Waiter{&hold, bytes, std::move(resume)});
        }
        result = room ? Grant::waiting : Grant::refused;
    }
    // Eviction callbacks run after the lock is released; dropped resumes are destroyed later
    // still, when the vectors go out of scope.
    for (const auto& evict : evictors)
        evict();
    return result;
}

bool BufferBudget::planRoom(int index, const Hold& asking, std::size_t asked, std::vector<Hold*>& victims)
{
    Pool& pool = m_pools[index];
    // In the signed-out pool only signed-out holds free bytes; in the overall pool every hold
    // does.
    const auto counts = [index](const Hold& hold) { return index == allPool || hold.m_signedOut; };
    const auto needed = [&] {
        const std::size_t wanted = pool.used + pool.claimed + asked;
        const std::size_t coming = pool.cap + pool.draining;
        return wanted > coming ? wanted - coming : 0;
    };
    if (needed() == 0)
        return true;
    const Client& self = m_clients[asking.m_client];
    // The equal share is the cap divided among clients holding bytes here, counting the asker if
    // it holds none. Example: cap 100, three holders plus an empty asker give 25; asking 30 fails.
    const std::size_t keys = pool.holders + (self.bytes[index] == 0 ? 1 : 0);
    const std::size_t equal = pool.cap / std::max<std::size_t>(keys, 1);
    if (self.bytes[index] + self.claimed[index] + asked > equal)
        return false;
    // What the victims planned for another pool free here too.
    std::map<const Client*, std::size_t> planned;
    std::size_t freeing = 0;
    // Victims already chosen for another pool also free their bytes here when they count in this
    // pool.
    for (const Hold* victim : victims) {
        if (!counts(*victim))
            continue;
        planned[&m_clients[victim->m_client]] += victim->m_bytes;
        freeing += victim->m_bytes;
    }
    while (freeing < needed()) {
        Hold* victim = nullptr;
        // Starting the bar at the equal share means only clients above their share, less what is
        // already planned from them, are taken from, and the largest goes first.
        std::size_t largest = equal;
        for (const auto& [address, client] : m_clients) {
            if (address == asking.m_client)
                continue;
            const std::size_t holds = client.bytes[index] - planned[&client];
            if (holds <= largest)
                continue;
            Hold* idlest = nullptr;
            // Of that client's holds, picks the one used longest ago that has a callback, has
            // bytes, counts in this pool and is not already chosen.
            for (Hold* candidate : client.holds) {
                if (!candidate->m_evict || candidate->m_evicted || candidate->m_bytes == 0 || !counts(*candidate)
                    || std::find(victims.begin(), victims.end(), candidate) != victims.end())
                    continue;
                if (!idlest || candidate->m_lastUse < idlest->m_lastUse)
                    idlest = candidate;
            }
            if (idlest) {
                largest = holds;
                victim = idlest;
            }
        }
        // No client above its share has an evictable hold, so the plan fails.
        if (!victim)
            return false;
        victims.push_back(victim);
        planned[&m_clients[victim->m_client]] += victim->m_bytes;
        freeing += victim->m_bytes;
    }
    return true;
}

void BufferBudget::evict(Hold& hold, std::vector<std::function<void()>>& evictors,
                         std::vector<std::function<void()>>& dropped)
{
    // The client's bytes drop at once, leaving its share and the holders count. Pool use stays
    // until release or forget returns those bytes as draining.
    subtract(m_clients[hold.m_client], hold, hold.m_bytes);
    for (int p = 0; p < poolCount(hold); ++p)
        m_pools[p].draining += hold.m_bytes;
    hold.m_evicted = true;
    dropWait(hold, dropped);
    // exchange empties the hold's callback so it runs once.
    evictors.push_back(std::exchange(hold.m_evict, {}));
}

void BufferBudget::release(Hold& hold, std::size_t bytes)
{
    std::vector<std::function<void()>> resumes;
    {
        std::lock_guard lock(m_mutex);
        // Clamped to what the hold has; releasing nothing grants no waiter.
        bytes = std::min(bytes, hold.m_bytes);
        if (bytes == 0)
            return;
        hold.m_bytes -= bytes;
        for (int p = 0; p < poolCount(hold); ++p) {
            m_pools[p].used -= bytes;
            // An evicted hold's bytes left its client at eviction, so only the pool's draining
            // falls here.
            if (hold.m_evicted)
                m_pools[p].draining -= std::min(bytes, m_pools[p].draining);
        }
        if (!hold.m_evicted)
            subtract(m_clients[hold.m_client], hold, bytes);
        grantWaiters(resumes);
    }
    for (const auto& resume : resumes)
        resume();
}

bool BufferBudget::move(Hold& from, Hold& to, std::size_t bytes)
{
    std::lock_guard lock(m_mutex);
    if (from.m_evicted || to.m_evicted || from.m_client != to.m_client || from.m_signedOut != to.m_signedOut)
        return false;
    // Only the two holds' counts change and the client and pool totals stay the same, which is why
    // both holds must share client and signed-out state.
    bytes = std::min(bytes, from.m_bytes);
    from.m_bytes -= bytes;
    to.m_bytes += bytes;
    to.m_lastUse = std::chrono::steady_clock::now();
    return true;
}

void BufferBudget::grantWaiters(std::vector<std::function<void()>>& resumes)
{
    while (!m_waiters.empty()) {
        Waiter& waiter = m_waiters.front();
        Hold& hold = *waiter.hold;
        const int pools = poolCount(hold);
        // The waiter's own claim is already part of claimed, so only used is checked. The first
        // waiter that does not fit stops granting, and no later waiter passes it.
        for (int p = 0; p < pools; ++p)
            if (m_pools[p].used + waiter.bytes > m_pools[p].cap)
                return;
        Client& client = m_clients[hold.m_client];
        for (int p = 0; p < pools; ++p) {
            m_pools[p].claimed -= waiter.bytes;
            client.claimed[p] -= waiter.bytes;
            m_pools[p].used += waiter.bytes;
        }
        add(client, hold, waiter.bytes);
        hold.m_bytes += waiter.bytes;
        hold.m_waiting = 0;
        hold.m_lastUse = std::chrono::steady_clock::now();
        // The resume is collected here and run by the caller after the lock.
        resumes.push_back(std::move(waiter.resume));
        m_waiters.pop_front();
    }
}

bool BufferBudget::cancelWait(Hold& hold)
{
    std::vector<std::function<void()>> dropped;
    std::vector<std::function<void()>> resumes;
    bool cancelled = false;
    {
        std::lock_guard lock(m_mutex);
        cancelled = dropWait(hold, dropped);
        // A waiter that gave up may have stood before others that the room now free fits.
        if (cancelled)
            grantWaiters(resumes);
    }
    for (const auto& resume : resumes)
        resume();
    return cancelled;
}

bool BufferBudget::dropWait(Hold& hold, std::vector<std::function<void()>>& dropped)
{
    if (hold.m_waiting == 0)
        return false;
    Client& client = m_clients[hold.m_client];
    for (int p = 0; p < poolCount(hold); ++p) {
        // The claim made in reserve is returned to every pool and to the client.
        m_pools[p].claimed -= hold.m_waiting;
        client.claimed[p] -= hold.m_waiting;
    }
    hold.m_waiting = 0;
    const auto waiter = std::find_if(m_waiters.begin(), m_waiters.end(),
                                     [&](const Waiter& each) { return each.hold == &hold; });
    if (waiter != m_waiters.end()) {
        // The resume may own the hold's owner: it must go after the lock.
        dropped.push_back(std::move(waiter->resume));
        m_waiters.erase(waiter);
    }
    return true;
}

void BufferBudget::forget(Hold& hold)
{
    std::vector<std::function<void()>> resumes;
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropWait(hold, dropped);
        // All the hold's bytes leave the pools. An evicted hold also leaves draining, since its
        // client bytes were already subtracted at eviction.
        for (int p = 0; p < poolCount(hold); ++p) {
            m_pools[p].used -= hold.m_bytes;
            if (hold.m_evicted)
                m_pools[p].draining -= std::min(hold.m_bytes, m_pools[p].draining);
        }
        const auto it = m_clients.find(hold.m_client);
        if (it != m_clients.end()) {
            Client& client = it->second;
            if (!hold.m_evicted)
                subtract(client, hold, hold.m_bytes);
            client.holds.erase(std::remove(client.holds.begin(), client.holds.end(), &hold), client.holds.end());
            // A client's entry goes with its last hold.
            if (client.holds.empty())
                m_clients.erase(it);
        }
        hold.m_bytes = 0;
        // Freed bytes may let queued waiters in; their resumes run after the lock.
        grantWaiters(resumes);
    }
    for (const auto& resume : resumes)
        resume();
}

} // namespace quillmarsh::transport
