#pragma once

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sched.h>

namespace quillmarsh {

// A script block is a strict hand-off: the run's thread sleeps while the
// script thread works, and the other way round. Woken on another core, each
// side waits for that core to come out of idle, which on virtual machines
// costs tens of microseconds each way, several times the block itself. Kept
// on one core, a hand-off is a plain switch between two threads.
//
// Before a hand-off the script thread is moved to the core the waiting
// thread runs on; the waiting thread itself stays free, so nothing it makes
// later (an inference session's threads) inherits one core, and the
// scheduler wakes it where its partner ran. No spin, so a block costs one
// core's time. The script thread lets go of the core before it makes a
// thread (a new thread inherits it), and the waiting thread lets it go when
// a script runs longer than a moment, so no long script stays confined.
class SharedCore {
public:
    SharedCore();

    // The thread that runs the scripts, from that thread.
    void setPartnerToCurrentThread();

    // Before handing work over: the partner runs on the core this thread
    // runs on. A no-op while there is nothing to gain (one core, no partner
    // yet) or once the system has refused.
    void holdBeforeHandOff();
    // The partner may run anywhere again; from any thread.
    void releasePartner();

    // On the partner, for as long as it makes a thread (the thread inherits
    // its cores): it runs anywhere, and no hand-off holds it meanwhile.
    class Unheld {
    public:
        explicit Unheld(SharedCore& core) : m_lock(core.m_making) { core.releasePartner(); }

    private:
        std::lock_guard<std::mutex> m_lock;
    };

private:
    bool setAffinity(pthread_t thread, int cpu);

    cpu_set_t m_allowed;
    bool m_enabled = false;
    std::atomic<bool> m_refused{false};
    std::atomic<bool> m_hasPartner{false};
    pthread_t m_partner{};
    // The core the partner is held on, or -1.
    std::atomic<int> m_partnerCpu{-1};
    // Held by the partner while it makes a thread; a hold that finds it
    // taken leaves the partner alone.
    std::mutex m_making;
};

} // namespace quillmarsh
