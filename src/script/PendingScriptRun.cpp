/*
 * Keeps at most one parked run under a mutex, with a turn counter raised on each park; a displaced
 * or cancelled run is failed only after the lock is released.
 */
#include "script/PendingScriptRun.h"

namespace quillmarsh {

quint64 PendingScriptRun::park(const Run& run) {
    std::optional<Run> older;
    quint64 turn;
    {
        std::lock_guard lock(m_mutex);
        older = std::exchange(m_run, run);
        turn = ++m_turn;
        m_stopped = false;
    }
    // Failed outside the lock, so whatever fail runs does not hold this mutex.
    if (older)
        older->fail(EvaluationError::unknownError(QStringLiteral("the script run was replaced by a newer one")));
    return turn;
}

std::optional<PendingScriptRun::Run> PendingScriptRun::take(quint64 turn) {
    std::lock_guard lock(m_mutex);
    if (turn != m_turn)
        return std::nullopt;
    return std::exchange(m_run, std::nullopt);
}

bool PendingScriptRun::takeIf(const Run& run) {
    std::lock_guard lock(m_mutex);
    if (!m_run || !(*m_run == run))
        return false;
    m_run.reset();
    m_stopped = true;
    return true;
}

void PendingScriptRun::cancel(const EvaluationError& error) {
    std::optional<Run> run;
    {
        std::lock_guard lock(m_mutex);
        run = std::exchange(m_run, std::nullopt);
        m_stopped = true;
    }
    if (run)
        run->fail(error);
}

bool PendingScriptRun::isStale(quint64 turn) const {
    std::lock_guard lock(m_mutex);
    // Stale once a later park raised the counter, or a cancel or takeIf marked the newest run
    // stopped; turn 3 is stale after a park makes it 4.
    return turn != m_turn || m_stopped;
}

bool PendingScriptRun::isPending() const {
    std::lock_guard lock(m_mutex);
    return m_run.has_value();
}

} // namespace quillmarsh
