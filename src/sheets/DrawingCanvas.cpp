/*
 * Implements the canvas as a small gesture machine: a press starts a gesture chosen by the current
 * tool, moves extend it and a release finishes it, with mouse and tablet input both feeding begin,
 * extend and finish. The strokes are snapshotted when a gesture begins, and finish pushes that
 * snapshot onto the undo list only if the gesture edited them. Undo and redo swap whole Drawing
 * values between the two lists. render paints background and strokes for both the screen and
 * snapshotImage, while paintEvent adds the white ground, lasso, selection highlight and frame.
 */
#include "sheets/DrawingCanvas.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTabletEvent>

namespace quillmarsh {

DrawingCanvas::DrawingCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("drawingCanvas"));
    // With tablet tracking off, tablet moves arrive only while the pen is pressed, not while it
    // hovers.
    setAttribute(Qt::WA_TabletTracking, false);
    setCursor(Qt::CrossCursor);
    setMinimumSize(200, 200);
}

void DrawingCanvas::setDrawing(const Drawing& drawing) {
    // Leaves the undo and redo lists as they are.
    m_drawing = drawing;
    m_selection.clear();
    update();
}

void DrawingCanvas::clearDrawing() {
    // Clearing an empty canvas adds no undo step; otherwise the strokes before the clear become
    // one.
    if (!m_drawing.isEmpty())
        record(m_drawing);
    m_drawing.clear();
    m_selection.clear();
    // A gesture in progress is dropped unrecorded, so the following release finds Gesture::none
    // and does nothing.
    m_gesture = Gesture::none;
    update();
}

void DrawingCanvas::setTool(const DrawingTool& tool) {
    // Staying on the lasso keeps the selection; any other tool drops it.
    if (tool.activeTool != ActiveTool::lasso)
        m_selection.clear();
    m_tool = tool;
    update();
}

void DrawingCanvas::setBackground(const QImage& background) {
    m_background = background;
    update();
}

QImage DrawingCanvas::snapshotImage() const {
    if (width() <= 0 || height() <= 0)
        return QImage();
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1.0);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Only render is used, so the white ground, lasso, selection highlight and frame that
    // paintEvent adds stay out of the snapshot.
    render(painter);
    return image;
}

void DrawingCanvas::render(QPainter& painter) const {
    if (!m_background.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(aspectFitRect(m_background.size(), QRectF(rect())), m_background);
    }
    if (m_gesture == Gesture::erasing && m_tool.eraserType == EraserType::bitmap) {
        // Show the cut while the eraser moves; it is applied when the drag ends.
        Drawing preview = m_drawing;
        // The whole eraser path so far is cut from a copy on every repaint, so m_drawing stays
        // untouched until finish.
        preview.eraseBitmap(m_eraserLine, DrawingTool::eraserWidth);
        preview.paint(painter);
    } else {
        m_drawing.paint(painter);
    }
    // The stroke being drawn stays outside m_drawing until finish, so it is painted on top here.
    if (m_gesture == Gesture::inking)
        Drawing::paintStroke(painter, m_stroke);
}

void DrawingCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    render(painter);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent(10, 100, 216);
    if (m_gesture == Gesture::lassoing && m_lasso.size() > 1) {
        painter.setPen(QPen(accent, 1.5, Qt::DashLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(m_lasso);
    }
    if (!m_selection.isEmpty()) {
        painter.setPen(QPen(accent, 1.5, Qt::DashLine));
        painter.setBrush(QColor(10, 100, 216, 24));
        // Uses the same 6-point margin around the selection's bounds that begin tests when
        // deciding whether a press starts a move.
        painter.drawRoundedRect(m_drawing.bounds(m_selection).adjusted(-6, -6, 6, 6), 6, 6);
    }
    painter.setPen(QPen(QColor(0, 0, 0, 40), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

void DrawingCanvas::record(const Drawing& before) {
    m_undo.append(before);
    m_redo.clear();
    emit historyChanged();
}

void DrawingCanvas::restore(QList<Drawing>& from, QList<Drawing>& to) {
    if (from.isEmpty() || m_gesture != Gesture::none)
        return;
    // The current strokes go to the opposite list, so undo then redo returns to the same drawing.
    to.append(m_drawing);
    m_drawing = from.takeLast();
    m_selection.clear();
    update();
    emit historyChanged();
    changed();
}

void DrawingCanvas::undo() { restore(m_undo, m_redo); }

void DrawingCanvas::redo() { restore(m_redo, m_undo); }

void DrawingCanvas::begin(const QPointF& at, qreal pressure) {
    m_lastPoint = at;
    // Snapshot for undo; finish records it only if this gesture edits the strokes.
    m_beforeGesture = m_drawing;
    m_gestureEdited = false;
    switch (m_tool.activeTool) {
    case ActiveTool::ink:
        m_gesture = Gesture::inking;
        m_stroke = Stroke{m_tool.inkType, m_tool.color, m_tool.width, {{at, pressure}}, {}};
        break;
    case ActiveTool::eraser:
        m_gesture = Gesture::erasing;
        m_eraserLine = QPainterPath(at);
        // The vector eraser acts at once, even on a press with no movement; the bitmap eraser only
        // gathers its path here.
        if (m_tool.eraserType == EraserType::vector && m_drawing.eraseVector(m_eraserLine, DrawingTool::eraserWidth))
            changed();
        break;
    case ActiveTool::lasso: {
        const QRectF selected = m_drawing.bounds(m_selection).adjusted(-6, -6, 6, 6);
        // A press inside the highlighted selection moves it; anywhere else drops the old selection
        // and starts a new lasso.
        if (!m_selection.isEmpty() && selected.contains(at)) {
            m_gesture = Gesture::moving;
        } else {
            m_selection.clear();
            m_gesture = Gesture::lassoing;
            m_lasso = QPolygonF({at});
        }
        break;
    }
    }
    update();
}

void DrawingCanvas::extend(const QPointF& at, qreal pressure) {
    switch (m_gesture) {
    case Gesture::none:
        return;
    case Gesture::inking:
        m_stroke.points.append({at, pressure});
        break;
    case Gesture::erasing: {
        m_eraserLine.lineTo(at);
        if (m_tool.eraserType == EraserType::vector) {
            // Only the newest segment, from the last point to this one, is tested, since earlier
            // segments already removed what they touched.
            QPainterPath segment(m_lastPoint);
            segment.lineTo(at);
            if (m_drawing.eraseVector(segment, DrawingTool::eraserWidth))
                changed();
        }
        break;
    }
    case Gesture::lassoing:
        m_lasso.append(at);
        break;
    case Gesture::moving:
        // Moves by the step since the last event: from (10, 10) to (13, 8) shifts the selected
        // strokes by (3, -2).
        m_drawing.translate(m_selection, at - m_lastPoint);
        break;
    }
    m_lastPoint = at;
    update();
}

void DrawingCanvas::finish() {
    // The gesture is set to none first, so changed() below leaves m_gestureEdited alone and the
    // explicit flags decide.
    const Gesture gesture = std::exchange(m_gesture, Gesture::none);
    switch (gesture) {
    case Gesture::none:
        return;
    case Gesture::inking:
        m_drawing.addStroke(m_stroke);
        m_stroke = Stroke();
        m_gestureEdited = true;
        changed();
        break;
    case Gesture::erasing:
        if (m_tool.eraserType == EraserType::bitmap && !m_drawing.isEmpty()) {
            m_drawing.eraseBitmap(m_eraserLine, DrawingTool::eraserWidth);
            m_gestureEdited = true;
            changed();
        }
        m_eraserLine = QPainterPath();
        break;
    case Gesture::lassoing:
        // Selecting changes no stroke and so records nothing.
        m_selection = m_drawing.strokesInside(m_lasso);
        m_lasso.clear();
        break;
    case Gesture::moving:
        m_gestureEdited = true;
        changed();
        break;
    }
    // Reads and resets the flag together, ready for the next gesture.
    if (std::exchange(m_gestureEdited, false))
        record(m_beforeGesture);
    update();
}

void DrawingCanvas::changed() {
    // During a gesture this only marks it edited, so the vector eraser's removals join the
    // gesture's single undo step.
    if (m_gesture != Gesture::none)
        m_gestureEdited = true;
    // An edit that leaves no ink, such as erasing the last stroke, emits no drawingDidChange.
    if (!m_drawing.bounds().isEmpty())
        emit drawingDidChange();
}

void DrawingCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        begin(event->position(), 1.0);
}

void DrawingCanvas::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton)
        extend(event->position(), 1.0);
}

void DrawingCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The release point is added first, so a stroke or move ends where the button came up.
        extend(event->position(), 1.0);
        finish();
    }
}

void DrawingCanvas::tabletEvent(QTabletEvent* event) {
    // Accepted, so no mouse events are synthesised for the same motion.
    event->accept();
    // Pressure is held within 0.05 to 1.0, so a reading of 0.0 becomes 0.05.
    const qreal pressure = std::clamp(event->pressure(), 0.05, 1.0);
    switch (event->type()) {
    case QEvent::TabletPress:
        begin(event->position(), pressure);
        break;
    case QEvent::TabletMove:
        // Moves with no button held are ignored.
        if (event->buttons() != Qt::NoButton)
            extend(event->position(), pressure);
        break;
    case QEvent::TabletRelease:
        // Unlike the mouse path, the release point is not added to the gesture.
        finish();
        break;
    default:
        event->ignore();
    }
}

} // namespace quillmarsh
