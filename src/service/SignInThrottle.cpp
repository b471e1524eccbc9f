#include "service/SignInThrottle.h"

#include "service/StoreError.h"

#include <QThread>
#include <algorithm>
#include <chrono>

namespace quillmarsh {

namespace {

// Keys remembered at most; past it, keys whose attempts all left the window
// are forgotten, and if that is not enough the oldest counts go.
constexpr qsizetype rememberedKeys = 100000;

[[noreturn]] void refuse()
{
    throw StoreError(StoreError::tooManyRequests, SignInThrottle::tooManyMessage());
}

} // namespace

SignInThrottle::SignInThrottle(const StoreLimits& limits)
    : m_concurrency(limits.signInConcurrency > 0 ? limits.signInConcurrency
                                                 : std::max(1, QThread::idealThreadCount() / 2)),
      m_queue(limits.signInQueue),
      m_waitMs(limits.signInWait.count()),
      m_perAddress(limits.signInAttemptsPerAddress),
      m_perEmail(limits.signInAttemptsPerEmail),
      m_windowMs(limits.signInWindow.count())
{
}

void SignInThrottle::forgetBefore(Attempts& attempts, qint64 sinceMs)
{
    for (auto it = attempts.begin(); it != attempts.end();) {
        if (it->empty() || it->back() < sinceMs)
            it = attempts.erase(it);
        else
            ++it;
    }
    // Still too many distinct keys within one window: start counting afresh
    // rather than grow without bound.
    if (attempts.size() > rememberedKeys)
        attempts.clear();
}

bool SignInThrottle::exceeds(Attempts& attempts, const QString& key, int limit, qint64 nowMs)
{
    std::deque<qint64>& times = attempts[key];
    while (!times.empty() && times.front() <= nowMs - m_windowMs)
        times.pop_front();
    if (qsizetype(times.size()) >= limit)
        return true;
    times.push_back(nowMs);
    return false;
}

void SignInThrottle::countAttempt(const QString& address, const QString& emailKey, qint64 nowMs)
{
    const std::lock_guard lock(m_mutex);
    if (m_byAddress.size() + m_byEmail.size() > rememberedKeys || nowMs - m_lastSweepMs > m_windowMs) {
        forgetBefore(m_byAddress, nowMs - m_windowMs);
        forgetBefore(m_byEmail, nowMs - m_windowMs);
        m_lastSweepMs = nowMs;
    }
    if (exceeds(m_byAddress, address, m_perAddress, nowMs) || exceeds(m_byEmail, emailKey, m_perEmail, nowMs))
        refuse();
}

SignInThrottle::Turn SignInThrottle::awaitTurn(const CallerPresence& caller)
{
    std::unique_lock lock(m_mutex);
    if (m_checking >= m_concurrency && m_waiting >= m_queue)
        refuse();
    ++m_waiting;
    // Looks at the caller now and then: a hang-up does not wake this thread.
    while (m_checking >= m_concurrency && !caller.isGone() && caller.waitedMs() < m_waitMs)
        m_turnFree.wait_for(lock, std::chrono::milliseconds(50));
    --m_waiting;
    if (caller.isGone() || caller.waitedMs() >= m_waitMs) {
        // This waiter may have taken a wake-up meant for another.
        m_turnFree.notify_one();
        refuse();
    }
    ++m_checking;
    return Turn(*this);
}

SignInThrottle::Turn::~Turn()
{
    if (!m_owner)
        return;
    {
        const std::lock_guard lock(m_owner->m_mutex);
        --m_owner->m_checking;
    }
    m_owner->m_turnFree.notify_one();
}

} // namespace quillmarsh
