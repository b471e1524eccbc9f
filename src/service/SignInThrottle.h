#pragma once

#include "service/RecentKeys.h"
#include "service/StoreOptions.h"
#include "service/StoreRequest.h"

#include <QHash>
#include <QString>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmarsh {

// Events per key within a sliding window, for limits such as "30 sign-ins per
// address in 5 minutes". Remembers at most `limit` times per key, and a
// bounded number of keys: past it the least recently counted give way, those
// at their limit last. Not thread-safe: its owner locks.
class WindowCounter {
public:
    static constexpr qsizetype rememberedKeys = 100000;

    WindowCounter(int limit, std::chrono::milliseconds window, qsizetype capacity = rememberedKeys)
        : m_limit(limit), m_windowMs(window.count()), m_keys(capacity) {}

    // Events of `key` within the window before `nowMs`, at most the limit.
    int count(const QString& key, qint64 nowMs);
    // Whether `key` has `limit` events within the window before `nowMs`.
    bool full(const QString& key, qint64 nowMs) { return count(key, nowMs) >= m_limit; }
    void add(const QString& key, qint64 nowMs);
    // add() unless full(); answers whether it added.
    bool take(const QString& key, qint64 nowMs);
    void forget(const QString& key) { m_keys.remove(key); }

private:
    void expire(QList<qint64>& times, qint64 nowMs) const;

    const int m_limit;
    const qint64 m_windowMs;
    RecentKeys<QList<qint64>> m_keys;
};

// Keeps sign-ins and sign-ups from taking the password hashes hostage, and
// sign-ins from guessing passwords. Callers are client keys (an IPv4 address
// or an IPv6 /64); counts a client could multiply by taking more /64s are kept
// per network (clientNetwork(): an IPv6 /48).
// - at most `signInConcurrency` sign-in checks at once, at most `signInQueue`
//   sign-ins waiting for one, none for a caller that has gone or waited past
//   `signInWait`. The waiting places are shared in equal parts between
//   networks, and within a network between keys: with every place taken, a
//   caller whose network holds fewer than another takes the last place of the
//   network holding most (of its key holding most), which is refused;
// - a number of sign-ins per network, and per key and e-mail address until one
//   of them succeeds, within a window;
// - an e-mail address that many sign-ins failed for lately, from anywhere, is
//   checked at most once per `signInSlowdown`, whatever the number of
//   clients asking: callers whose key signed in to it go first, then those
//   whose network failed for it fewer times lately, then those whose network
//   has fewer callers waiting for it, then in order of arrival (of networks
//   that never failed for it, the last come first); so its owner
//   is slowed by about one slowdown, never refused for what others did
//   elsewhere however many keys they use. A caller that has gone gives its
//   place up, and one key holds at most one waiting place per e-mail address;
// - sign-ups hash on slots of their own (`signUpConcurrency`, waiting places
//   shared as the sign-ins' are), so that a flood of them leaves the sign-ins'
//   checks free, and are limited per network within a window.
// Every refusal is StoreError 429 with tooManyMessage() or tooManySignUpsMessage().
class SignInThrottle {
public:
    static QString tooManyMessage() { return QStringLiteral("too many sign-ins, try again later"); }
    static QString tooManySignUpsMessage() { return QStringLiteral("too many sign-ups, try again later"); }

    explicit SignInThrottle(const StoreLimits& limits);

    // Lets a sign-in from client key `client` for `emailKey` on to its password check,
    // after waiting for the e-mail address's next check time when it is
    // slowed; refuses one past a limit, or whose wait would be too long.
    void admitSignIn(const QString& client, const QString& emailKey, const CallerPresence& caller);
    // What the admitted sign-in's check found.
    void recordOutcome(const QString& client, const QString& emailKey, bool passwordMatched);

    // Counts a sign-up from `client`; refuses one past the limit.
    void admitSignUp(const QString& client);

