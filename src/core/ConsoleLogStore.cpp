/*
 * Keeps the in-app console's entries and count, changed only on the thread the store lives on.
 * pushMessage and clear shorten or capture their input on the calling thread, then post a lambda
 * to the store; applyPush and applyClear run there, change the state and emit both change signals.
 * The constructor moves the store to the application's thread before any post.
 */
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
    // Cut here, on the logging thread, so that the posted copy is small too.
    LogEntry entry{label, level, keptMessage(message), metadata};
    post(this, [this, entry = std::move(entry)]() { applyPush(entry); });
}

void ConsoleLogStore::clear() {
    post(this, [this]() { applyClear(); });
}

QString ConsoleLogStore::prettify(const LogEntry& entry) {
    return entry.label + QLatin1String(": ") + entry.message;
}

// Example: with limit 8192 and a high surrogate at index 8191, the cut is 8191, so the whole pair
// is dropped rather than halved.
qsizetype ConsoleLogStore::cutPosition(QStringView text, qsizetype limit) {
    if (text.size() <= limit)
        return text.size();
    return limit > 0 && text[limit - 1].isHighSurrogate() ? limit - 1 : limit;
}

QString ConsoleLogStore::keptMessage(const QString& message) {
    if (message.size() <= kMaxMessageCharacters)
        return message;
    const qsizetype cut = cutPosition(message, kMaxMessageCharacters);
    // Example: 10000 characters with no pair at the edge keep 8192 and end with "(1808 characters
    // cut)".
    return message.first(cut) + QStringLiteral("... (%1 characters cut)").arg(message.size() - cut);
}

void ConsoleLogStore::applyPush(const LogEntry& entry) {
    ++m_loggingCount;
    ++m_nextSequence;
    // Dropping the oldest entry while m_nextSequence still grows raises firstSequence() by one.
    if (m_store.size() >= kMaxCacheItem)
        m_store.removeFirst();
    m_store.append(entry);
    emit loggingCountChanged(m_loggingCount);
    emit storeChanged();
}

void ConsoleLogStore::applyClear() {
    // m_nextSequence is kept, so firstSequence() becomes m_nextSequence and numbers are never
    // reused.
    m_loggingCount = 0;
    m_store.clear();
    emit loggingCountChanged(m_loggingCount);
    emit storeChanged();
}

} // namespace quillmarsh
