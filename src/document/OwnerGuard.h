#pragma once

#include "core/EvaluationError.h"

#include <condition_variable>
#include <mutex>

namespace quillmarsh {

// Lets callbacks that outlive their owner (held by objects on other threads)
// call into it safely: a call either runs while the owner is alive, or fails
// with userCancel once the owner has closed the guard. close() waits until
// calls in progress have returned.
template <typename Owner>
class OwnerGuard {
public:
    explicit OwnerGuard(Owner* owner) : m_owner(owner) {}

    template <typename F>
    auto call(F&& f) -> decltype(f(std::declval<Owner&>())) {
        Owner* owner = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (!m_owner)
                throw EvaluationError::userCancel(QStringLiteral("user canceled"));
            owner = m_owner;
            ++m_active;
        }
        Leave leave{this};
        return f(*owner);
    }

    void close() {
        std::unique_lock lock(m_mutex);
        m_owner = nullptr;
        m_idle.wait(lock, [this] { return m_active == 0; });
    }

private:
    struct Leave {
        OwnerGuard* guard;
        ~Leave() {
            std::lock_guard lock(guard->m_mutex);
            if (--guard->m_active == 0)
                guard->m_idle.notify_all();
        }
    };

    std::mutex m_mutex;
    std::condition_variable m_idle;
    Owner* m_owner;
    int m_active = 0;
};

} // namespace quillmarsh
