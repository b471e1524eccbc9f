/*
 * Shows one type annotation as a fixed-size widget: the annotation's icon inset by a margin, with
 * an optional badge in the bottom-right corner chosen by the chip's look. The three mouse handlers
 * share `m_pressed` and `m_pressPos`. A left press arms the chip. Moving past the platform drag
 * distance starts a copy drag, but only for plain chips. A release inside the chip emits `clicked`
 * only if the chip is still armed, so the release that ends a drag never counts as a click.
 */
#include "blocks/AnnotationChip.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "editor/TypeIcons.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

namespace quillmarsh {

namespace {
constexpr qreal iconSize = 32;
constexpr qreal badgeSize = 16;
constexpr int margin = 4;
} // namespace

// The disc is grown by one pixel on each side so it rims the symbol drawn inside. save/restore
// leaves the caller's pen and brush as they were, which matters because paintEvent passes in its
// own painter.
void paintBadge(QPainter* painter, const QRectF& rect, const QString& symbol, const QColor& color) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(Palette::color(QStringLiteral("UIBlockAnnotionIconColor")));
    painter->drawEllipse(rect.adjusted(-1, -1, 1, 1));
    IconMap::paint(painter, rect, symbol, color);
    painter->restore();
}

AnnotationChip::AnnotationChip(const TypeAnnotion& annotation, BlockEditorModel::ChipLook look, QWidget* parent)
    : QWidget(parent), m_annotation(annotation), m_look(look) {
    // An open hand marks a chip that can be dragged; the badged looks are clicked instead.
    setCursor(look == BlockEditorModel::ChipLook::plain ? Qt::OpenHandCursor : Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setToolTip(toString(annotation.dataType));
}

QSize AnnotationChip::sizeHint() const {
    const QSizeF icon = typeAnnotionIconSize(m_annotation, iconSize);
    // With a fixed size policy this hint is the chip's actual size; a 32x32 icon gives 40x40.
    return QSize(int(icon.width()) + 2 * margin, int(icon.height()) + 2 * margin);
}

void AnnotationChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintTypeAnnotionIcon(&p, QPointF(margin, margin), m_annotation, iconSize, palette().color(QPalette::Text));
    // For a 40x40 chip the badge is (24, 24, 16, 16), so it overlaps the icon's corner.
    const QRectF badge(width() - badgeSize, height() - badgeSize, badgeSize, badgeSize);
    if (m_look == BlockEditorModel::ChipLook::deletable)
        paintBadge(&p, badge, QStringLiteral("trash.circle.fill"), Palette::color(QStringLiteral("red")));
    else if (m_look == BlockEditorModel::ChipLook::declarable)
        paintBadge(&p, badge, QStringLiteral("plus.circle.fill"), Palette::color(QStringLiteral("blue")));
}

void AnnotationChip::mousePressEvent(QMouseEvent* event) {
    // Only the left button arms the chip; other buttons go to the base class.
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    m_pressPos = event->position().toPoint();
}

void AnnotationChip::mouseMoveEvent(QMouseEvent* event) {
    // Badged chips never drag, so a small wobble while pressing them still ends in a click.
    if (!m_pressed || m_look != BlockEditorModel::ChipLook::plain ||
        (event->position().toPoint() - m_pressPos).manhattanLength() < QApplication::startDragDistance())
        return;
    // Disarmed before the drag starts, so the later release cannot emit clicked.
    m_pressed = false;
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData;
    mime->setText(m_annotation.id);
    drag->setMimeData(mime);
    drag->setPixmap(grab());
    drag->exec(Qt::CopyAction);
}

void AnnotationChip::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = m_pressed;
    m_pressed = false;
    // The release must follow a press on this chip and land inside its rect.
    if (wasPressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

} // namespace quillmarsh
