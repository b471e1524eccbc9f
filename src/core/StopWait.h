#pragma once

#include "core/Continuation.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quillmarsh {

// Work that may be stopped takes the run's CancellationToken; none (null)
// never stops.

// Throws userCancel "user canceled" once `stop` is cancelled.
inline void heedStop(const CancellationToken* stop) {
    if (stop)
        stop->check();
}

// Calls `work(begin, end)` over [0, count) in pieces of `piece` items,
// heeding the stop before each: a loop over hundreds of millions of token ids
// or pixels gives way to a stop between pieces of a few milliseconds.
template <typename Work>
void inPieces(size_t count, size_t piece, const CancellationToken* stop, Work&& work) {
    for (size_t begin = 0; begin < count; begin += piece) {
        heedStop(stop);
        work(begin, std::min(count, begin + piece));
    }
}

// Items a piece of inPieces holds: a few milliseconds of copying.
constexpr size_t stopPiece = size_t(1) << 22;

// How often a wait looks at its stop: a wait on the caller's own condition
// is not woken by a cancel, so it looks at this pace.
inline constexpr std::chrono::milliseconds stopPoll{100};

// Waits on `changed` under `lock` until `ready` holds, looking at `stop`
// every stopPoll, under the lock (the token takes no other lock under its own).
// Returns false, with the lock held, when the stop came first.
template <typename Ready>
bool waitUnlessStopped(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Ready ready,
                       const CancellationToken* stop) {
    while (!changed.wait_for(lock, stopPoll, ready))
        if (stop && stop->isCancelled())
            return false;
    return true;
}

} // namespace quillmarsh
