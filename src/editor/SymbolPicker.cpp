/*
 * Builds a sheet with a search field above a scrolling grid of buttons, one for each IconMap
 * symbol name. Each change of the search text rebuilds the grid from scratch through fill, which
 * also records the names shown. Clicking a button emits symbolPicked with its name and accepts the
 * dialog.
 */
#include "editor/SymbolPicker.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmarsh {

SymbolPicker::SymbolPicker(const QString& current, QWidget* parent)
    : SheetDialog(parent), m_current(current), m_search(new QLineEdit), m_grid(new QWidget),
      m_gridLayout(new QGridLayout(m_grid)) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 14, 20, 14);
    m_search->setPlaceholderText(tr("Search Symbols"));
    m_search->setClearButtonEnabled(true);
    m_search->addAction(IconMap::icon(QStringLiteral("magnifyingglass"), Palette::color("gray")), QLineEdit::LeadingPosition);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(m_grid);
    m_gridLayout->setSpacing(8);
    column->addWidget(m_search);
    column->addWidget(scroll, 1);
    setRootPage(page, tr("Icon"));
    connect(m_search, &QLineEdit::textChanged, this, &SymbolPicker::fill);
    // The grid is filled at once with an empty filter, so every symbol shows before any typing.
    fill(QString());
    resize(520, 560);
}

void SymbolPicker::setSearchText(const QString& text) {
    m_search->setText(text);
}

void SymbolPicker::fill(const QString& filter) {
    // Every button and layout item from the previous filter is deleted before the new set is made.
    while (QLayoutItem* item = m_gridLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_shown.clear();
    const QColor fg = palette().color(QPalette::WindowText);
    int index = 0;
    for (const QString& name : IconMap::names()) {
        // Matching is a case-insensitive substring test, and an empty filter keeps every name.
        if (!filter.isEmpty() && !name.contains(filter, Qt::CaseInsensitive))
            continue;
        auto* b = new QToolButton(m_grid);
        b->setIcon(IconMap::icon(name, name == m_current ? Palette::color("blue") : fg));
        b->setIconSize(QSize(30, 30));
        b->setFixedSize(56, 56);
        b->setAutoRaise(true);
        b->setToolTip(name);
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QToolButton::clicked, this, [this, name] {
            emit symbolPicked(name);
            accept();
        });
        // There are seven columns, so index 9 lands in row 1, column 2.
        m_gridLayout->addWidget(b, index / 7, index % 7);
        m_shown.append(name);
        ++index;
    }
    // A stretching row below the buttons keeps them packed at the top; with 9 symbols it is row 2.
    m_gridLayout->setRowStretch(index / 7 + 1, 1);
}

} // namespace quillmarsh
