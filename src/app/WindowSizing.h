#pragma once

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace quillmarsh {

// Document windows open at exactly 700 x 1000; 0.1 s later they may grow up to
// 9000 x 9000, never below 700 x 1000. Sizes are clamped to the screen's
// available area, frame included, so that a window always fits on its screen.
// The window manager reports a window's frame only after mapping it, and may
// change it later (a resizable window gets a grip at its bottom): the limits
// are measured again whenever the frame changes, and a window whose frame then
// leaves the available area is moved back onto it.
class WindowSizing {
public:
    WindowSizing() = delete;

    static constexpr QSize kFirstSize{700, 1000};
    static constexpr QSize kLaterMaximum{9000, 9000};
    static constexpr int kDelayMilliseconds = 100;
    static constexpr QPoint kCascadeStep{28, 28};

    // Applies the sizing to one new window.
    static void restrictWindowSize(QWidget* window);
    // The visible document windows, and those of them that are active.
    static QList<QWidget*> activeWindows();
    static QList<QWidget*> activeKeyWindows();

    // The frame around the window: as the window manager reports it once the
    // window is framed, before that the largest frame seen around a document
    // window so far (none before the first one is framed).
    static QMargins frameMargins(const QWidget* window);
    // The window's outer rectangle, frame included.
    static QRect frameRect(const QWidget* window);
    // A client size bounded by the available area of the window's screen, with room for its frame.
    static QSize clampToScreen(const QWidget* window, const QSize& size);

    // Where a new window's frame of `frameSize` goes: a step below and right of
    // `previous` (the previous window's frame corner), back at the available
    // area's edge on an axis where that step would leave part of the frame off
    // the area, and on past any corner in `taken` so that it never covers
    // another window exactly.
    static QPoint cascadePosition(const QRect& available, const QSize& frameSize, const QPoint& previous,
                                  const QList<QPoint>& taken);
    // Sizes and places a window that is not shown yet, stepping from `previous`.
    // The position is the frame's, as the window manager applies it even before
    // the frame is known.
    static void placeNewWindow(QWidget* window, const QWidget* previous);
    // Moves a framed window whose frame leaves its screen's available area back onto it.
    static void keepFrameOnScreen(QWidget* window);
};

} // namespace quillmarsh
