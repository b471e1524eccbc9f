/*
 * A fixed-size spinner. paintEvent draws a faint full ring and, over it, a 100-degree arc starting
 * at m_angle. A timer running only while the widget is shown moves the angle 30 degrees every 80
 * ms and repaints, so a full turn takes 12 ticks, about 0.96 s.
 */
#include "ui/BusyIndicator.h"

#include "ui/Palette.h"

#include <QPainter>
#include <QTimerEvent>

namespace quillmarsh {

BusyIndicator::BusyIndicator(QWidget* parent, int side) : QWidget(parent), m_side(side) {
    setFixedSize(side, side);
    setAccessibleName(tr("Loading"));
}

void BusyIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A thinner line for the small one that sits in a bar.
    const qreal width = m_side >= 28 ? 3.0 : 2.5;
    // With side 32 and width 3 the inset is 4, which gives a 24×24 ring and keeps the pen inside
    // the widget.
    const qreal inset = width + 1;
    const QRectF ring = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QColor faint = Palette::color("gray");
    faint.setAlphaF(0.25);
    p.setPen(QPen(faint, width));
    p.drawEllipse(ring);
    p.setPen(QPen(Palette::color("gray"), width, Qt::SolidLine, Qt::RoundCap));
    // QPainter angles are in sixteenths of a degree; a negative start moves the arc clockwise as
    // m_angle grows.
    p.drawArc(ring, -m_angle * 16, 100 * 16);
}

void BusyIndicator::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timer)
        return QWidget::timerEvent(event);
    m_angle = (m_angle + 30) % 360;
    update();
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The check keeps repeated shows from starting a second timer.
    if (!m_timer)
        m_timer = startTimer(80);
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (m_timer)
        killTimer(m_timer);
    m_timer = 0;
}

} // namespace quillmarsh
