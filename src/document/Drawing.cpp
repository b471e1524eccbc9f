/*
 * Derives every stroke's geometry from its points through QPainterPathStroker, and uses that
 * outline for bounds, eraser hit tests and filled painting. Bitmap erasing only records cut-out
 * areas on each stroke it touches, and paintStroke clips those areas away at paint time; vector
 * erasing deletes whole strokes. Lasso selection and translation work on stroke indices into the
 * list, so the indices stay valid only until strokes are removed. aspectFitRect is a standalone
 * helper for placing a picture inside a frame.
 */
#include "document/Drawing.h"

#include <QPainter>
#include <QPainterPathStroker>

namespace quillmarsh {

namespace {

// Joins the points with straight segments in order. No points give an empty path, and one point
// gives a path holding only a moveTo.
QPainterPath linePath(const QList<StrokePoint>& points) {
    QPainterPath path;
    if (points.isEmpty())
        return path;
    path.moveTo(points.first().location);
    for (qsizetype i = 1; i < points.size(); ++i)
        path.lineTo(points[i].location);
    return path;
}

// The area a line of that width covers; a single point covers a dot.
QPainterPath coveredArea(const QPainterPath& line, qreal width, Qt::PenCapStyle cap) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(cap);
    // Round caps get round joins, and flat marker caps get mitred joins, so the corners match the
    // ends.
    stroker.setJoinStyle(cap == Qt::RoundCap ? Qt::RoundJoin : Qt::MiterJoin);
    QPainterPath area = stroker.createStroke(line);
    // A one-element path, or one whose bounding box has no width or no height, also gets a disc of
    // the full width at its first point, so a tap still leaves a dot.
    if (line.elementCount() == 1 || line.boundingRect().isEmpty()) {
        const QPointF at = line.elementCount() > 0 ? QPointF(line.elementAt(0)) : QPointF();
        area.addEllipse(at, width / 2, width / 2);
    }
    // Merges the stroke and the added disc into one outline without overlapping subpaths.
    return area.simplified();
}

// Only the marker has flat ends; pen and pencil are round.
Qt::PenCapStyle capOf(InkType type) { return type == InkType::marker ? Qt::FlatCap : Qt::RoundCap; }

// How each ink lays its colour down: the pencil is lighter and finer, the
// marker translucent and broad.
QColor inkColor(const Stroke& stroke) {
    // Opaque grey (alpha 1.0) becomes 0.85 alpha for a pencil and 0.5 for a marker; a pen keeps
    // its colour as it is.
    QColor color = stroke.color;
    if (stroke.inkType == InkType::pencil)
        color.setAlphaF(color.alphaF() * 0.85);
    else if (stroke.inkType == InkType::marker)
        color.setAlphaF(color.alphaF() * 0.5);
    return color;
}

qreal inkWidth(const Stroke& stroke, qreal pressure) {
    const qreal scale = stroke.inkType == InkType::pencil ? 0.7 : 1.0;
    return std::max(0.5, stroke.width * scale * pressure);
}

// Returns the heaviest pressure among the points. A stroke with no points counts as full pressure
// (1.0); all-zero pressures give 0, which inkWidth then raises to its minimum.
qreal maxPressure(const QList<StrokePoint>& points) {
    qreal top = 0;
    for (const StrokePoint& p : points)
        top = std::max(top, p.pressure);
    return points.isEmpty() ? 1.0 : top;
}

} // namespace

// The whole outline uses the width at the heaviest point, so it is as wide as the stroke's
// broadest part. The outline is rebuilt on every call.
QPainterPath Stroke::outline() const {
    return coveredArea(linePath(points), inkWidth(*this, maxPressure(points)), capOf(inkType));
}

// Rebuilds the outline each time; nothing is cached.
QRectF Stroke::bounds() const { return outline().boundingRect(); }

// Cut-out areas move with the points, so an erased gap stays in the same place on the ink.
void Stroke::translate(const QPointF& offset) {
    for (StrokePoint& p : points)
        p.location += offset;
    for (QPainterPath& erasure : erasures)
        erasure.translate(offset);
}

// Starts from a null rectangle, which united() ignores; a drawing with no strokes therefore
// returns a null QRectF.
QRectF Drawing::bounds() const {
    QRectF all;
    for (const Stroke& stroke : m_strokes)
        all = all.united(stroke.bounds());
    return all;
}

// Indices outside the list are skipped rather than treated as errors.
QRectF Drawing::bounds(const QSet<int>& strokes) const {
    QRectF all;
    for (int index : strokes)
        if (index >= 0 && index < m_strokes.size())
            all = all.united(m_strokes[index].bounds());
    return all;
}

// A stroke with no points is dropped, so every stored stroke has at least one point, as
// paintStroke and strokesInside expect.
void Drawing::addStroke(const Stroke& stroke) {
    if (!stroke.points.isEmpty())
        m_strokes.append(stroke);
}

