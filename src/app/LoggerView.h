#pragma once

#include "core/ConsoleLogStore.h"

#include <QWidget>
#include <optional>

class QComboBox;
class QLineEdit;

namespace quillmarsh {

class FormSection;
class SheetDialog;

// The in-app log console: the store's entries filtered by an exact level and
// by a case-insensitive search of the message, oldest first. Activating an
// entry asks for its detail page.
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
    FormSection* entriesSection() const { return m_entries; }
    QComboBox* levelPicker() const { return m_picker; }

    // The console in a sheet over `parent`, with "Clear" and close in its bar.
    static SheetDialog* present(QWidget* parent, ConsoleLogStore* store);

signals:
    void entryActivated(const quillmarsh::LogEntry& entry);

private:
    void reload();

    ConsoleLogStore* m_store;
    std::optional<LogLevel> m_logLevel;
    QLineEdit* m_search;
    QComboBox* m_picker;
    FormSection* m_entries;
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
