/*
 * Shows a search field over a scrolling column of flat buttons, one per item whose name matches
 * the search. m_items always holds the full list. Each rebuild filters it through shownItems and
 * builds rows with the optional row builder, or a plain name label without one. A click on a row
 * runs toggled on the full list and stores the result through setItems, which rebuilds the rows
 * and emits itemsChanged. Editing the search text rebuilds the rows without emitting.
 */
#include "sheets/Multiselect.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmarsh {

Multiselect::Multiselect(QList<Selectable> items, RowBuilder rowBuilder, const QString& searchText, QWidget* parent)
    : QWidget(parent), m_items(std::move(items)), m_rowBuilder(std::move(rowBuilder)) {
    setObjectName(QStringLiteral("multiselect"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_search = new QLineEdit(searchText, this);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(tr("Search"));
    m_search->setClearButtonEnabled(true);
    column->addWidget(m_search);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list = new QWidget;
    m_rows = new QVBoxLayout(list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    // The stretch stays last: rows are inserted before it and rebuild removes everything but it,
    // so rows pack at the top.
    m_rows->addStretch();
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
    connect(m_search, &QLineEdit::textChanged, this, &Multiselect::rebuild);
    rebuild();
}

void Multiselect::setItems(const QList<Selectable>& items) {
    m_items = items;
    rebuild();
    emit itemsChanged();
}

QString Multiselect::searchText() const { return m_search->text(); }

void Multiselect::setSearchText(const QString& text) { m_search->setText(text); }

// Case-sensitive: with names "Apple" and "apple", the search "app" keeps only "apple".
QList<Selectable> Multiselect::shownItems(const QList<Selectable>& items, const QString& searchText) {
    if (searchText.isEmpty())
        return items;
    QList<Selectable> shown;
    for (const Selectable& item : items)
        if (item.name.contains(searchText, Qt::CaseSensitive))
            shown.append(item);
    return shown;
}

QList<Selectable> Multiselect::toggled(QList<Selectable> items, const Selectable& tapped) {
    for (Selectable& item : items)
        if (item.id == tapped.id) {
            // The tapped copy replaces the stored item, and its selection is set opposite to the
            // copy's. A row built from an unselected item therefore always selects it.
            item = tapped;
            item.isSelected = !tapped.isSelected;
            break;
        }
    return items;
}

void Multiselect::rebuild() {
    // A count of 1 means only the trailing stretch is left.
    while (m_rows->count() > 1) {
        QLayoutItem* item = m_rows->takeAt(0);
        // Later: the row being clicked may be the one that asked for this rebuild.
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    for (const Selectable& item : shownItems(m_items, searchText())) {
        auto* row = new QPushButton;
        row->setObjectName(QStringLiteral("multiselectRow"));
        row->setFlat(true);
        row->setMinimumHeight(40);
        row->setProperty("itemId", item.id);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(12, 4, 12, 4);
        QWidget* label = m_rowBuilder ? m_rowBuilder(item) : new QLabel(item.name);
        // The row's own content lets clicks through, so any press lands on the button.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(label);
        // The lambda holds a copy of the item as it was at this rebuild, and every toggle
        // rebuilds, so rows never act on a stale state.
        connect(row, &QPushButton::clicked, this, [this, item] { setItems(toggled(m_items, item)); });
        m_rows->insertWidget(m_rows->count() - 1, row);
    }
}

} // namespace quillmarsh
