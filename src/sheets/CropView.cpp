/*
 * Shows a photo inside a 16-pixel margin with a shaded crop rectangle, which the mouse can move or
 * resize. The crop is kept in photo pixels, and toView and toPhoto convert through the shown photo
 * box, so painting and dragging work at any widget size. A press picks the part to drag, each move
 * updates the rectangle, and a release ends the drag.
 */
#include "sheets/CropView.h"

#include "document/Drawing.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace quillmarsh {

namespace {

// Distance, in widget pixels, within which a press grabs a corner.
constexpr qreal handleReach = 14;

} // namespace

CropView::CropView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("cropView"));
    setMinimumSize(240, 180);
}

void CropView::setPhoto(const QImage& photo) {
    m_photo = photo;
    m_crop = photo.rect();
    update();
}

void CropView::setCropRect(const QRect& rect) {
    // For example, a rectangle at (-10,-10) sized 50x50 on a 100x80 photo becomes (0,0) sized
    // 40x40. One wholly outside the photo comes out empty and falls back to the whole photo.
    m_crop = rect.normalized().intersected(m_photo.rect());
    if (m_crop.isEmpty())
        m_crop = m_photo.rect();
    update();
}

QRectF CropView::photoRect() const { return aspectFitRect(m_photo.size(), QRectF(rect()).adjusted(16, 16, -16, -16)); }

QRectF CropView::toView(const QRect& r) const {
    const QRectF shown = photoRect();
    // One scale serves both axes and is taken from the widths. With a 1000-pixel-wide photo shown
    // 250 wide, the scale is 0.25, and photo point (400,200) lands 100 and 50 pixels inside the
    // shown box.
    const qreal scale = m_photo.isNull() ? 1 : shown.width() / m_photo.width();
    return QRectF(shown.x() + r.x() * scale, shown.y() + r.y() * scale, r.width() * scale, r.height() * scale);
}

QPointF CropView::toPhoto(const QPointF& p) const {
    const QRectF shown = photoRect();
    // The zero-width check avoids dividing by zero when no photo box is shown.
    const qreal scale = shown.width() > 0 ? m_photo.width() / shown.width() : 1;
    return (p - shown.topLeft()) * scale;
}

void CropView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(24, 24, 26));
    if (m_photo.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF shown = photoRect();
    painter.drawImage(shown, m_photo);
    const QRectF crop = toView(m_crop);
    QPainterPath shade;
    shade.addRect(shown);
    QPainterPath keep;
    keep.addRect(crop);
    painter.fillPath(shade.subtracted(keep), QColor(0, 0, 0, 140));
    painter.setPen(QPen(Qt::white, 1.5));
    painter.drawRect(crop);
    painter.setBrush(Qt::white);
    for (const QPointF& corner : {crop.topLeft(), crop.topRight(), crop.bottomLeft(), crop.bottomRight()})
        painter.drawEllipse(corner, 5, 5);
}

void CropView::mousePressEvent(QMouseEvent* event) {
    const QRectF crop = toView(m_crop);
    const QPointF corners[] = {crop.topLeft(), crop.topRight(), crop.bottomLeft(), crop.bottomRight()};
    m_handle = -1;
    // All four corners are tested, so when they lie close together the last one in reach wins.
    for (int i = 0; i < 4; ++i)
        if (QLineF(corners[i], event->position()).length() <= handleReach)
            m_handle = i;
    // A press inside the rectangle but away from the corners moves the whole of it. A press
    // outside leaves the handle at -1, and the drag is ignored.
    if (m_handle < 0 && crop.contains(event->position()))
        m_handle = 4;
    m_lastPhotoPoint = toPhoto(event->position());
}

void CropView::mouseMoveEvent(QMouseEvent* event) {
    if (m_handle < 0)
        return;
    const QPointF at = toPhoto(event->position());
    QRectF crop(m_crop);
    // A corner dragged past its opposite one flips the rectangle, and normalized() below turns it
    // the right way round again.
    switch (m_handle) {
    case 0:
        crop.setTopLeft(at);
        break;
    case 1:
        crop.setTopRight(at);
        break;
    case 2:
        crop.setBottomLeft(at);
        break;
    case 3:
        crop.setBottomRight(at);
        break;
    default: {
        crop.translate(at - m_lastPhotoPoint);
        // Moving keeps the size: slide back inside the photo.
        crop.moveLeft(std::clamp(crop.left(), 0.0, qreal(m_photo.width()) - crop.width()));
        crop.moveTop(std::clamp(crop.top(), 0.0, qreal(m_photo.height()) - crop.height()));
    }
    }
    m_lastPhotoPoint = at;
    // The result is rounded to whole pixels and clipped to the photo. A result under 8x8 photo
    // pixels is refused and the previous crop stays.
    const QRect next = crop.normalized().toRect().intersected(m_photo.rect());
    if (next.width() >= 8 && next.height() >= 8)
        m_crop = next;
    update();
}

void CropView::mouseReleaseEvent(QMouseEvent*) { m_handle = -1; }

} // namespace quillmarsh
