#pragma once

#include "core/Logger.h"

#include <QList>
#include <QObject>
#include <optional>

namespace quillmarsh {

// One entry of the in-app console.
struct LogEntry {
    QString label;                       // the label of the handler that pushed it
    LogLevel level = LogLevel::info;
    QString message;
    std::optional<LogMetadata> metadata; // the call's own metadata, not merged with the handler's
    bool operator==(const LogEntry&) const = default;
};

// The process-wide in-app console store: the latest 512 entries,
// oldest first, and a count of every push. Its state changes only on the GUI
// thread; pushMessage and clear may be called from any thread and take effect later.
// A message is cut to kMaxMessageCharacters before it is kept, so the store
// holds a few MiB at most however much a script logs.
class ConsoleLogStore final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int maxCacheItem READ maxCacheItem CONSTANT)
    Q_PROPERTY(int loggingCount READ loggingCount NOTIFY loggingCountChanged)
    Q_PROPERTY(QList<quillmarsh::LogEntry> store READ store NOTIFY storeChanged)

public:
    static constexpr int kMaxCacheItem = 512;
    // As much of one message as the system log's copy keeps.
    static constexpr qsizetype kMaxMessageCharacters = 8192;

    // Created on first use (safely under concurrent first use) and kept until the process ends.
    static ConsoleLogStore* shared();

    int maxCacheItem() const { return kMaxCacheItem; }
    int loggingCount() const; // GUI thread
    QList<LogEntry> store() const; // GUI thread
    // Every push gets the next number, never reused (a clear does not reset
    // it): the entry store()[i] has the number firstSequence() + i. A view
    // tells from it which of the entries it shows are gone and which are new.
    qint64 firstSequence() const { return m_nextSequence - m_store.size(); } // GUI thread

    // Schedules the push of one entry on the GUI thread and returns at once.
    void pushMessage(const QString& label, LogLevel level, const QString& message,
                     const std::optional<LogMetadata>& metadata);
    // Schedules the reset of the count and the emptying of the store.
    void clear();

    // "<label>: <message>", the title of a console row.
    static QString prettify(const LogEntry& entry);
    // The message as the store keeps it: its first kMaxMessageCharacters (a
    // surrogate pair is never split) and a note of how many were cut.
    static QString keptMessage(const QString& message);
    // Where a text longer than `limit` is cut: never inside a surrogate pair.
    static qsizetype cutPosition(QStringView text, qsizetype limit);

signals:
    void loggingCountChanged(int loggingCount);
    void storeChanged();

private:
    ConsoleLogStore();
    void applyPush(const LogEntry& entry);
    void applyClear();

    int m_loggingCount = 0;
    qint64 m_nextSequence = 0;
    QList<LogEntry> m_store;
};

} // namespace quillmarsh

Q_DECLARE_METATYPE(quillmarsh::LogEntry)
