#pragma once

#include "core/Continuation.h"
#include "core/Value.h"

#include <QtGlobal>
#include <mutex>
#include <optional>

namespace quillmarsh {

// The parked completion of the script run that waits for `done`. Parked by
// the run worker, taken by the script thread, failed by a stop: guarded.
//
// Every parked run gets a turn number. Script code works for the turn of the
// evaluation or of the native answer that runs it, and a done completes only
// the run of its own turn: a script, or an answer, of a stopped or replaced
// run never completes the run parked after it.
class PendingScriptRun {
public:
    using Run = Continuation<ValueList>;

    // Parks run as the newest turn and returns that turn; a still-pending
    // older run is failed first, so that no waiter is left behind.
    quint64 park(const Run& run);
    // Takes the parked run out when it is the run of `turn`.
    std::optional<Run> take(quint64 turn);
    // Takes the parked run out only when it is `run` (its waiter gave up: a stop).
    bool takeIf(const Run& run);
    // Takes the parked run out and fails it (a stop).
    void cancel(const EvaluationError& error);
    bool isPending() const;
    // True when the run of `turn` was stopped or replaced by a newer one: a
    // script of that turn that calls `done` now was stopped, it did not fail.
    bool isStale(quint64 turn) const;

private:
    mutable std::mutex m_mutex;
    std::optional<Run> m_run;
    quint64 m_turn = 0;     // of the newest parked run
    bool m_stopped = false; // the newest run was stopped
};

} // namespace quillmarsh
