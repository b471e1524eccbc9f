#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillmarsh {

// How often a wait looks at its stop: a stop that is asked, not told, cannot
// wake a wait, so every such wait looks at it at this pace.
inline constexpr std::chrono::milliseconds stopPoll{100};

// Waits on `changed` under `lock` until `ready` holds, asking `stopped` every
// stopPoll without the lock (it is the caller's code and may take its own).
// Returns false, with the lock held again, when the stop came first.
template <typename Ready>
bool waitUnlessStopped(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Ready ready,
                       const std::function<bool()>& stopped) {
    while (!changed.wait_for(lock, stopPoll, ready)) {
        lock.unlock();
        const bool stop = stopped && stopped();
        lock.lock();
        if (stop)
            return false;
    }
    return true;
}

} // namespace quillmarsh
