#include "service/SignInThrottle.h"

#include "service/StoreError.h"

#include <QThread>
#include <algorithm>
#include <chrono>

namespace quillmarsh {

namespace {

// Keys remembered at most per counter; past it, keys whose events all left
// the window are forgotten, and if that is not enough the counts start afresh.
constexpr qsizetype rememberedKeys = 100000;

[[noreturn]] void refuse(const QString& message = SignInThrottle::tooManyMessage())
{
    throw StoreError(StoreError::tooManyRequests, message);
}

} // namespace

void WindowCounter::sweep(qint64 nowMs)
{
    if (m_times.size() <= rememberedKeys && nowMs - m_lastSweepMs <= m_windowMs)
        return;
    m_lastSweepMs = nowMs;
    for (auto it = m_times.begin(); it != m_times.end();) {
        if (it->empty() || it->back() <= nowMs - m_windowMs)
            it = m_times.erase(it);
        else
            ++it;
    }
    // Still too many distinct keys within one window: start counting afresh
    // rather than grow without bound.
    if (m_times.size() > rememberedKeys)
        m_times.clear();
}

bool WindowCounter::full(const QString& key, qint64 nowMs)
{
    const auto found = m_times.find(key);
    if (found == m_times.end())
        return false;
    std::deque<qint64>& times = *found;
    while (!times.empty() && times.front() <= nowMs - m_windowMs)
        times.pop_front();
    return qsizetype(times.size()) >= m_limit;
}

void WindowCounter::add(const QString& key, qint64 nowMs)
{
    sweep(nowMs);
    std::deque<qint64>& times = m_times[key];
    // Only whether `limit` fall within the window matters: older ones can go.
    if (qsizetype(times.size()) >= m_limit)
        times.pop_front();
    times.push_back(nowMs);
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
      m_signUps(limits.signUpsPerAddress, limits.signUpWindow)
{
}

qint64 SignInThrottle::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SignInThrottle::Slowed::firstPresent(std::list<Waiter>::const_iterator waiter) const
{
    return std::none_of(waiters.begin(), waiter, [](const Waiter& ahead) { return !ahead.caller.isGone(); });
}

void SignInThrottle::forgetSlowdownsBefore(qint64 nowMs)
{
    if (m_slowed.size() < rememberedKeys)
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
    const QString pair = address + QLatin1Char('\n') + emailKey;
    if (m_byAddress.full(address, now) || m_byPair.full(pair, now))
        refuse();
    m_byAddress.add(address, now);
    m_byPair.add(pair, now);
    if (m_failuresByEmail.full(emailKey, now))
        awaitSlowedCheck(address, emailKey, caller, lock);
}

// Guessed at from elsewhere: one check per slowdown for this e-mail address,
// whoever asks, in order of arrival. A place in the queue is held only while
// its caller is there, and each client holds at most one, so callers that
// hang up, or come from many addresses of one client, cannot push the owner
// back.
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
    // Callers that have gone are passed over (each thread takes its own entry out).
    const auto present = [](const Slowed::Waiter& waiter) { return !waiter.caller.isGone(); };
    const qint64 ahead = std::count_if(slowed->waiters.begin(), slowed->waiters.end(), present);
    const bool checkedLately = slowed->lastCheck > 0 && now < slowed->lastCheck + m_slowdownMs;
    if (ahead == 0 && !checkedLately) {
        slowed->lastCheck = now;
        return;
    }
    const bool alreadyWaiting = std::any_of(slowed->waiters.begin(), slowed->waiters.end(), [&](const Slowed::Waiter& waiter) {
        return waiter.client == address && present(waiter);
    });
    const qint64 firstCheck = std::max(now, slowed->lastCheck + m_slowdownMs);
    const qint64 myCheck = firstCheck + ahead * m_slowdownMs;
    if (alreadyWaiting || m_checks.waiting >= m_queue || caller.waitedMs() + (myCheck - now) >= m_waitMs)
        refuse();

    const auto me = slowed->waiters.insert(slowed->waiters.end(), Slowed::Waiter{address, caller});
    ++m_checks.waiting;
    bool admitted = false;
    // Looks at the caller now and then: a hang-up does not wake this thread.
    while (!caller.isGone() && caller.waitedMs() < m_waitMs) {
        const qint64 due = slowed->lastCheck + m_slowdownMs;
        const bool first = slowed->firstPresent(me);
        if (first && now >= due) {
            slowed->lastCheck = now;
            admitted = true;
            break;
        }
        const qint64 pause = first ? std::clamp<qint64>(due - now, 1, 50) : 50;
        m_slowedTurn.wait_for(lock, std::chrono::milliseconds(pause));
        now = nowMs();
    }
    slowed->waiters.erase(me);
    --m_checks.waiting;
    // The next in line may go now.
    m_slowedTurn.notify_all();
    if (!admitted)
        refuse();
}

void SignInThrottle::recordOutcome(const QString& address, const QString& emailKey, bool passwordMatched)
{
    const std::lock_guard lock(m_mutex);
    if (passwordMatched)
        m_byPair.forget(address + QLatin1Char('\n') + emailKey);
    else
        m_failuresByEmail.add(emailKey, nowMs());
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
