#pragma once

#include "core/ConsoleLogStore.h"

#include <QWidget>
#include <optional>

class QComboBox;
class QLineEdit;
class QListView;

namespace quillmarsh {

class ConsoleLogModel;
class SheetDialog;

// The in-app log console: the store's entries filtered by an exact level and
// by a case-insensitive search of the message, oldest first. Activating an
// entry asks for its detail page. The entries are a list view over a model,
// so a record or a keystroke costs the rows on screen, not the rows kept.
class LoggerView : public QWidget {
    Q_OBJECT
public:
    explicit LoggerView(ConsoleLogStore* loggerStore, QWidget* parent = nullptr);

    QString searchText() const;
    void setSearchText(const QString& text);
    std::optional<LogLevel> logLevel() const { return m_logLevel; }
    void setLogLevel(std::optional<LogLevel> level);
    // The entries shown, in store order.
    QList<LogEntry> filteredEntries() const;
    static QList<LogEntry> filteredEntries(const QList<LogEntry>& store, std::optional<LogLevel> level,
                                           const QString& searchText);
    // The level picker's items: "All", then the levels capitalised.
    static QStringList levelLabels();
    bool entriesSectionShown() const;
    QListView* entriesList() const { return m_list; }
    ConsoleLogModel* entriesModel() const { return m_model; }
    QComboBox* levelPicker() const { return m_picker; }

    // The console in a sheet over `parent`, with "Clear" and close in its bar.
    static SheetDialog* present(QWidget* parent, ConsoleLogStore* store);

signals:
    void entryActivated(const quillmarsh::LogEntry& entry);

private:
    ConsoleLogStore* m_store;
    ConsoleLogModel* m_model;
    std::optional<LogLevel> m_logLevel;
    QLineEdit* m_search;
    QComboBox* m_picker;
    QListView* m_list;
};

// The page of one console entry: its label and level, then the whole message.
class LoggerViewDetail : public QWidget {
    Q_OBJECT
public:
    explicit LoggerViewDetail(const LogEntry& entry, QWidget* parent = nullptr);
    QStringList lines() const; // what the page shows, top to bottom

private:
    QStringList m_lines;
};

} // namespace quillmarsh
