#pragma once

#include <QList>
#include <QPoint>
#include <QSize>

class QWidget;

namespace quillmarsh {

// Document windows open at exactly 700 x 1000; 0.1 s later they may grow up to
// 9000 x 9000, never below 700 x 1000. Sizes are clamped to the screen's
// available area, frame included, so that a window always fits on its screen
// (measured again once the frame is known and when the window moves).
class WindowSizing {
public:
    WindowSizing() = delete;

    static constexpr QSize kFirstSize{700, 1000};
    static constexpr QSize kLaterMaximum{9000, 9000};
    static constexpr int kDelayMilliseconds = 100;

    // Applies the sizing to one new window.
    static void restrictWindowSize(QWidget* window);
    // The visible document windows, and those of them that are active.
    static QList<QWidget*> activeWindows();
    static QList<QWidget*> activeKeyWindows();
    // A size bounded by the available area of the window's screen.
    static QSize clampToScreen(const QWidget* window, const QSize& size);
    // Where a new window of the given client size opens: its frame a step
    // below and right of the previous window's frame, back at the available
    // area's corner on an axis where that step would leave part of the frame
    // off the screen. The result is the client area's corner, as
    // QWidget::setGeometry takes it: before the window is mapped its frame is
    // not known, and a position that means the frame's corner lands on the
    // client area's corner instead.
    static QPoint cascadePosition(const QWidget* previous, const QSize& size);
    static constexpr QPoint kCascadeStep{28, 28};
};

} // namespace quillmarsh
