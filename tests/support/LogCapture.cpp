/*
 * Records log output for tests. The constructor swaps in a handler factory whose handlers append
 * each record to a shared State, and a standard output sink that appends each line to it, keeping
 * what both calls hand back so the destructor can restore them. Readers copy under the State's
 * mutex, so other threads may log while a test reads.
 */
#include "support/LogCapture.h"

#include "core/StandardOutput.h"

#include <mutex>

namespace quillmarsh::test {

// One mutex guards both lists; handlers and the sink reach this State through a shared_ptr.
struct LogCapture::State {
    mutable std::mutex mutex;
    QList<Record> records;
    QStringList lines;
};

namespace {

class CapturingHandler final : public LogHandler {
public:
    CapturingHandler(QString label, std::shared_ptr<LogCapture::State> state)
        : m_label(std::move(label)), m_state(std::move(state)) {}
    // A clone shares the same label and State, so its records land in the same capture.
    std::unique_ptr<LogHandler> clone() const override { return std::make_unique<CapturingHandler>(*this); }
    void log(LogLevel level, const QString& message, const LogMetadata& metadata) const override {
        std::lock_guard lock(m_state->mutex);
        m_state->records.append({m_label, level, message, metadata});
    }

private:
    QString m_label;
    std::shared_ptr<LogCapture::State> m_state; // kept by handlers that outlive the capture
};

} // namespace

LogCapture::LogCapture(LogLevel level) : m_state(std::make_shared<State>()) {
    // Each label asked for gets its own handler at the capture's level; bootstrap hands back the
    // factory it replaced.
    m_previousFactory = LoggingSystem::bootstrap([state = m_state, level](const QString& label) {
        auto handler = std::make_unique<CapturingHandler>(label, state);
        handler->setLogLevel(level);
        return handler;
    });
    m_previousSink = StandardOutput::setSink([state = m_state](const QString& line) {
        std::lock_guard lock(state->mutex);
        state->lines.append(line);
    });
}

LogCapture::~LogCapture() {
    // Restored in the reverse order of the constructor.
    StandardOutput::setSink(std::move(m_previousSink));
    LoggingSystem::bootstrap(std::move(m_previousFactory));
}

QList<LogCapture::Record> LogCapture::records() const {
    // A list of its own, not one sharing the records: a caller's loop would
    // detach it, copying the records outside the lock while a thread appends.
    std::lock_guard lock(m_state->mutex);
    return QList<Record>(m_state->records.cbegin(), m_state->records.cend());
}

// Filters a snapshot taken by records(), so the lock is held only while copying.
QList<LogCapture::Record> LogCapture::records(const QString& label) const {
    QList<Record> result;
    for (const Record& record : records())
        if (record.label == label)
            result.append(record);
    return result;
}

bool LogCapture::contains(const QString& text) const {
    for (const Record& record : records())
        if (record.message.contains(text))
            return true;
    return false;
}

QStringList LogCapture::lines() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->lines;
}

void LogCapture::clear() {
    std::lock_guard lock(m_state->mutex);
    m_state->records.clear();
    m_state->lines.clear();
}

} // namespace quillmarsh::test
