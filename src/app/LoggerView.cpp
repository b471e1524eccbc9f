/*
 * Implements the console page and its detail page. LoggerView puts a search field above a level
 * picker and a list fed by a ConsoleLogModel. Editing either control calls setFilter with both
 * values, and the model's updated signal hides the list while the store is empty. A custom
 * delegate draws every row at one fixed height with a chevron and a divider, and a QListView
 * subclass lets keys open a row. Clicking or opening a row emits entryActivated, which present()
 * turns into a LoggerViewDetail pushed onto the sheet, next to a Clear button wired to the store.
 */
#include "app/LoggerView.h"

#include "app/ConsoleLogModel.h"

#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// Every row gets this height, which is what makes setUniformItemSizes below hold.
constexpr int kConsoleRowHeight = 44;

// A console row as a grouped form draws one: the title on one line in its
// level's colour, a chevron, a divider under every row but the last.
class ConsoleRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // The width follows the view and the index is not read, so all rows are equal.
        return {option.rect.width(), kConsoleRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        const QRect r = option.rect;
        // setMouseTracking on the list is what delivers State_MouseOver without a pressed button.
        if (option.state & QStyle::State_MouseOver) {
            QColor shade = Palette::color("gray");
            shade.setAlphaF(0.10);
            painter->fillRect(r, shade);
        }
        // A 16-pixel chevron, 12 pixels from the right edge and centred vertically.
        const QRect chevron(r.right() - 12 - 16, r.center().y() - 8, 16, 16);
        IconMap::paint(painter, chevron, QStringLiteral("chevron.right"), Palette::color("gray"));
        // Leaves 16 pixels on the left and, on the right, the chevron plus 12 pixels on each side;
        // e.g. a 300-wide row keeps 244 for text.
        const QRect text = r.adjusted(16, 0, -(12 + 16 + 12), 0);
        const QVariant colour = index.data(Qt::ForegroundRole);
        // An invalid ForegroundRole means no level colour, so the palette's text colour is used.
        painter->setPen(colour.isValid() ? colour.value<QColor>() : option.palette.color(QPalette::Text));
        painter->setFont(option.font);
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                          option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        // Draws a divider under every row except the last, indented 16 pixels to line up with the
        // text.
        if (index.row() + 1 < index.model()->rowCount()) {
            painter->setPen(Palette::color("UIBlockBorderColor"));
            painter->drawLine(r.left() + 16, r.bottom(), r.right(), r.bottom());
        }
        painter->restore();
    }
};

// Return, Enter or Space on the current row opens it, as a click does.
class ConsoleEntryList : public QListView {
public:
    using QListView::QListView;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && currentIndex().isValid() &&
            !event->isAutoRepeat()) {
            // Reuses clicked so that keys and the mouse reach the same handler.
            emit clicked(currentIndex());
            return;
        }
        // Any other key keeps the normal list navigation.
        QListView::keyPressEvent(event);
    }
};

} // namespace

LoggerView::LoggerView(ConsoleLogStore* loggerStore, QWidget* parent)
    : QWidget(parent), m_store(loggerStore), m_model(new ConsoleLogModel(loggerStore, this)),
      m_search(new QLineEdit(this)), m_picker(new QComboBox(this)), m_list(new ConsoleEntryList(this)) {
    m_search->setPlaceholderText(tr("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->addAction(IconMap::icon(QStringLiteral("magnifyingglass"), Palette::color("gray")),
                        QLineEdit::LeadingPosition);
    m_search->setMinimumHeight(34);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { border: none; border-radius: 8px; padding: 0 6px; background: %1; }")
                                .arg(Palette::color("UIBlockBackgroundInBack").name()));

    // The labels follow the picker mapping below: index 0 is "All", index k is the (k-1)th level.
    m_picker->addItems(levelLabels());
    m_picker->setMinimumWidth(140);
    auto* pickerRow = new QWidget;
    auto* pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(16, 6, 12, 6);
    pickerLayout->addWidget(new QLabel(tr("LogLevel")), 1);
    pickerLayout->addWidget(m_picker);
    // An untitled section that holds only the picker row.
    auto* levelSection = new FormSection(QString());
    levelSection->addRow(pickerRow);

    m_list->setObjectName(QStringLiteral("consoleEntries"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new ConsoleRowDelegate(m_list));
    m_list->setUniformItemSizes(true); // one-line rows: only those on screen are measured
    // No selection, so a click only opens the entry.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setMouseTracking(true);
    m_list->setCursor(Qt::PointingHandCursor);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setStyleSheet(QStringLiteral("#consoleEntries { background: %1; border-radius: 10px; }")
                              .arg(Palette::color("UIBlockBackgroundInFront").name()));

    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("consolePage"));
    // Without this attribute, a plain QWidget would not paint its stylesheet background.
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(QStringLiteral("#consolePage { background: %1; }").arg(Palette::color("ListBackground").name()));
    auto* sections = new QVBoxLayout(page);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(22);
    // At the top also while the list is hidden.
    sections->addWidget(levelSection, 0, Qt::AlignTop);
    sections->addWidget(m_list, 1);

    auto* searchBar = new QWidget(this);
    auto* searchLayout = new QHBoxLayout(searchBar);
    searchLayout->setContentsMargins(20, 12, 20, 0);
    searchLayout->addWidget(m_search);
    // Fills the bar with the palette's Window colour, which is set to the list background.
    searchBar->setAutoFillBackground(true);
    QPalette bg = searchBar->palette();
    bg.setColor(QPalette::Window, Palette::color("ListBackground"));
    searchBar->setPalette(bg);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(searchBar);
    column->addWidget(page, 1);

    // Both handlers pass both filter values, so neither one overrides the other; setFilter returns
    // early when nothing changed.
    connect(m_search, &QLineEdit::textChanged, this, [this] { m_model->setFilter(m_logLevel, searchText()); });
    connect(m_picker, &QComboBox::currentIndexChanged, this, [this](int index) {
        // e.g. index 0 means no level filter, and index 2 picks the second level of allCases.
        m_logLevel = index <= 0 ? std::nullopt : std::optional<LogLevel>(allCases<LogLevel>().value(index - 1));
        m_model->setFilter(m_logLevel, searchText());
    });
    // Hides the whole list only while the store is empty; a filter that matches nothing leaves it
    // shown.
    connect(m_model, &ConsoleLogModel::updated, this, [this](bool storeHasEntries) {
        m_list->setVisible(storeHasEntries);
    });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            emit entryActivated(m_model->entry(index.row()));
    });
    // The model's first refilter emitted updated before the connection above existed, so the
    // starting visibility is set here.
    m_list->setVisible(!m_store->store().isEmpty());
}