    struct Gate;
    // One password hash's slot; released when destroyed.
    class Turn {
    public:
        Turn(SignInThrottle& owner, Gate& gate) : m_owner(&owner), m_gate(&gate) {}
        Turn(Turn&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_gate(std::exchange(other.m_gate, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        SignInThrottle* m_owner;
        Gate* m_gate;
    };
    // A sign-in check's turn for `client`: waits for one while `caller` is
    // present; refuses when the queue is full, the caller has gone or has
    // waited too long, or another network needs its place.
    Turn awaitTurn(const QString& client, const CallerPresence& caller);
    // A sign-up hash's slot, waited for like a sign-in's turn but on slots of
    // its own, so a flood of sign-ups never takes the sign-ins' checks.
    Turn signUpTurn(const QString& client, const CallerPresence& caller);
    // Callers that can be blocked in here at once (hashing, or waiting for a
    // turn or a slowed check): a pool running them needs more threads than
    // this, or waiters would hold every thread that others need.
    int blockedAtMost() const { return m_checks.concurrency + m_signUpHashes.concurrency + 2 * m_queue; }

    // A caller's waiting place.
    struct Place {
        QString network;
        QString client;
        // For a slowed e-mail address, its Slowed::Waiter::failures: of
        // networks or keys holding as many places, the one whose last caller
        // failed more often gives way first.
        int failures = 0;
        // Given to a caller from a network or key that held fewer.
        bool displaced = false;
        // Waiting for a slot, not for a slowed e-mail address's next check.
        bool forSlot = false;
    };
    struct Gate {
        explicit Gate(int concurrency) : concurrency(concurrency) {}
        int concurrency;
        int active = 0;
        // Callers waiting for a slot; for sign-ins, also those waiting for a
        // slowed e-mail address's next check. Each gate has its own queue, so
        // waiting sign-ups never take the sign-ins' places. In order of
        // arrival; a displaced place stays until its caller has seen it.
        std::list<Place> places;
        // Places not displaced.
        int waiting = 0;
        std::condition_variable free;

        // Whether the caller at `place` (end(): a newcomer) may take a slot now.
        bool slotFor(std::list<Place>::const_iterator place) const;
    };

private:
    // A slowed e-mail address: when it was last checked, and who waits for its next check.
    struct Slowed {
        struct Waiter {
            QString client;
            QString network;
            CallerPresence caller;
            // Failed sign-ins of its network for this e-mail address lately;
            // -1 when its key signed in to it.
            int failures;
            // Its waiting place, once it has one.
            const Place* place = nullptr;

            bool waiting() const { return !(place && place->displaced) && !caller.isGone(); }
        };
        qint64 lastCheck = 0;
        // In order of arrival.
        std::list<Waiter> waiters;

        // Callers still waiting that go before `waiter`.
        qint64 ahead(std::list<Waiter>::const_iterator waiter) const;
    };

    static qint64 nowMs();
    static QString pairKey(const QString& address, const QString& emailKey)
    {
        return address + QLatin1Char('\n') + emailKey;
    }
    void forgetSlowdownsBefore(qint64 nowMs);
    void awaitSlowedCheck(const QString& client, const QString& network, const QString& emailKey,
                          const CallerPresence& caller, std::unique_lock<std::mutex>& lock);
    Turn awaitGate(Gate& gate, const QString& client, const CallerPresence& caller, const QString& refusal);
    // A waiting place in `gate`, taken from another network or key if every
    // place is taken; refuses with `refusal` when none gives way.
    std::list<Place>::iterator takePlace(Gate& gate, const QString& network, const QString& client,
                                         const QString& refusal, int failures = 0);
    static void leavePlace(Gate& gate, std::list<Place>::iterator place);

    const int m_queue;
    const qint64 m_waitMs;
    const qint64 m_slowdownMs;

    std::mutex m_mutex;
    Gate m_checks;
    Gate m_signUpHashes;
    // Keyed by network.
    WindowCounter m_byNetwork;
    // Keyed by key and e-mail address; forgotten on a right password.
    WindowCounter m_byPair;
    // Failed sign-ins per e-mail address, from any address.
    WindowCounter m_failuresByEmail;
    // Failed sign-ins per network and e-mail address; forgotten on a right password.
    WindowCounter m_failuresByNetwork;
    // Client keys that signed in to an e-mail address: their callers go before
    // every other for a slowed check, so that new keys guessing at it, however
    // many, cannot push its owner back.
    RecentKeys<bool> m_signedInPairs{WindowCounter::rememberedKeys};
    QHash<QString, std::shared_ptr<Slowed>> m_slowed;
    // Wakes the waiters of slowed e-mail addresses when one leaves its queue.
    std::condition_variable m_slowedTurn;
    // Keyed by network.
    WindowCounter m_signUps;
};

} // namespace quillmarsh
