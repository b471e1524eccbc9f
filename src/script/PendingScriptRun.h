#pragma once

#include "core/Continuation.h"
#include "core/Value.h"

#include <mutex>
#include <optional>

namespace quillmarsh {

// The parked completion of the script run that waits for `done`. Parked by
// the run worker, taken by the script thread, failed by a stop: guarded.
class PendingScriptRun {
public:
    using Run = Continuation<ValueList>;

    // Parks run; a still-pending older run is failed first, so that no waiter
    // is left behind.
    void park(const Run& run);
    // Takes the parked run out (none when nothing is parked).
    std::optional<Run> take();
    // Takes the parked run out only when it is `run` (its waiter gave up: a stop).
    bool takeIf(const Run& run);
    // Takes the parked run out and fails it (a stop).
    void cancel(const EvaluationError& error);
    bool isPending() const;
    // True from a stop until the next run is parked: a script that calls
    // `done` meanwhile was stopped, it did not fail.
    bool wasStopped() const;

private:
    mutable std::mutex m_mutex;
    std::optional<Run> m_run;
    bool m_stopped = false;
};

} // namespace quillmarsh
