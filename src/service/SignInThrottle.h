#pragma once

#include "service/StoreOptions.h"
#include "service/StoreRequest.h"

#include <QHash>
#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillmarsh {

// Keeps sign-ins from taking the password checks hostage: at most
// `signInConcurrency` checks at once, at most `signInQueue` sign-ins waiting
// for one, none for a caller that has gone or waited past `signInWait`,
// and a number of attempts per address and per e-mail address within a window.
// Every refusal is StoreError 429 with tooManyMessage().
class SignInThrottle {
public:
    static QString tooManyMessage() { return QStringLiteral("too many sign-ins, try again later"); }

    explicit SignInThrottle(const StoreLimits& limits);

    // Counts an attempt from `address` for `emailKey` at `nowMs`; refuses one past a limit.
    void countAttempt(const QString& address, const QString& emailKey, qint64 nowMs);

    // One password check's turn; released when destroyed.
    class Turn {
    public:
        explicit Turn(SignInThrottle& owner) : m_owner(&owner) {}
        Turn(Turn&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        SignInThrottle* m_owner;
    };
    // Waits for a turn while `caller` is present; refuses when the queue is full,
    // the caller has gone or has waited too long.
    Turn awaitTurn(const CallerPresence& caller);

private:
    // Attempt times per key within the window, oldest first.
    using Attempts = QHash<QString, std::deque<qint64>>;
    bool exceeds(Attempts& attempts, const QString& key, int limit, qint64 nowMs);
    void forgetBefore(Attempts& attempts, qint64 sinceMs);

    const int m_concurrency;
    const int m_queue;
    const qint64 m_waitMs;
    const int m_perAddress;
    const int m_perEmail;
    const qint64 m_windowMs;

    std::mutex m_mutex;
    std::condition_variable m_turnFree;
    int m_checking = 0;
    int m_waiting = 0;
    Attempts m_byAddress;
    Attempts m_byEmail;
    qint64 m_lastSweepMs = 0;
};

} // namespace quillmarsh
