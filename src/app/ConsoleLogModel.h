#pragma once

#include "core/ConsoleLogStore.h"

#include <QAbstractListModel>
#include <QTimer>
#include <optional>

namespace quillmarsh {

// The console's rows: the store's entries that pass a level and a search
// filter, oldest first. New records are appended and records the store has
// dropped are removed, never the whole list rebuilt; records that arrive
// together are taken in together, at most once per kUpdateInterval, so a
// script that logs fast costs the window a few updates a second.
class ConsoleLogModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { LevelRole = Qt::UserRole + 1 };
    static constexpr int kUpdateInterval = 200; // ms

    explicit ConsoleLogModel(ConsoleLogStore* store, QObject* parent = nullptr);

    // Filters the store again at once.
    void setFilter(std::optional<LogLevel> level, const QString& searchText);
    std::optional<LogLevel> level() const { return m_level; }
    QString searchText() const { return m_search; }

    // An exact level (none: all) and a case-insensitive search of the message.
    static bool matches(const LogEntry& entry, std::optional<LogLevel> level, const QString& loweredNeedle);

    // Takes in what the store changed since the last update, now.
    void update();
    bool updatePending() const { return m_pending.isActive(); }

    const LogEntry& entry(int row) const { return m_rows[row].entry; }
    QList<LogEntry> entries() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

signals:
    // After every update and refilter: whether the store held anything then.
    void updated(bool storeHasEntries);

private:
    struct Row {
        qint64 sequence;
        LogEntry entry;
    };
    void refilter();

    ConsoleLogStore* m_store;
    std::optional<LogLevel> m_level;
    QString m_search;
    QString m_needle; // m_search lowered
    QList<Row> m_rows;
    qint64 m_seenUpTo = 0; // the first sequence number not looked at yet
    QTimer m_pending;
};

} // namespace quillmarsh
