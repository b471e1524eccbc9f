/*
 * Builds a search field over a list widget whose rows are rebuilt from a SelectableBinding each
 * time the search text changes or a row is clicked. Each row stores its item's index in the
 * binding under a private role, so a click toggles that item through the binding and then reloads.
 * The row builder, when given, dresses each rebuilt row with its item's selection state.
 */
#include "ui/Multiselect.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {
// Each row keeps its item's index under this role, one past Qt::UserRole.
constexpr int indexRole = Qt::UserRole + 1;
}

Multiselect::Multiselect(SelectableBinding items, RowBuilder rowBuilder, const QString& searchText, QWidget* parent)
    : QWidget(parent), m_items(std::move(items)), m_rowBuilder(std::move(rowBuilder)),
      m_search(new QLineEdit(searchText, this)), m_list(new QListWidget(this)) {
    setObjectName(QStringLiteral("multiselect"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 0);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setClearButtonEnabled(true);
    m_search->addAction(IconMap::icon(QStringLiteral("magnifyingglass"), Palette::color(QStringLiteral("gray"))),
                        QLineEdit::LeadingPosition);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setIconSize(QSize(22, 22));
    m_list->setUniformItemSizes(true);
    m_list->setStyleSheet(QStringLiteral("QListWidget::item { padding: 6px 4px; }"));
    layout->addWidget(m_search);
    layout->addWidget(m_list, 1);
    connect(m_search, &QLineEdit::textChanged, this, &Multiselect::reload);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        m_items.toggle(item->data(indexRole).toInt());
        // reload clears the list, which resets the scroll bar, so its value is saved before the
        // rebuild and put back after it so the list does not jump to the top.
        const int scroll = m_list->verticalScrollBar()->value();
        reload();
        m_list->verticalScrollBar()->setValue(scroll);
    });
    reload();
}

QString Multiselect::searchText() const { return m_search->text(); }

void Multiselect::setSearchText(const QString& text) { m_search->setText(text); }

void Multiselect::reload() {
    const QString search = m_search->text();
    m_list->clear();
    for (int i = 0, n = m_items.count(); i < n; ++i) {
        const QString name = m_items.name(i);
        // With search "ab", an item named "Cab" is kept and "AB" skipped, since matching is
        // case-sensitive; an empty search keeps every item.
        if (!search.isEmpty() && !name.contains(search, Qt::CaseSensitive))
            continue;
        auto* row = new QListWidgetItem(name, m_list);
        row->setData(indexRole, i);
        if (m_rowBuilder)
            m_rowBuilder(*row, m_items.isSelected(i));
    }
}

} // namespace quillmarsh