QStringList LoggerView::levelLabels() {
    QStringList labels{tr("All")};
    for (LogLevel level : allCases<LogLevel>()) {
        QString name = toString(level);
        // Only the first letter is raised, e.g. "warning" becomes "Warning".
        name[0] = name[0].toUpper();
        labels << name;
    }
    return labels;
}

QString LoggerView::searchText() const {
    return m_search->text();
}

void LoggerView::setSearchText(const QString& text) {
    // setText fires textChanged, so the model filters again at once.
    m_search->setText(text);
}

void LoggerView::setLogLevel(std::optional<LogLevel> level) {
    // The reverse of the picker mapping. Changing the index fires currentIndexChanged, which runs
    // the filter again.
    m_picker->setCurrentIndex(level ? int(allCases<LogLevel>().indexOf(*level)) + 1 : 0);
}

QList<LogEntry> LoggerView::filteredEntries(const QList<LogEntry>& store, std::optional<LogLevel> level,
                                            const QString& searchText) {
    // The search text is lowered once for the whole list, and the same rule as the model's rows is
    // applied.
    const QString needle = searchText.toLower();
    QList<LogEntry> shown;
    for (const LogEntry& e : store)
        if (ConsoleLogModel::matches(e, level, needle))
            shown.append(e);
    return shown;
}

QList<LogEntry> LoggerView::filteredEntries() const {
    // Returns the model's rows, so records that arrived since the last timer tick are not included
    // yet.
    return m_model->entries();
}

bool LoggerView::entriesSectionShown() const {
    // isHidden follows setVisible even while the page itself is off screen, which isVisible would
    // not.
    return !m_list->isHidden();
}

SheetDialog* LoggerView::present(QWidget* parent, ConsoleLogStore* store) {
    auto* sheet = new SheetDialog(parent);
    auto* view = new LoggerView(store);
    auto* clear = new QPushButton(tr("Clear"));
    clear->setFlat(true);
    clear->setCursor(Qt::PointingHandCursor);
    clear->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 8px; }")
                             .arg(Palette::color("blue").name()));
    // The button calls the store's clear directly.
    connect(clear, &QPushButton::clicked, store, &ConsoleLogStore::clear);
    sheet->setRootPage(view, tr("Logger View"), {clear});
    connect(view, &LoggerView::entryActivated, sheet,
            [sheet](const LogEntry& entry) { sheet->push(new LoggerViewDetail(entry), QString()); });
    sheet->present();
    return sheet;
}

LoggerViewDetail::LoggerViewDetail(const LogEntry& entry, QWidget* parent) : QWidget(parent) {
    // Kept so that lines() returns the same three strings the rows show.
    m_lines = {QStringLiteral("Label: ") + entry.label, QStringLiteral("Level: ") + toString(entry.level),
               entry.message};
    auto* head = new FormSection(QString());
    head->addRow(new FormRow(QString(), m_lines[0]));
    head->addRow(new FormRow(QString(), m_lines[1]));
    auto* body = new FormSection(QString());
    auto* message = new FormRow(QString(), m_lines[2]);
    // Only the message wraps; the label and level rows stay on one line.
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
