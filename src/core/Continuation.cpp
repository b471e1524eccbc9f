/*
 * Puts a thread to sleep on a 32-bit word and wakes every sleeper on it, through the Linux futex
 * call, for threads of one process only.
 */
#include "core/Continuation.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillmarsh::detail {

// The futex call gets the atomic's address as a plain 32-bit word, so both must have the same
// size.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
    timespec relative{};
    const timespec* limit = nullptr;
    // A zero or negative timeout passes no limit, so the sleep lasts until a wake or a signal.
    if (timeout > timeout.zero()) {
        relative.tv_sec = time_t(timeout.count() / 1'000'000'000);
        relative.tv_nsec = long(timeout.count() % 1'000'000'000);
        limit = &relative;
    }
    // EAGAIN (the word changed), EINTR and ETIMEDOUT all send the caller round again.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace quillmarsh::detail
