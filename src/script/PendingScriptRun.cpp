#include "script/PendingScriptRun.h"

namespace quillmarsh {

void PendingScriptRun::park(const Run& run) {
    std::optional<Run> older;
    {
        std::lock_guard lock(m_mutex);
        older = std::exchange(m_run, run);
        m_stopped = false;
    }
    if (older)
        older->fail(EvaluationError::unknownError(QStringLiteral("the script run was replaced by a newer one")));
}

std::optional<PendingScriptRun::Run> PendingScriptRun::take() {
    std::lock_guard lock(m_mutex);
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

bool PendingScriptRun::wasStopped() const {
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

bool PendingScriptRun::isPending() const {
    std::lock_guard lock(m_mutex);
    return m_run.has_value();
}

} // namespace quillmarsh
