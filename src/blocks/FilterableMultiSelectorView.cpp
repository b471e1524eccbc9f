#include "blocks/FilterableMultiSelectorView.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {
constexpr int indexRole = Qt::UserRole + 1;
}

FilterableMultiSelectorView::FilterableMultiSelectorView(SelectableBinding items, QWidget* parent)
    : QWidget(parent), m_items(std::move(items)), m_search(new QLineEdit(this)), m_list(new QListWidget(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 0);
    m_search->setClearButtonEnabled(true);
    m_search->addAction(IconMap::icon(QStringLiteral("magnifyingglass"), Palette::color(QStringLiteral("gray"))),
                        QLineEdit::LeadingPosition);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setIconSize(QSize(22, 22));
    m_list->setUniformItemSizes(true);
    m_list->setStyleSheet(QStringLiteral("QListWidget::item { padding: 6px 4px; }"));
    layout->addWidget(m_search);
    layout->addWidget(m_list, 1);
    connect(m_search, &QLineEdit::textChanged, this, &FilterableMultiSelectorView::reload);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        m_items.toggle(item->data(indexRole).toInt());
        const int scroll = m_list->verticalScrollBar()->value();
        reload();
        m_list->verticalScrollBar()->setValue(scroll);
    });
    reload();
}

void FilterableMultiSelectorView::reload() {
    const QString search = m_search->text();
    const QColor blue = Palette::color(QStringLiteral("blue"));
    const QIcon checked = IconMap::icon(QStringLiteral("checkmark.circle"), blue);
    const QIcon unchecked = IconMap::icon(QStringLiteral("circle"), Palette::color(QStringLiteral("gray")));
    m_list->clear();
    for (int i = 0, n = m_items.count(); i < n; ++i) {
        const QString name = m_items.name(i);
        if (!search.isEmpty() && !name.contains(search, Qt::CaseSensitive))
            continue;
        const bool selected = m_items.isSelected(i);
        auto* item = new QListWidgetItem(selected ? checked : unchecked, name, m_list);
        item->setData(indexRole, i);
        item->setData(Qt::AccessibleDescriptionRole,
                      selected ? QStringLiteral("checkmark.circle") : QStringLiteral("circle"));
    }
}

} // namespace quillmarsh
