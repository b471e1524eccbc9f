/*
 * Builds the border as one path of filled strips, one per listed edge, each lying inside the
 * rectangle.
 */
#include "sheets/EdgeBorder.h"

namespace quillmarsh {

QPainterPath EdgeBorder::path(const QRectF& r) const {
    QPainterPath path;
    for (Edge edge : edges) {
        switch (edge) {
        case Edge::top:
            path.addRect(r.left(), r.top(), r.width(), width);
            break;
        case Edge::leading:
            path.addRect(r.left(), r.top(), width, r.height());
            break;
        case Edge::bottom:
            // For a 100×50 rectangle at the origin and width 2, the bottom strip covers y from 48
            // to 50.
            path.addRect(r.left(), r.bottom() - width, r.width(), width);
            break;
        case Edge::trailing:
            path.addRect(r.right() - width, r.top(), width, r.height());
            break;
        }
    }
    return path;
}

} // namespace quillmarsh
