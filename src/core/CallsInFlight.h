#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quillmarsh {

class CancellationToken;

// Calls that run on threads of their own because nothing can interrupt them
// (a network's forward pass in OpenCV): whoever started one may stop waiting
// for it and leave it running. What such calls hold is bounded: at most one
// runs per key (a pipeline's files, however often they are loaded) and
// `bound` in all; a call waits for its turn.
class CallsInFlight {
public:
    // One generation's call, one a stop left running, and one more.
    static constexpr int bound = 3;

    static CallsInFlight& instance();
    ~CallsInFlight();

    // Runs `work` on a thread of its own once no other call under `key` runs
    // and fewer than `bound` run in all. `waiting` is told true when the call
    // has to wait for that, and false once it may start; `stop` is looked at
    // every stopPoll meanwhile, and once it is cancelled nothing starts and
    // false is returned. Once `work` has returned and been destroyed (with
    // what it holds), the call no longer counts and `done` runs, on the
    // call's thread. Throws std::system_error when no thread can be made.
    bool start(const QString& key, std::function<void()> work, std::function<void()> done,
               const CancellationToken* stop = nullptr, const std::function<void(bool)>& waiting = {});

    // The calls counted now, in all and under `key`.
    int running() const;
    bool isRunning(const QString& key) const;
    // Waits for every call started so far to end.
    void joinAll();

    // For the end of a process, once everything it saved is written: when a
    // call's thread still runs, flushes standard output and error and ends
    // the process with `status` at once. Waiting could take minutes, and the
    // statics torn down by a normal exit are still used by that thread.
    // Returns when no call runs.
    static void endProcessIfRunning(int status);

private:
    struct Call {
        std::thread thread;
        std::shared_ptr<bool> ended; // guarded by m_mutex
    };

    bool mayStart(const QString& key) const;
    // Waits for the turn, looking at the stop; false when stopped first.
    bool waitForTurn(const QString& key, const CancellationToken* stop);
    void joinEnded();
    void waitAtQuit();

    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    std::set<QString> m_running;
    std::vector<Call> m_calls;
    const void* m_waitingApplication = nullptr;
};

} // namespace quillmarsh