// Appends the same eraser area to every stroke whose outline it touches; the points are never
// changed. Repeated passes pile up more areas on the stroke.
void Drawing::eraseBitmap(const QPainterPath& eraserLine, qreal width) {
    const QPainterPath area = coveredArea(eraserLine, width, Qt::RoundCap);
    for (Stroke& stroke : m_strokes)
        if (stroke.outline().intersects(area))
            stroke.erasures.append(area);
}

// Removal shifts the indices of later strokes, so any index set taken earlier from strokesInside
// no longer points at the same strokes.
int Drawing::eraseVector(const QPainterPath& eraserLine, qreal width) {
    const QPainterPath area = coveredArea(eraserLine, width, Qt::RoundCap);
    return int(m_strokes.removeIf([&](const Stroke& stroke) { return stroke.outline().intersects(area); }));
}

// A lasso with fewer than three vertices encloses nothing, so the result is empty.
QSet<int> Drawing::strokesInside(const QPolygonF& lasso) const {
    QSet<int> inside;
    if (lasso.size() < 3)
        return inside;
    for (int i = 0; i < m_strokes.size(); ++i) {
        const auto& points = m_strokes[i].points;
        qsizetype count = 0;
        for (const StrokePoint& p : points)
            if (lasso.containsPoint(p.location, Qt::OddEvenFill))
                ++count;
        // Half or more of the points counts as inside. Example: with 4 points, 2 inside gives 2 ×
        // 2 ≥ 4, so the stroke is selected; with 1 inside it is not.
        if (!points.isEmpty() && count * 2 >= points.size())
            inside.insert(i);
    }
    return inside;
}

void Drawing::translate(const QSet<int>& strokes, const QPointF& offset) {
    for (int index : strokes)
        if (index >= 0 && index < m_strokes.size())
            m_strokes[index].translate(offset);
}

// Strokes are painted in list order, so later strokes lie over earlier ones.
void Drawing::paint(QPainter& painter) const {
    for (const Stroke& stroke : m_strokes)
        paintStroke(painter, stroke);
}

void Drawing::paintStroke(QPainter& painter, const Stroke& stroke) {
    if (stroke.points.isEmpty())
        return;
    // The matching restore() undoes the clip, the antialiasing hint and the pen, so nothing leaks
    // to the next stroke.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (!stroke.erasures.isEmpty()) {
        QPainterPath keep;
        // The kept region is the stroke's bounds grown by 2 on each side, minus each erasure. It
        // is intersected with any clip the painter already has.
        keep.addRect(stroke.bounds().adjusted(-2, -2, 2, 2));
        for (const QPainterPath& erasure : stroke.erasures)
            keep = keep.subtracted(erasure);
        painter.setClipPath(keep, Qt::IntersectClip);
    }
    const QColor color = inkColor(stroke);
    const Qt::PenCapStyle cap = capOf(stroke.inkType);
    const Qt::PenJoinStyle join = cap == Qt::RoundCap ? Qt::RoundJoin : Qt::MiterJoin;
    bool evenPressure = true;
    for (const StrokePoint& p : stroke.points)
        evenPressure = evenPressure && qFuzzyCompare(p.pressure, stroke.points.first().pressure);
    // A marker is always filled once as a single outline, even when its pressure varies.
    if (evenPressure || stroke.inkType == InkType::marker) {
        // One outline filled once, so a translucent ink does not darken where it overlaps itself.
        painter.fillPath(stroke.outline(), color);
    } else {
        // When pressure varies, each segment is drawn separately at the width for the average
        // pressure of its two ends. Example: a pen of width 10 with pressures 0.4 and 0.8 draws a
        // segment 6 wide.
        for (qsizetype i = 1; i < stroke.points.size(); ++i) {
            const StrokePoint& a = stroke.points[i - 1];
            const StrokePoint& b = stroke.points[i];
            painter.setPen(QPen(color, inkWidth(stroke, (a.pressure + b.pressure) / 2), Qt::SolidLine, cap, join));
            painter.drawLine(a.location, b.location);
        }
    }
    painter.restore();
}

// An empty picture or an empty frame gives a zero-size rectangle at the frame's centre. Example: a
// 200×100 picture in frame (0,0,100,100) scales to 100×50 and is offset 25 down, giving
// (0,25,100,50).
QRectF aspectFitRect(const QSizeF& picture, const QRectF& frame) {
    if (picture.isEmpty() || frame.isEmpty())
        return QRectF(frame.center(), QSizeF());
    const QSizeF fitted = picture.scaled(frame.size(), Qt::KeepAspectRatio);
    return QRectF(frame.x() + (frame.width() - fitted.width()) / 2, frame.y() + (frame.height() - fitted.height()) / 2,
                  fitted.width(), fitted.height());
}

} // namespace quillmarsh
