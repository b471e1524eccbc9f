#pragma once

#include "core/EvaluationError.h"

#include <QHash>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmarsh {

namespace detail {
// Sleeps while `word` holds `expected`, at most `timeout` when it is positive;
// may return early, so callers check again.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout);
void futexWakeAll(std::atomic<std::uint32_t>& word);
} // namespace detail

// A run's cancellation: the stop button cancels it, and every wait that
// registered with it is woken with userCancel "user canceled".
class CancellationToken {
public:
    bool isCancelled() const {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

    // Throws userCancel "user canceled" when cancelled.
    void check() const {
        if (isCancelled())
            throw EvaluationError::userCancel(QStringLiteral("user canceled"));
    }

    void cancel() {
        QList<std::function<void()>> handlers;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled)
                return;
            m_cancelled = true;
            for (const auto& h : std::as_const(m_handlers))
                handlers << h;
            m_handlers.clear();
        }
        for (const auto& h : handlers)
            h();
    }

    // Runs the handler on cancel (at once when already cancelled). Returns a
    // token for removeHandler(). Whoever may only look at the token may wait
    // on it so.
    int addHandler(std::function<void()> handler) const {
        {
            std::lock_guard lock(m_mutex);
            if (!m_cancelled) {
                m_handlers.insert(++m_next, std::move(handler));
                return m_next;
            }
        }
        handler();
        return 0;
    }

    void removeHandler(int token) const {
        std::lock_guard lock(m_mutex);
        m_handlers.remove(token);
    }

private:
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    mutable QHash<int, std::function<void()>> m_handlers;
    mutable int m_next = 0;
};

// A one-shot hand-off between threads: resumed at most once (later resumes
// are ignored and reported by their result), waited on by one thread.
template <typename T>
class Continuation {
public:
    Continuation() : m_state(std::make_shared<State>()) {}

    // True when this call resumed it; false when it was resumed before.
    bool resume(T value) const {
        return settle([&] { m_state->value.emplace(std::move(value)); });
    }

    bool fail(std::exception_ptr error) const {
        return settle([&] { m_state->error = error; });
    }

    bool fail(const EvaluationError& error) const { return fail(std::make_exception_ptr(error)); }

    bool isResumed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }

    // Blocks until resumed; returns the value or rethrows the error. A
    // cancellation fails it with userCancel "user canceled".
    T wait(CancellationToken* cancellation = nullptr) const {
        return wait(cancellation, std::chrono::nanoseconds::zero(), [] {});
    }

    // Like wait(), and runs whenSlow once on this thread, without the lock,
    // when not resumed within `patience` (zero: never).
    template <typename Slow>
    T wait(CancellationToken* cancellation, std::chrono::nanoseconds patience, Slow&& whenSlow) const {
        int handler = 0;
        if (cancellation) {
            Continuation self = *this;
            handler = cancellation->addHandler(
                [self] { self.fail(EvaluationError::userCancel(QStringLiteral("user canceled"))); });
        }
        // A futex rather than a condition variable: a waiter woken from one
        // takes its mutex as contended, which costs one more system call on
        // each hand-off.
        using Clock = std::chrono::steady_clock;
        const auto slowAt = Clock::now() + patience;
        bool slowSeen = patience <= patience.zero();
        for (;;) {
            std::uint32_t word = m_state->word.load(std::memory_order_acquire);
            if (word == settled)
                break;
            if (word == open && !m_state->word.compare_exchange_strong(word, sleeping, std::memory_order_acquire))
                continue;
            const auto left = slowSeen ? std::chrono::nanoseconds::zero() : slowAt - Clock::now();
            if (!slowSeen && left <= left.zero()) {
                slowSeen = true;
                whenSlow();
                continue;
            }
            detail::futexWait(m_state->word, sleeping, left);
        }
        if (cancellation && handler)
            cancellation->removeHandler(handler);
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        return *m_state->value;
    }

    bool operator==(const Continuation& other) const { return m_state == other.m_state; }

private:
    template <typename Set>
    bool settle(Set&& set) const {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->done)
                return false;
            set();
            m_state->done = true;
        }
        // Outside the lock, and only when someone sleeps on it.
        if (m_state->word.exchange(settled, std::memory_order_release) == sleeping)
            detail::futexWakeAll(m_state->word);
        return true;
    }

    // The waiter's view of `done`: set after the value, with release order.
    static constexpr std::uint32_t open = 0, sleeping = 1, settled = 2;
    struct State {
        std::mutex mutex;
        std::atomic<std::uint32_t> word = open;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };
    std::shared_ptr<State> m_state;
};

struct Unit {};

} // namespace quillmarsh
