#include "app/WindowSizing.h"

#include "app/DocumentWindow.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>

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
    const QScreen* screen = previous->screen() ? previous->screen() : QGuiApplication::primaryScreen();
    QPoint position = previous->pos() + kCascadeStep;
    if (!screen)
        return position;
    const QRect available = screen->availableGeometry();
    // pos() is the frame's corner; the new window gets a frame like the previous one's.
    const QSize outer = size + (previous->frameGeometry().size() - previous->geometry().size()).expandedTo(QSize(0, 0));
    if (position.x() + outer.width() > available.x() + available.width())
        position.setX(available.x());
    if (position.y() + outer.height() > available.y() + available.height())
        position.setY(available.y());
    return position;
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
