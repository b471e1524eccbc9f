/*
 * Draws a ring whose arc shows a progress fraction and whose colour follows colourName's
 * thresholds. The shown fraction is kept apart from the stored progress: setProgress animates it
 * over 250 ms while the widget is visible, and paintEvent draws only the shown value.
 */
#include "ui/ProgressCircle.h"

#include "ui/Palette.h"

#include <QPainter>
#include <cmath>

namespace quillmarsh {

ProgressCircle::ProgressCircle(float progress, QWidget* parent)
    : QWidget(parent), m_progress(progress), m_shown(arcFraction(progress)) {
    m_animation.setDuration(250);
    m_animation.setEasingCurve(QEasingCurve::Linear);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_shown = v.toDouble();
        update();
    });
}

QString ProgressCircle::colourName(float progress) {
    if (progress < 0.3f)
        return QStringLiteral("green");
    if (progress < 0.8f)
        return QStringLiteral("yellow");
    return QStringLiteral("red");
}

double ProgressCircle::arcFraction(float progress) {
    // Written as a negated comparison so that NaN, which fails every comparison, gives an empty
    // arc, as 0 and negative values do.
    if (!(progress > 0.0f))
        return 0.0;
    return std::min(double(progress), 1.0);
}

void ProgressCircle::setProgress(float progress, bool animated) {
    m_progress = progress;
    const double target = arcFraction(progress);
    m_animation.stop();
    if (animated && isVisible()) {
        // Starting from the shown value, not the old progress, lets a change that interrupts a
        // running animation continue from where the arc is.
        m_animation.setStartValue(m_shown);
        m_animation.setEndValue(target);
        m_animation.start();
    } else {
        m_shown = target;
    }
    update();
}

void ProgressCircle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = Palette::color(colourName(m_progress));
    const qreal side = qMin(width(), height());
    const QRectF circle = QRectF((width() - side) / 2, (height() - side) / 2, side, side).adjusted(3, 3, -3, -3);
    QColor track = colour;
    track.setAlphaF(0.3);
    p.setPen(QPen(track, 3, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.drawEllipse(circle);
    if (m_shown > 0.0) {
        p.setPen(QPen(colour, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // From the top, clockwise (Qt's angles run counter-clockwise).
        p.drawArc(circle, 90 * 16, -int(std::round(m_shown * 360 * 16)));
    }
}

} // namespace quillmarsh
