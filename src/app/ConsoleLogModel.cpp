/*
 * Keeps a filtered, oldest-first copy of the log store's entries as list rows, each tagged with
 * its store sequence number. A store change only arms a single-shot timer. When the timer fires,
 * update() removes rows the store has dropped and appends the matching entries past m_seenUpTo. A
 * filter change runs refilter(), which resets the model from the whole store. Both paths end by
 * emitting updated.
 */
#include "app/ConsoleLogModel.h"

#include "ui/Palette.h"
#include "ui/PlainText.h"

namespace quillmarsh {

ConsoleLogModel::ConsoleLogModel(ConsoleLogStore* store, QObject* parent) : QAbstractListModel(parent), m_store(store) {
    m_pending.setSingleShot(true);
    m_pending.setInterval(kUpdateInterval);
    connect(&m_pending, &QTimer::timeout, this, &ConsoleLogModel::update);
    // Not restarted by later records: a steady stream is still shown every interval.
    connect(m_store, &ConsoleLogStore::storeChanged, this, [this] {
        if (!m_pending.isActive())
            m_pending.start();
    });
    // Fills the rows at once; this first updated signal goes out before any caller could have
    // connected to it.
    refilter();
}

// loweredNeedle must already be lower case; only the message is lowered here, once per call.
bool ConsoleLogModel::matches(const LogEntry& entry, std::optional<LogLevel> level, const QString& loweredNeedle) {
    if (level && entry.level != *level)
        return false;
    return loweredNeedle.isEmpty() || entry.message.toLower().contains(loweredNeedle);
}

void ConsoleLogModel::setFilter(std::optional<LogLevel> level, const QString& searchText) {
    // Without this check an unchanged filter would still reset the whole model.
    if (level == m_level && searchText == m_search)
        return;
    m_level = level;
    m_search = searchText;
    m_needle = searchText.toLower();
    refilter();
}

void ConsoleLogModel::refilter() {
    // A full read covers any pending change, so the timer's update would find nothing new.
    m_pending.stop();
    const QList<LogEntry> store = m_store->store();
    const qint64 first = m_store->firstSequence();
    beginResetModel();
    m_rows.clear();
    for (qsizetype i = 0; i < store.size(); ++i)
        if (matches(store[i], m_level, m_needle))
            m_rows.append({first + i, store[i]});
    m_seenUpTo = first + store.size();
    endResetModel();
    emit updated(!store.isEmpty());
}

void ConsoleLogModel::update() {
    m_pending.stop();
    const QList<LogEntry> store = m_store->store();
    const qint64 first = m_store->firstSequence();
    qsizetype gone = 0;
    // Rows are in sequence order, so the dropped ones form a prefix: with first 10 and rows 8, 9,
    // 11, gone is 2.
    while (gone < m_rows.size() && m_rows[gone].sequence < first)
        ++gone;
    if (gone > 0) {
        beginRemoveRows(QModelIndex(), 0, int(gone - 1));
        m_rows.remove(0, gone);
        endRemoveRows();
    }
    QList<Row> added;
    // Starts past what was already looked at; the max with first skips numbers the store dropped
    // before they were seen, e.g. seenUpTo 12, first 10, size 5 scans 12 to 14.
    for (qint64 seq = std::max(m_seenUpTo, first); seq < first + store.size(); ++seq) {
        const LogEntry& e = store[seq - first];
        if (matches(e, m_level, m_needle))
            added.append({seq, e});
    }
    m_seenUpTo = first + store.size();
    if (!added.isEmpty()) {
        beginInsertRows(QModelIndex(), int(m_rows.size()), int(m_rows.size() + added.size() - 1));
        m_rows.append(added);
        endInsertRows();
    }
    emit updated(!store.isEmpty());
}

QList<LogEntry> ConsoleLogModel::entries() const {
    QList<LogEntry> out;
    out.reserve(m_rows.size());
    for (const Row& r : m_rows)
        out.append(r.entry);
    return out;
}

int ConsoleLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ConsoleLogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const LogEntry& e = m_rows[index.row()].entry;
    switch (role) {
    case Qt::DisplayRole: {
        // One line; the row elides what does not fit.
        QString title = ConsoleLogStore::prettify(e);
        return title.replace(QLatin1Char('\n'), QLatin1Char(' '));
    }
    case Qt::ToolTipRole:
        // The tooltip takes at most the first 2000 characters of the prettified entry.
        return PlainText::toolTip(ConsoleLogStore::prettify(e).left(2000));
    case Qt::ForegroundRole:
        // Error and every level above it are red, and warning is yellow. Other levels return
        // nothing, so the painter falls back to the palette's text colour.
        if (e.level >= LogLevel::error)
            return Palette::color(QStringLiteral("red"));
        if (e.level == LogLevel::warning)
            return Palette::color(QStringLiteral("yellow"));
        return {};
    case LevelRole:
        // LevelRole hands out the level as its int value.
        return int(e.level);
    default:
        return {};
    }
}

} // namespace quillmarsh
