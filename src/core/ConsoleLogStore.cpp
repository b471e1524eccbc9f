#include "core/ConsoleLogStore.h"

#include "core/Post.h"

#include <QCoreApplication>
#include <QThread>

namespace quillmarsh {

ConsoleLogStore::ConsoleLogStore() {
    // The first push may come from a worker thread; the store belongs to the GUI thread.
    if (auto* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

ConsoleLogStore* ConsoleLogStore::shared() {
    static ConsoleLogStore* const instance = new ConsoleLogStore; // never destroyed
    return instance;
}

int ConsoleLogStore::loggingCount() const { return m_loggingCount; }

QList<LogEntry> ConsoleLogStore::store() const { return m_store; }

void ConsoleLogStore::pushMessage(const QString& label, LogLevel level, const QString& message,
                                  const std::optional<LogMetadata>& metadata) {
    LogEntry entry{label, level, message, metadata};
    post(this, [this, entry = std::move(entry)]() { applyPush(entry); });
}

void ConsoleLogStore::clear() {
    post(this, [this]() { applyClear(); });
}

QString ConsoleLogStore::prettify(const LogEntry& entry) {
    return entry.label + QLatin1String(": ") + entry.message;
}

void ConsoleLogStore::applyPush(const LogEntry& entry) {
    ++m_loggingCount;
    if (m_store.size() >= kMaxCacheItem)
        m_store.removeFirst();
    m_store.append(entry);
    emit loggingCountChanged(m_loggingCount);
    emit storeChanged();
}

void ConsoleLogStore::applyClear() {
    m_loggingCount = 0;
    m_store.clear();
    emit loggingCountChanged(m_loggingCount);
    emit storeChanged();
}

} // namespace quillmarsh
