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
class ConsoleLogStore final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int maxCacheItem READ maxCacheItem CONSTANT)
    Q_PROPERTY(int loggingCount READ loggingCount NOTIFY loggingCountChanged)
    Q_PROPERTY(QList<quillmarsh::LogEntry> store READ store NOTIFY storeChanged)

public:
    static constexpr int kMaxCacheItem = 512;

    // Created on first use (safely under concurrent first use) and kept until the process ends.
    static ConsoleLogStore* shared();

    int maxCacheItem() const { return kMaxCacheItem; }
    int loggingCount() const; // GUI thread
    QList<LogEntry> store() const; // GUI thread

    // Schedules the push of one entry on the GUI thread and returns at once.
    void pushMessage(const QString& label, LogLevel level, const QString& message,
                     const std::optional<LogMetadata>& metadata);
    // Schedules the reset of the count and the emptying of the store.
    void clear();

    // "<label>: <message>", the title of a console row.
    static QString prettify(const LogEntry& entry);

signals:
    void loggingCountChanged(int loggingCount);
    void storeChanged();

private:
    ConsoleLogStore();
    void applyPush(const LogEntry& entry);
    void applyClear();

    int m_loggingCount = 0;
    QList<LogEntry> m_store;
};

} // namespace quillmarsh

Q_DECLARE_METATYPE(quillmarsh::LogEntry)
