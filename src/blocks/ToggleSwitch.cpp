/*
 * Paints a checkable button as a pill-shaped track with a white round knob, green when checked and
 * the border colour when not, both faded to 40% alpha when disabled. Clicking toggles it through
 * QAbstractButton.
 */
#include "blocks/ToggleSwitch.h"

#include "ui/Palette.h"

#include <QPainter>

namespace quillmarsh {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    return {46, 28};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by 1 px so the antialiased edge stays inside the widget; half the height as radius
    // makes the ends round.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = track.height() / 2;
    QColor on = Palette::color(QStringLiteral("green"));
    QColor off = Palette::color(QStringLiteral("UIBlockBorderColor"));
    if (!isEnabled()) {
        on.setAlphaF(0.4);
        off.setAlphaF(0.4);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, radius, radius);
    // At the 46×28 hint the track is 44×26, so the knob is 22 wide and sits at x 3 when off and at
    // 45 − 2 − 22 = 21 when on.
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

} // namespace quillmarsh
