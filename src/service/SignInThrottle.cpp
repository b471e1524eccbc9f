#include "service/SignInThrottle.h"

#include "service/ClientIdentity.h"
#include "service/StoreError.h"

#include <QSet>
#include <QThread>
#include <algorithm>
#include <chrono>

namespace quillmarsh {

namespace {

[[noreturn]] void refuse(const QString& message = SignInThrottle::tooManyMessage())
{
    throw StoreError(StoreError::tooManyRequests, message);
}

} // namespace

void WindowCounter::expire(QList<qint64>& times, qint64 nowMs) const
{
    while (!times.isEmpty() && times.first() <= nowMs - m_windowMs)
        times.removeFirst();
}

int WindowCounter::count(const QString& key, qint64 nowMs)
{
    QList<qint64>* times = m_keys.find(key);
    if (!times)
        return 0;
    expire(*times, nowMs);
    return int(times->size());
}

void WindowCounter::add(const QString& key, qint64 nowMs)
{
    m_keys.forgetStale([&](const QList<qint64>& times) { return times.isEmpty() || times.last() <= nowMs - m_windowMs; });
    m_keys.update(key, [&](QList<qint64>& times) {
        expire(times, nowMs);
        // Only whether `limit` fall within the window matters: older ones can go.
        if (times.size() >= m_limit)
            times.removeFirst();
        times.append(nowMs);
        return times.size() >= m_limit;
    });
}

bool WindowCounter::take(const QString& key, qint64 nowMs)
{
    if (full(key, nowMs))
        return false;
    add(key, nowMs);
    return true;
}

SignInThrottle::SignInThrottle(const StoreLimits& limits)
    : m_queue(limits.signInQueue),
      m_waitMs(limits.signInWait.count()),
      m_slowdownMs(limits.signInSlowdown.count()),
      m_checks(limits.signInConcurrency > 0 ? limits.signInConcurrency
                                            : std::max(1, QThread::idealThreadCount() / 2)),
      m_signUpHashes(limits.signUpConcurrency > 0 ? limits.signUpConcurrency
                                                  : std::max(1, QThread::idealThreadCount() / 4)),
      m_byNetwork(limits.signInAttemptsPerAddress, limits.signInWindow),
      m_byPair(limits.signInAttemptsPerEmail, limits.signInWindow),
      m_failuresByEmail(limits.signInAttemptsPerEmail, limits.signInWindow),
      m_failuresByNetwork(limits.signInAttemptsPerEmail, limits.signInWindow),
      m_signUps(limits.signUpsPerAddress, limits.signUpWindow)
{
}

qint64 SignInThrottle::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keys that signed in first, then fewer failures of the network, then networks
// with fewer callers waiting: many keys of one network, each new, cannot
// push back a caller from another. Then in order of arrival, except among
// callers whose network never failed for it: of those the last come goes
// first, so that guesses sent ahead from a few networks new to the account
// (each new only until its first check) cannot keep a caller from another
// new network waiting for all of them.
qint64 SignInThrottle::Slowed::ahead(std::list<Waiter>::const_iterator waiter) const
{
    QHash<QString, int> waitingPerNetwork;
    for (const Waiter& other : waiters)
        if (other.waiting())
            ++waitingPerNetwork[other.network];
    const auto rank = [&](const Waiter& w) { return std::pair(w.failures, waitingPerNetwork.value(w.network)); };
    const bool lastFirst = waiter->failures == 0;
    qint64 count = 0;
    bool earlier = true;
    for (auto other = waiters.begin(); other != waiters.end(); ++other) {
        if (other == waiter)
            earlier = false;
        else if (other->waiting()
                 && (rank(*other) < rank(*waiter) || (earlier != lastFirst && rank(*other) == rank(*waiter))))
            ++count;
    }
    return count;
}

void SignInThrottle::forgetSlowdownsBefore(qint64 nowMs)
{
    if (m_slowed.size() < WindowCounter::rememberedKeys)
        return;
    for (auto it = m_slowed.begin(); it != m_slowed.end();) {
        if ((*it)->waiters.empty() && (*it)->lastCheck + m_slowdownMs <= nowMs)
            it = m_slowed.erase(it);
        else
            ++it;
    }
}

void SignInThrottle::admitSignIn(const QString& client, const QString& emailKey, const CallerPresence& caller)
{
    std::unique_lock lock(m_mutex);
    const qint64 now = nowMs();
    const QString network = clientNetwork(client);
    const QString pair = pairKey(client, emailKey);
    if (m_byNetwork.full(network, now) || m_byPair.full(pair, now))
        refuse();
    m_byNetwork.add(network, now);
    m_byPair.add(pair, now);
    if (m_failuresByEmail.full(emailKey, now))
        awaitSlowedCheck(client, network, emailKey, caller, lock);
}

// Guessed at from elsewhere: one check per slowdown for this e-mail address,
// whoever asks. A place in the queue is held only while its caller is there,
// and each key holds at most one, so callers that hang up, or come from
// many addresses of one key, cannot push the owner back. Networks that failed
// for it lately, or that have more callers waiting, wait behind others, and
// keys that signed in to it go first, so many keys guessing, each with a
// guess always waiting or each new, cannot push the owner back either.
void SignInThrottle::awaitSlowedCheck(const QString& client, const QString& network, const QString& emailKey,
                                      const CallerPresence& caller, std::unique_lock<std::mutex>& lock)
{
    qint64 now = nowMs();
    if (caller.isGone())
        refuse();
    forgetSlowdownsBefore(now);
    std::shared_ptr<Slowed>& entry = m_slowed[emailKey];
    if (!entry)
        entry = std::make_shared<Slowed>();
    // Held while waiting: the table may change meanwhile.
    const std::shared_ptr<Slowed> slowed = entry;
    const bool alreadyWaiting = std::any_of(slowed->waiters.begin(), slowed->waiters.end(), [&](const Slowed::Waiter& waiter) {
        return waiter.client == client && waiter.waiting();
    });
    const int failures = m_signedInPairs.find(pairKey(client, emailKey))
                             ? -1
                             : m_failuresByNetwork.count(pairKey(network, emailKey), now);
    const auto me = slowed->waiters.insert(slowed->waiters.end(), Slowed::Waiter{client, network, caller, failures});
    const auto leave = [&] {
        slowed->waiters.erase(me);
        // The next in line may go now.
        m_slowedTurn.notify_all();
    };
    const qint64 ahead = slowed->ahead(me);
    const bool checkedLately = slowed->lastCheck > 0 && now < slowed->lastCheck + m_slowdownMs;
    if (ahead == 0 && !checkedLately) {
        slowed->lastCheck = now;
        slowed->waiters.erase(me);
        return;
    }
    // Callers that go first and come later may still go first: this is the
    // earliest the check can be.
    const qint64 firstCheck = std::max(now, slowed->lastCheck + m_slowdownMs);
    const qint64 myCheck = firstCheck + ahead * m_slowdownMs;
    std::list<Place>::iterator place;
    try {
        if (alreadyWaiting || caller.waitedMs() + (myCheck - now) >= m_waitMs)
            refuse();
        place = takePlace(m_checks, network, client, tooManyMessage(), failures);
    } catch (...) {
        leave();
        throw;
    }
    me->place = &*place;
    bool admitted = false;
    // Looks at the caller now and then: a hang-up does not wake this thread.
    while (me->waiting() && caller.waitedMs() < m_waitMs) {
        const qint64 due = slowed->lastCheck + m_slowdownMs;
        const bool next = slowed->ahead(me) == 0;
        if (next && now >= due) {
            slowed->lastCheck = now;
            admitted = true;
            break;
        }
        const qint64 pause = next ? std::clamp<qint64>(due - now, 1, 50) : 50;
        m_slowedTurn.wait_for(lock, std::chrono::milliseconds(pause));
        now = nowMs();
    }
    leavePlace(m_checks, place);
    leave();
    if (!admitted)
        refuse();
}

namespace {

// The sharing rule of the waiting places, between networks and between keys
// alike: a newcomer whose group holds `own` places takes a place from a group
// holding more, the one holding most, whose last place gives way. Of groups
// holding as many, the one whose last caller failed more often gives way
// first (with more groups than places, those guessing churn among themselves
// rather than push out an owner), then the one whose last place came last.
// Answers that place, or null when no group holds more than `own`. `places`
// in order of arrival.
SignInThrottle::Place* placeGivingWay(const std::vector<SignInThrottle::Place*>& places,
                                      QString SignInThrottle::Place::*group, int own)
{
    QHash<QString, int> held;
    for (const SignInThrottle::Place* place : places)
        ++held[place->*group];
    SignInThrottle::Place* givingWay = nullptr;
    std::pair<int, int> most;
    QSet<QString> seen;
    // From the last: the first place seen of each group is its last.
    for (auto place = places.rbegin(); place != places.rend(); ++place) {
        const QString& name = (*place)->*group;
        if (seen.contains(name))
            continue;
        seen.insert(name);
        const int count = held.value(name);
        if (count > own && (!givingWay || std::pair(count, (*place)->failures) > most)) {
            most = {count, (*place)->failures};
            givingWay = *place;
        }
    }
    return givingWay;
}

std::vector<SignInThrottle::Place*> waitingPlaces(std::list<SignInThrottle::Place>& places,
                                                  const QString* network = nullptr)
{
    std::vector<SignInThrottle::Place*> waiting;
    for (SignInThrottle::Place& place : places)
        if (!place.displaced && (!network || place.network == *network))
            waiting.push_back(&place);
    return waiting;
}

} // namespace

std::list<SignInThrottle::Place>::iterator SignInThrottle::takePlace(Gate& gate, const QString& network,
                                                                     const QString& client, const QString& refusal,
                                                                     int failures)
{
    if (gate.waiting >= m_queue) {
        const std::vector<Place*> waiting = waitingPlaces(gate.places);
        const int ownNetwork = int(std::count_if(waiting.begin(), waiting.end(),
                                                 [&](const Place* place) { return place->network == network; }));
        Place* givingWay = nullptr;
        if (const Place* fuller = placeGivingWay(waiting, &Place::network, ownNetwork)) {
            // This key holds none of that network's places.
            givingWay = placeGivingWay(waitingPlaces(gate.places, &fuller->network), &Place::client, 0);
        } else {
            const std::vector<Place*> ownPlaces = waitingPlaces(gate.places, &network);
            const int ownKey = int(std::count_if(ownPlaces.begin(), ownPlaces.end(),
                                                 [&](const Place* place) { return place->client == client; }));
            givingWay = placeGivingWay(ownPlaces, &Place::client, ownKey);
        }
        if (!givingWay)
            refuse(refusal);
        givingWay->displaced = true;
        --gate.waiting;
        gate.free.notify_all();
        m_slowedTurn.notify_all();
    }
    ++gate.waiting;
    return gate.places.insert(gate.places.end(), Place{network, client, failures});
}

void SignInThrottle::leavePlace(Gate& gate, std::list<Place>::iterator place)
{
    // A displaced place was counted to the caller that took it.
    if (!place->displaced)
        --gate.waiting;
    gate.places.erase(place);
}

void SignInThrottle::recordOutcome(const QString& client, const QString& emailKey, bool passwordMatched)
{
    const std::lock_guard lock(m_mutex);
    const QString pair = pairKey(client, emailKey);
    const QString networkPair = pairKey(clientNetwork(client), emailKey);
    if (passwordMatched) {
        m_byPair.forget(pair);
        m_failuresByNetwork.forget(networkPair);
        m_signedInPairs.update(pair, [](bool&) { return false; });
    } else {
        const qint64 now = nowMs();
        m_failuresByEmail.add(emailKey, now);
        m_failuresByNetwork.add(networkPair, now);
    }
}

void SignInThrottle::admitSignUp(const QString& client)
{
    const std::lock_guard lock(m_mutex);
    if (!m_signUps.take(clientNetwork(client), nowMs()))
        refuse(tooManySignUpsMessage());
}

SignInThrottle::Turn SignInThrottle::awaitTurn(const QString& client, const CallerPresence& caller)
{
    return awaitGate(m_checks, client, caller, tooManyMessage());
}

SignInThrottle::Turn SignInThrottle::signUpTurn(const QString& client, const CallerPresence& caller)
{
    return awaitGate(m_signUpHashes, client, caller, tooManySignUpsMessage());
}

// Slots go to waiting callers in order of arrival, and to a newcomer only
// when none waits: otherwise a flood of newcomers would take every slot as it
// frees while the callers holding places wait out their time.
bool SignInThrottle::Gate::slotFor(std::list<Place>::const_iterator place) const
{
    int ahead = 0;
    for (auto other = places.begin(); other != place; ++other)
        ahead += other->forSlot && !other->displaced;
    return active + ahead < concurrency;
}

SignInThrottle::Turn SignInThrottle::awaitGate(Gate& gate, const QString& client, const CallerPresence& caller,
                                               const QString& refusal)
{
    std::unique_lock lock(m_mutex);
    if (!gate.slotFor(gate.places.end())) {
        const auto place = takePlace(gate, clientNetwork(client), client, refusal);
        place->forSlot = true;
        // Looks at the caller now and then: a hang-up does not wake this thread.
        while (!gate.slotFor(place) && !place->displaced && !caller.isGone() && caller.waitedMs() < m_waitMs)
            gate.free.wait_for(lock, std::chrono::milliseconds(50));
        const bool displaced = place->displaced;
        leavePlace(gate, place);
        // The caller behind may go now, or when this one is done.
        gate.free.notify_all();
        if (displaced || caller.isGone() || caller.waitedMs() >= m_waitMs)
            refuse(refusal);
    }
    ++gate.active;
    return Turn(*this, gate);
}

SignInThrottle::Turn::~Turn()
{
    if (!m_owner)
        return;
    {
        const std::lock_guard lock(m_owner->m_mutex);
        --m_gate->active;
    }
    // Only the first waiting caller may go: each looks whether it is that one.
    m_gate->free.notify_all();
}

} // namespace quillmarsh
