#include "app/LoggerView.h"

#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmarsh {

LoggerView::LoggerView(ConsoleLogStore* loggerStore, QWidget* parent)
    : QWidget(parent), m_store(loggerStore), m_search(new QLineEdit(this)), m_picker(new QComboBox(this)),
      m_entries(new FormSection(QString(), QString(), this)) {
    m_search->setPlaceholderText(tr("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->addAction(IconMap::icon(QStringLiteral("magnifyingglass"), Palette::color("gray")),
                        QLineEdit::LeadingPosition);
    m_search->setMinimumHeight(34);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { border: none; border-radius: 8px; padding: 0 6px; background: %1; }")
                                .arg(Palette::color("UIBlockBackgroundInBack").name()));

    m_picker->addItems(levelLabels());
    m_picker->setMinimumWidth(140);
    auto* pickerRow = new QWidget;
    auto* pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(16, 6, 12, 6);
    pickerLayout->addWidget(new QLabel(tr("LogLevel")), 1);
    pickerLayout->addWidget(m_picker);
    auto* levelSection = new FormSection(QString());
    levelSection->addRow(pickerRow);

    auto* page = new GroupedList(this);
    page->addSection(levelSection);
    page->addSection(m_entries);

    auto* searchBar = new QWidget(this);
    auto* searchLayout = new QHBoxLayout(searchBar);
    searchLayout->setContentsMargins(20, 12, 20, 0);
    searchLayout->addWidget(m_search);
    searchBar->setAutoFillBackground(true);
    QPalette bg = searchBar->palette();
    bg.setColor(QPalette::Window, Palette::color("ListBackground"));
    searchBar->setPalette(bg);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(searchBar);
    column->addWidget(page, 1);

    connect(m_search, &QLineEdit::textChanged, this, &LoggerView::reload);
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_logLevel = index <= 0 ? std::nullopt : std::optional<LogLevel>(allCases<LogLevel>().value(index - 1));
        reload();
    });
    connect(m_store, &ConsoleLogStore::storeChanged, this, &LoggerView::reload);
    reload();
}

QStringList LoggerView::levelLabels() {
    QStringList labels{tr("All")};
    for (LogLevel level : allCases<LogLevel>()) {
        QString name = toString(level);
        name[0] = name[0].toUpper();
        labels << name;
    }
    return labels;
}

QString LoggerView::searchText() const {
    return m_search->text();
}

void LoggerView::setSearchText(const QString& text) {
    m_search->setText(text);
}

void LoggerView::setLogLevel(std::optional<LogLevel> level) {
    m_picker->setCurrentIndex(level ? int(allCases<LogLevel>().indexOf(*level)) + 1 : 0);
}

QList<LogEntry> LoggerView::filteredEntries(const QList<LogEntry>& store, std::optional<LogLevel> level,
                                            const QString& searchText) {
    const QString needle = searchText.toLower();
    QList<LogEntry> shown;
    for (const LogEntry& e : store) {
        if (level && e.level != *level)
            continue;
        if (!needle.isEmpty() && !e.message.toLower().contains(needle))
            continue;
        shown.append(e);
    }
    return shown;
}

QList<LogEntry> LoggerView::filteredEntries() const {
    return filteredEntries(m_store->store(), m_logLevel, searchText());
}

bool LoggerView::entriesSectionShown() const {
    return !m_entries->isHidden();
}

void LoggerView::reload() {
    m_entries->clearRows();
    m_entries->setVisible(!m_store->store().isEmpty());
    for (const LogEntry& entry : filteredEntries()) {
        auto* row = new FormRow(QString(), ConsoleLogStore::prettify(entry));
        if (entry.level >= LogLevel::error)
            row->setTitleColour(QStringLiteral("red"));
        else if (entry.level == LogLevel::warning)
            row->setTitleColour(QStringLiteral("yellow"));
        row->setClickable(true);
        connect(row, &FormRow::clicked, this, [this, entry] { emit entryActivated(entry); });
        m_entries->addRow(row);
    }
}

SheetDialog* LoggerView::present(QWidget* parent, ConsoleLogStore* store) {
    auto* sheet = new SheetDialog(parent);
    auto* view = new LoggerView(store);
    auto* clear = new QPushButton(tr("Clear"));
    clear->setFlat(true);
    clear->setCursor(Qt::PointingHandCursor);
    clear->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 8px; }")
                             .arg(Palette::color("blue").name()));
    connect(clear, &QPushButton::clicked, store, &ConsoleLogStore::clear);
    sheet->setRootPage(view, tr("Logger View"), {clear});
    connect(view, &LoggerView::entryActivated, sheet,
            [sheet](const LogEntry& entry) { sheet->push(new LoggerViewDetail(entry), QString()); });
    sheet->present();
    return sheet;
}

LoggerViewDetail::LoggerViewDetail(const LogEntry& entry, QWidget* parent) : QWidget(parent) {
    m_lines = {QStringLiteral("Label: ") + entry.label, QStringLiteral("Level: ") + toString(entry.level),
               entry.message};
    auto* head = new FormSection(QString());
    head->addRow(new FormRow(QString(), m_lines[0]));
    head->addRow(new FormRow(QString(), m_lines[1]));
    auto* body = new FormSection(QString());
    auto* message = new FormRow(QString(), m_lines[2]);
    message->setWrapsTitle(true);
    body->addRow(message);
    auto* page = new GroupedList(this);
    page->addSection(head);
    page->addSection(body);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(page);
}

QStringList LoggerViewDetail::lines() const {
    return m_lines;
}

} // namespace quillmarsh
