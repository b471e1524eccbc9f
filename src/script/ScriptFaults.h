#pragma once

#include <QtGlobal>
#include <atomic>
#include <functional>
#include <memory>

namespace quillmarsh {

// The script engine runs in this process and has faults of its own: native
// recursion it does not bound (a deeply nested array turned into text, a
// chain of proxies, a regular expression of nested groups) runs off the
// thread's stack, and a string longer than its length type makes it write
// into read-only memory. Each ends in SIGSEGV at the first bad access, before
// anything outside the engine was overwritten.
//
// A script thread registers itself here. A SIGSEGV or SIGBUS on it does not
// end the process: the thread is parked for good (its engine is never
// touched again) and its watch is told on another thread. A fault on any
// other thread goes to the handler that was there before.
class ScriptFaults {
public:
    struct Watch {
        // Called once, on a thread of its own, after the thread faulted.
        std::function<void(const Watch&)> onFault;
        // Which of its owner's runs the thread serves now, for onFault: a
        // report that comes late must not fail a later run on another thread.
        std::atomic<quint64> run{0};
        std::atomic<bool> faulted{false};
    };

    // Installs the handler and its reporting thread, once per process; on a
    // thread whose cores and name that thread may inherit.
    static void prepare();
    // On the script thread, before it runs any script: gives it a signal
    // stack and makes `watch` its watch for as long as the thread lives.
    static void watchCurrentThread(std::shared_ptr<Watch> watch);
    // The watched threads that faulted so far in this process, counted as
    // they fault (before their reports).
    static int faults();
};

} // namespace quillmarsh
