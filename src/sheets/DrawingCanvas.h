#pragma once

#include "document/Drawing.h"

#include <QImage>
#include <QSet>
#include <QWidget>
#include <optional>

namespace quillmarsh {

// The drawing surface: strokes over an optional background picture that is
// laid aspect-fit under them. Mouse and tablet input go to the current tool:
// ink draws, the bitmap eraser cuts, the vector eraser removes whole strokes,
// the lasso selects strokes and a drag inside the selection moves them.
// Every edit of the strokes (a gesture that changed them, or a clear) is one
// undoable step.
class DrawingCanvas : public QWidget {
    Q_OBJECT
public:
    explicit DrawingCanvas(QWidget* parent = nullptr);

    const Drawing& drawing() const { return m_drawing; }
    void setDrawing(const Drawing& drawing);
    // Replaces the strokes by none and drops the selection.
    void clearDrawing();

    const DrawingTool& tool() const { return m_tool; }
    void setTool(const DrawingTool& tool);

    QImage background() const { return m_background; }
    // A null image removes the background.
    void setBackground(const QImage& background);

    const QSet<int>& selection() const { return m_selection; }

    bool canUndo() const { return !m_undo.isEmpty(); }
    bool canRedo() const { return !m_redo.isEmpty(); }
    void undo();
    void redo();

    // The canvas as it stands, one pixel per point whatever the screen's
    // scale; transparent wherever neither background nor ink lies.
    QImage snapshotImage() const;

signals:
    // After an edit that leaves some ink on the canvas.
    void drawingDidChange();
    // canUndo or canRedo may have changed.
    void historyChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void tabletEvent(QTabletEvent* event) override;

private:
    enum class Gesture { none, inking, erasing, lassoing, moving };

    void begin(const QPointF& at, qreal pressure);
    void extend(const QPointF& at, qreal pressure);
    void finish();
    void render(QPainter& painter) const;
    void changed();
    // Keeps `before` as the step to undo; clears what could be redone.
    void record(const Drawing& before);
    void restore(QList<Drawing>& from, QList<Drawing>& to);

    Drawing m_drawing;
    Drawing m_beforeGesture; // the strokes when the gesture began
    bool m_gestureEdited = false;
    QList<Drawing> m_undo;
    QList<Drawing> m_redo;
    DrawingTool m_tool;
    QImage m_background;
    Gesture m_gesture = Gesture::none;
    Stroke m_stroke;              // the ink stroke being drawn
    QPainterPath m_eraserLine;    // the eraser's way so far
    QPolygonF m_lasso;
    QSet<int> m_selection;
    QPointF m_lastPoint;
};

} // namespace quillmarsh
