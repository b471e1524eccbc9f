/*
 * A process-wide QObject that keeps the most recent log entries, up to kMaxCacheItem, and a count
 * of pushes since the last clear. pushMessage and clear only hand the change to post. applyPush
 * and applyClear then update the state and emit the change signals.
 */
#include "core/VornLoggerStore.h"

#include "core/Post.h"

#include <QCoreApplication>
#include <QThread>

namespace quillmarsh {

// With no application instance the store stays on the thread that created it.
VornLoggerStore::VornLoggerStore() {
    // The first push may come from a worker thread; the store belongs to the GUI thread.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

VornLoggerStore* VornLoggerStore::shared() {
    static VornLoggerStore* const instance = new VornLoggerStore; // never destroyed
    return instance;
}

int VornLoggerStore::loggingCount() const { return m_loggingCount; }

QList<LogEntry> VornLoggerStore::store() const { return m_store; }

void VornLoggerStore::pushMessage(const QString& label, LogLevel level, const QString& message,
                                  const std::optional<LogMetadata>& metadata) {
    LogEntry entry{label, level, message, metadata};
    post(this, [this, entry = std::move(entry)]() { applyPush(entry); });
}

void VornLoggerStore::clear() {
    post(this, [this]() { applyClear(); });
}

QString VornLoggerStore::prettify(const LogEntry& entry) {
    return entry.label + QLatin1String(": ") + entry.message;
}

void VornLoggerStore::applyPush(const LogEntry& entry) {
    ++m_loggingCount;
    // At the cap the oldest entry goes first, while the count keeps rising. After cap plus one
    // pushes, the store holds the last cap entries and the count is cap plus one.
    if (m_store.size() >= kMaxCacheItem)
        m_store.removeFirst();
    m_store.append(entry);
    emit loggingCountChanged(m_loggingCount);
    emit storeChanged();
}

void VornLoggerStore::applyClear() {
    m_loggingCount = 0;
    m_store.clear();
    emit loggingCountChanged(m_loggingCount);
    emit storeChanged();
}

} // namespace quillmarsh
