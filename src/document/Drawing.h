#pragma once

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSet>

class QPainter;

namespace quillmarsh {

enum class InkType { pen, pencil, marker };
enum class EraserType { bitmap, vector };
// Which kind of tool the drawing canvas uses.
enum class ActiveTool { ink, eraser, lasso };

// The tool the canvas applies to pointer input.
struct DrawingTool {
    ActiveTool activeTool = ActiveTool::ink;
    InkType inkType = InkType::pencil;
    QColor color = Qt::gray;
    qreal width = 10;
    EraserType eraserType = EraserType::bitmap;

    // The eraser's own width, in points.
    static constexpr qreal eraserWidth = 24;
};

struct StrokePoint {
    QPointF location;
    // 0..1 from a tablet; 1 for a mouse.
    qreal pressure = 1.0;
};

// One inked line. Bitmap erasing cuts areas out of the strokes it crosses;
// those areas travel with the stroke when it is moved.
struct Stroke {
    InkType inkType = InkType::pen;
    QColor color;
    qreal width = 10;
    QList<StrokePoint> points;
    QList<QPainterPath> erasures;

    // The area the ink covers (before erasing).
    QPainterPath outline() const;
    QRectF bounds() const;
    void translate(const QPointF& offset);
};

// The strokes of a drawing canvas and the edits the tools make on them.
// Plain data plus painting; the canvas widget feeds it pointer input.
class Drawing {
public:
    const QList<Stroke>& strokes() const { return m_strokes; }
    bool isEmpty() const { return m_strokes.isEmpty(); }
    // Bounding rectangle of all ink; empty for an empty drawing.
    QRectF bounds() const;

    void addStroke(const Stroke& stroke);
    // Cuts the eraser path (a line of the given width) out of every stroke it crosses.
    void eraseBitmap(const QPainterPath& eraserLine, qreal width);
    // Removes every stroke the eraser touches; returns how many went.
    int eraseVector(const QPainterPath& eraserLine, qreal width);
    // The strokes with at least half of their points inside the lasso.
    QSet<int> strokesInside(const QPolygonF& lasso) const;
    void translate(const QSet<int>& strokes, const QPointF& offset);
    QRectF bounds(const QSet<int>& strokes) const;
    void clear() { m_strokes.clear(); }

    // Paints the strokes; the painter's device must have an alpha channel
    // for erasures to show what lies below.
    void paint(QPainter& painter) const;
    static void paintStroke(QPainter& painter, const Stroke& stroke);

private:
    QList<Stroke> m_strokes;
};

// The rectangle a picture of that size takes when scaled to fit inside the
// frame with its aspect ratio kept, centred.
QRectF aspectFitRect(const QSizeF& picture, const QRectF& frame);

} // namespace quillmarsh
