#pragma once

#include <QList>
#include <QPainterPath>
#include <QRectF>

namespace quillmarsh {

// A border of the given width along chosen edges of a rectangle only;
// leading is always the left edge and trailing the right.
struct EdgeBorder {
    enum class Edge { top, leading, bottom, trailing };

    qreal width = 1;
    QList<Edge> edges;

    // One rectangle per listed edge, in order; fill it to draw the border.
    QPainterPath path(const QRectF& rect) const;
};

} // namespace quillmarsh
