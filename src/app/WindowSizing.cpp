#include "app/WindowSizing.h"

#include "app/DocumentWindow.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace quillmarsh {

QSize WindowSizing::clampToScreen(const QWidget* window, const QSize& size) {
    const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return size;
    // The frame of the window is outside its size; leave room for it.
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    const QSize decoration(frame.width() - inner.width(), frame.height() - inner.height());
    return size.boundedTo(screen->availableGeometry().size() - decoration.expandedTo(QSize(0, 0)));
}

QPoint WindowSizing::cascadePosition(const QWidget* previous, const QSize& size) {
    // The window manager draws the frame around the client area; the new
    // window gets a frame like the previous one's, and it is the frame that
    // must lie on the screen.
    const QRect outer = previous->frameGeometry();
    const QRect inner = previous->geometry();
    const QMargins frame(std::max(0, inner.left() - outer.left()), std::max(0, inner.top() - outer.top()),
                         std::max(0, outer.right() - inner.right()), std::max(0, outer.bottom() - inner.bottom()));
    QPoint corner = outer.topLeft() + kCascadeStep;
    const QScreen* screen = previous->screen() ? previous->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QRect available = screen->availableGeometry();
        const QSize framed = size.grownBy(frame);
        if (corner.x() < available.x() || corner.x() + framed.width() > available.x() + available.width())
            corner.setX(available.x());
        if (corner.y() < available.y() || corner.y() + framed.height() > available.y() + available.height())
            corner.setY(available.y());
    }
    return corner + QPoint(frame.left(), frame.top());
}

namespace {

// Holds one window's size limits. They are measured against the screen again
// whenever the window moves or is shown: the frame the window manager adds is
// known only after the window is mapped, and the window may change screens.
class SizeRestriction final : public QObject {
public:
    explicit SizeRestriction(QWidget* window) : QObject(window), m_window(window) {
        window->installEventFilter(this);
        apply();
        QTimer::singleShot(WindowSizing::kDelayMilliseconds, this, [this] {
            m_mayGrow = true;
            apply();
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (watched == m_window && (type == QEvent::Show || type == QEvent::Move || type == QEvent::ScreenChangeInternal))
            apply();
        return false;
    }

private:
    void apply() {
        const QSize first = WindowSizing::clampToScreen(m_window, WindowSizing::kFirstSize);
        const QSize maximum = m_mayGrow ? WindowSizing::clampToScreen(m_window, WindowSizing::kLaterMaximum) : first;
        if (m_window->minimumSize() != first)
            m_window->setMinimumSize(first);
        if (m_window->maximumSize() != maximum)
            m_window->setMaximumSize(maximum);
    }

    QWidget* m_window;
    bool m_mayGrow = false;
};

} // namespace

void WindowSizing::restrictWindowSize(QWidget* window) {
    new SizeRestriction(window);
}

QList<QWidget*> WindowSizing::activeWindows() {
    QList<QWidget*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<DocumentWindow*>(w) && w->isVisible())
            windows.append(w);
    return windows;
}

QList<QWidget*> WindowSizing::activeKeyWindows() {
    QList<QWidget*> keys;
    for (QWidget* w : activeWindows())
        if (w->isActiveWindow())
            keys.append(w);
    return keys;
}

} // namespace quillmarsh
