#include "service/SignInThrottle.h"

#include "service/StoreError.h"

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
      m_byAddress(limits.signInAttemptsPerAddress, limits.signInWindow),
      m_byPair(limits.signInAttemptsPerEmail, limits.signInWindow),
      m_failuresByEmail(limits.signInAttemptsPerEmail, limits.signInWindow),
      m_failuresByPair(limits.signInAttemptsPerEmail, limits.signInWindow),
      m_signUps(limits.signUpsPerAddress, limits.signUpWindow)
{
}

qint64 SignInThrottle::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 SignInThrottle::Slowed::ahead(int failures) const
{
    return std::count_if(waiters.begin(), waiters.end(),
                         [&](const Waiter& waiter) { return waiter.waiting() && waiter.failures <= failures; });
}

// Fewer failures first; as many: in order of arrival.
bool SignInThrottle::Slowed::isNext(std::list<Waiter>::const_iterator waiter) const
{
    bool earlier = true;
    for (auto other = waiters.begin(); other != waiters.end(); ++other) {
        if (other == waiter)
            earlier = false;
        else if (other->waiting()
                 && (other->failures < waiter->failures || (earlier && other->failures == waiter->failures)))
            return false;
    }
    return true;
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

void SignInThrottle::admitSignIn(const QString& address, const QString& emailKey, const CallerPresence& caller)
{
    std::unique_lock lock(m_mutex);
    const qint64 now = nowMs();
    const QString pair = pairKey(address, emailKey);
    if (m_byAddress.full(address, now) || m_byPair.full(pair, now))
        refuse();
    m_byAddress.add(address, now);
    m_byPair.add(pair, now);
    if (m_failuresByEmail.full(emailKey, now))
        awaitSlowedCheck(address, emailKey, caller, lock);
}

// Guessed at from elsewhere: one check per slowdown for this e-mail address,
// whoever asks. A place in the queue is held only while its caller is there,
// and each client holds at most one, so callers that hang up, or come from
// many addresses of one client, cannot push the owner back. Clients that
// failed for it lately wait behind those that did not, and clients that signed
// in to it go first, so many clients guessing, each with a guess always
// waiting or each new, cannot push the owner back either.
void SignInThrottle::awaitSlowedCheck(const QString& address, const QString& emailKey, const CallerPresence& caller,
                                      std::unique_lock<std::mutex>& lock)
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
    const QString pair = pairKey(address, emailKey);
    const int failures = m_signedInPairs.find(pair) ? -1 : m_failuresByPair.count(pair, now);
    const qint64 ahead = slowed->ahead(failures);
    const bool checkedLately = slowed->lastCheck > 0 && now < slowed->lastCheck + m_slowdownMs;
    if (ahead == 0 && !checkedLately) {
        slowed->lastCheck = now;
        return;
    }
    const bool alreadyWaiting = std::any_of(slowed->waiters.begin(), slowed->waiters.end(), [&](const Slowed::Waiter& waiter) {
        return waiter.client == address && waiter.waiting();
    });
    // Callers with fewer failures that come later may still go first: this is
    // the earliest the check can be.
    const qint64 firstCheck = std::max(now, slowed->lastCheck + m_slowdownMs);
    const qint64 myCheck = firstCheck + ahead * m_slowdownMs;
    if (alreadyWaiting || caller.waitedMs() + (myCheck - now) >= m_waitMs)
        refuse();
    if (m_checks.waiting >= m_queue && !displaceWaiterWithMoreFailuresThan(failures))
        refuse();

    const auto me = slowed->waiters.insert(slowed->waiters.end(), Slowed::Waiter{address, caller, failures});
    m_slowedWaiters.push_back(&*me);
    ++m_checks.waiting;
    bool admitted = false;
    // Looks at the caller now and then: a hang-up does not wake this thread.
    while (me->waiting() && caller.waitedMs() < m_waitMs) {
        const qint64 due = slowed->lastCheck + m_slowdownMs;
        const bool next = slowed->isNext(me);
        if (next && now >= due) {
            slowed->lastCheck = now;
            admitted = true;
            break;
        }
        const qint64 pause = next ? std::clamp<qint64>(due - now, 1, 50) : 50;
        m_slowedTurn.wait_for(lock, std::chrono::milliseconds(pause));
        now = nowMs();
    }
    // A displaced waiter's place was counted to the caller that took it.
    if (!me->displaced)
        --m_checks.waiting;
    m_slowedWaiters.erase(std::find(m_slowedWaiters.begin(), m_slowedWaiters.end(), &*me));
    slowed->waiters.erase(me);
    // The next in line may go now.
    m_slowedTurn.notify_all();
    if (!admitted)
        refuse();
}

bool SignInThrottle::displaceWaiterWithMoreFailuresThan(int failures)
{
    Slowed::Waiter* displaced = nullptr;
    // Of those with as many failures, the one that came last.
    for (Slowed::Waiter* waiter : m_slowedWaiters)
        if (waiter->waiting() && waiter->failures > failures && (!displaced || waiter->failures >= displaced->failures))
            displaced = waiter;
    if (!displaced)
        return false;
    displaced->displaced = true;
    --m_checks.waiting;
    m_slowedTurn.notify_all();
    return true;
}

void SignInThrottle::recordOutcome(const QString& address, const QString& emailKey, bool passwordMatched)
{
    const std::lock_guard lock(m_mutex);
    const QString pair = pairKey(address, emailKey);
    if (passwordMatched) {
        m_byPair.forget(pair);
        m_failuresByPair.forget(pair);
        m_signedInPairs.update(pair, [](bool&) { return false; });
    } else {
        const qint64 now = nowMs();
        m_failuresByEmail.add(emailKey, now);
        m_failuresByPair.add(pair, now);
    }
}

void SignInThrottle::admitSignUp(const QString& address)
{
    const std::lock_guard lock(m_mutex);
    if (!m_signUps.take(address, nowMs()))
        refuse(tooManySignUpsMessage());
}

SignInThrottle::Turn SignInThrottle::awaitTurn(const CallerPresence& caller)
{
    return awaitGate(m_checks, caller, tooManyMessage());
}

SignInThrottle::Turn SignInThrottle::signUpTurn(const CallerPresence& caller)
{
    return awaitGate(m_signUpHashes, caller, tooManySignUpsMessage());
}

SignInThrottle::Turn SignInThrottle::awaitGate(Gate& gate, const CallerPresence& caller, const QString& refusal)
{
    std::unique_lock lock(m_mutex);
    if (gate.active >= gate.concurrency && gate.waiting >= m_queue)
        refuse(refusal);
    ++gate.waiting;
    // Looks at the caller now and then: a hang-up does not wake this thread.
    while (gate.active >= gate.concurrency && !caller.isGone() && caller.waitedMs() < m_waitMs)
        gate.free.wait_for(lock, std::chrono::milliseconds(50));
    --gate.waiting;
    if (caller.isGone() || caller.waitedMs() >= m_waitMs) {
        // This waiter may have taken a wake-up meant for another.
        gate.free.notify_one();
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
    m_gate->free.notify_one();
}

} // namespace quillmarsh
