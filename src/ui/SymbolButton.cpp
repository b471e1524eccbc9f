/*
 * Builds a flat, icon-only tool button that shows a named icon tinted in one colour. The
 * constructor styles the button and then calls setSymbol, which stores the name, loads the icon
 * and sets the accessible name.
 */
#include "ui/SymbolButton.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

namespace quillmarsh {

SymbolButton::SymbolButton(const QString& symbol, int size, QWidget* parent, const QColor& color)
    : QToolButton(parent), m_color(color.isValid() ? color : Palette::color(QStringLiteral("blue"))) {
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(size, size));
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 2px; }"));
    setSymbol(symbol);
}

void SymbolButton::setSymbol(const QString& symbol) {
    m_symbol = symbol;
    // The colour is fixed at construction, so each symbol change loads its icon in that same
    // colour.
    setIcon(IconMap::icon(symbol, m_color));
    setAccessibleName(symbol);
}

} // namespace quillmarsh
