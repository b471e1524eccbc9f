#pragma once

#include "blocks/BlockEditorModel.h"

#include <QPoint>
#include <QWidget>

namespace quillmarsh {

// One input or output of the block editor: the slot's round type icon, with a
// trash badge while it can be deleted or a plus badge while a variable can be
// declared for it. Only a plain chip can be dragged; the drag carries the
// annotation's id as text.
class AnnotationChip : public QWidget {
    Q_OBJECT
public:
    AnnotationChip(const TypeAnnotion& annotation, BlockEditorModel::ChipLook look, QWidget* parent = nullptr);

    const TypeAnnotion& annotation() const { return m_annotation; }
    BlockEditorModel::ChipLook look() const { return m_look; }
    QSize sizeHint() const override;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    TypeAnnotion m_annotation;
    BlockEditorModel::ChipLook m_look;
    QPoint m_pressPos;
    bool m_pressed = false;
};

// The round badge drawn at a chip's or a tag's bottom-trailing corner.
void paintBadge(QPainter* painter, const QRectF& rect, const QString& symbol, const QColor& color);

} // namespace quillmarsh
