/*
 * A painted top-bar button. The constructor sets its tooltip, accessible name, pointing cursor,
 * tab focus and hover tracking. Each setter repaints only when its value changes. paintEvent draws
 * the symbol centred in a 28-point square, tinted by the button's state, and can add a dot near
 * its upper right.
 */
#include "editor/BarButton.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QPainter>

namespace quillmarsh {

namespace {
constexpr qreal kSymbolSize = 28;
}

BarButton::BarButton(const QString& symbol, const QString& toolTip, QWidget* parent)
    : QAbstractButton(parent), m_symbol(symbol) {
    setToolTip(toolTip);
    setAccessibleName(toolTip);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // WA_Hover makes Qt repaint on mouse enter and leave, so the underMouse() tint in paintEvent
    // follows the pointer.
    setAttribute(Qt::WA_Hover);
}

void BarButton::setSymbol(const QString& symbol) {
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}

void BarButton::setShowsDot(bool dot) {
    if (dot == m_dot)
        return;
    m_dot = dot;
    update();
}

void BarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = Palette::color(QStringLiteral("blue"));
    // Disabled is checked before pressed, and pressed before hovered, so a disabled button stays
    // faded gray even while it is held.
    if (!isEnabled())
        c = Palette::color(QStringLiteral("gray")), c.setAlphaF(0.45);
    else if (isDown())
        c = c.darker(130);
    else if (underMouse())
        c = c.lighter(115);
    // With the 44 x 40 size hint, the box starts at (8, 6).
    const QRectF box((width() - kSymbolSize) / 2, (height() - kSymbolSize) / 2, kSymbolSize, kSymbolSize);
    IconMap::paint(&p, box, m_symbol, c);
    if (m_dot) {
        // 10 points right of and 10 points above the symbol's centre.
        const qreal d = 14;
        // Traced with the 44 x 40 hint: the centre is (22, 20), so the dot is the 14-point square
        // at (25, 3).
        const QRectF dot(box.center().x() + 10 - d / 2, box.center().y() - 10 - d / 2, d, d);
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::color(QStringLiteral("UIBlockAnnotionIconColor")));
        // The backing disc is one point larger on each side than the ellipsis symbol painted over
        // it.
        p.drawEllipse(dot.adjusted(-1, -1, 1, 1));
        IconMap::paint(&p, dot, QStringLiteral("ellipsis.circle.fill"), Palette::color(QStringLiteral("red")));
    }
}

} // namespace quillmarsh
