#pragma once

#include <chrono>
#include <thread>

namespace quillmarsh {

// Busy-waits until ready() holds or `window` has passed; true when ready.
// For hand-offs between two threads that take turns every few microseconds:
// putting a thread to sleep and waking it costs far more than the wait itself
// (tens of microseconds on a virtual machine whose idle cores halt).
template <typename Ready>
bool spinUntil(Ready&& ready, std::chrono::microseconds window) {
    if (ready())
        return true;
    if (window.count() <= 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (unsigned turn = 1;; ++turn) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
        if (ready())
            return true;
        if (turn % 64 == 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

} // namespace quillmarsh
