#include "app/WindowSizing.h"

#include "app/DocumentWindow.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <vector>

#if __has_include(<xcb/xcb.h>)
#include <xcb/xcb.h>
#define QUILLMARSH_WATCH_XCB 1
#endif

namespace quillmarsh {

namespace {

// The largest frame, side by side, that the window manager has drawn around a
// document window: what a window not framed yet will get.
QMargins& largestFrame() {
    static QMargins frame;
    return frame;
}

void rememberFrame(const QMargins& frame) {
    QMargins& largest = largestFrame();
    largest = QMargins(std::max(largest.left(), frame.left()), std::max(largest.top(), frame.top()),
                       std::max(largest.right(), frame.right()), std::max(largest.bottom(), frame.bottom()));
}

QMargins expectedFrame(const QWidget* window) {
    const QMargins own = WindowSizing::frameMargins(window);
    const QMargins& largest = largestFrame();
    return QMargins(std::max(own.left(), largest.left()), std::max(own.top(), largest.top()),
                    std::max(own.right(), largest.right()), std::max(own.bottom(), largest.bottom()));
}

const QScreen* screenOf(const QWidget* window) {
    return window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
}

QSize bounded(const QScreen* screen, const QMargins& frame, const QSize& size) {
    if (!screen)
        return size;
    const QSize room = screen->availableGeometry().size() -
                       QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
    return size.boundedTo(room.expandedTo(QSize(1, 1)));
}

class SizeRestriction;

std::vector<SizeRestriction*>& restrictions() {
    static std::vector<SizeRestriction*> list;
    return list;
}

// Holds one window's size limits. They are measured against the screen again
// whenever the window is shown, moves, changes screens or its frame changes;
// a changed frame or changed limits also bring the frame back onto the screen.
// A plain move does not, so a window the user drags stays where it is put.
class SizeRestriction final : public QObject {
public:
    explicit SizeRestriction(QWidget* window) : QObject(window), m_window(window) {
        restrictions().push_back(this);
        window->installEventFilter(this);
        apply();
        QTimer::singleShot(WindowSizing::kDelayMilliseconds, this, [this] {
            m_mayGrow = true;
            refit();
        });
    }
    ~SizeRestriction() override { std::erase(restrictions(), this); }

    QWidget* window() const { return m_window; }

    // Refits once the current events are handled: the platform reads a new
    // frame only when it handles the window manager's notice of it.
    void refitSoon() {
        if (m_refitPending)
            return;
        m_refitPending = true;
        QTimer::singleShot(0, this, [this] {
            m_refitPending = false;
            refit();
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (watched == m_window && (type == QEvent::Show || type == QEvent::Move || type == QEvent::ScreenChangeInternal))
            refit();
        return false;
    }

private:
    void refit() {
        const QMargins frame = WindowSizing::frameMargins(m_window);
        const bool frameChanged = frame != m_frame;
        m_frame = frame;
        rememberFrame(frame);
        const bool limitsChanged = apply();
        if (frameChanged || limitsChanged)
            WindowSizing::keepFrameOnScreen(m_window);
    }

    // True when a limit changed.
    bool apply() {
        const QSize first = WindowSizing::clampToScreen(m_window, WindowSizing::kFirstSize);
        const QSize maximum = m_mayGrow ? WindowSizing::clampToScreen(m_window, WindowSizing::kLaterMaximum) : first;
        bool changed = false;
        if (m_window->minimumSize() != first) {
            m_window->setMinimumSize(first);
            changed = true;
        }
        if (m_window->maximumSize() != maximum) {
            m_window->setMaximumSize(maximum);
            changed = true;
        }
        return changed;
    }

    QWidget* m_window;
    QMargins m_frame;
    bool m_mayGrow = false;
    bool m_refitPending = false;
};

#ifdef QUILLMARSH_WATCH_XCB
// The window manager announces a window's frame, and every later change of it,
// as a property of the window; the toolkit raises no event for it.
class FrameWatcher final : public QObject, public QAbstractNativeEventFilter {
public:
    using QObject::QObject;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const xcb_window_t id = reinterpret_cast<const xcb_property_notify_event_t*>(event)->window;
        for (SizeRestriction* restriction : restrictions())
            if (restriction->window()->internalWinId() == id)
                restriction->refitSoon();
        return false;
    }
};

void watchFrames() {
    static QPointer<FrameWatcher> watcher;
    if (watcher || !qApp)
        return;
    watcher = new FrameWatcher(qApp);
    qApp->installNativeEventFilter(watcher);
}
#else
void watchFrames() {}
#endif

} // namespace

QMargins WindowSizing::frameMargins(const QWidget* window) {
    const QWindow* handle = window->windowHandle();
    if (!handle || !handle->handle() || !window->isVisible())
        return QMargins();
    return handle->frameMargins();
}

QRect WindowSizing::frameRect(const QWidget* window) {
    const QMargins frame = frameMargins(window);
    // Not framed yet: the toolkit holds the position the frame was given.
    return frame.isNull() ? window->frameGeometry() : window->geometry().marginsAdded(frame);
}

QSize WindowSizing::clampToScreen(const QWidget* window, const QSize& size) {
    return bounded(screenOf(window), expectedFrame(window), size);
}

QPoint WindowSizing::cascadePosition(const QRect& available, const QSize& frameSize, const QPoint& previous,
                                     const QList<QPoint>& taken) {
    const auto step = [&](const QPoint& from) {
        QPoint corner = from + kCascadeStep;
        if (corner.x() < available.x() || corner.x() + frameSize.width() > available.x() + available.width())
            corner.setX(available.x());
        if (corner.y() < available.y() || corner.y() + frameSize.height() > available.y() + available.height())
            corner.setY(available.y());
        return corner;
    };
    const QPoint first = step(previous);
    QPoint corner = first;
    for (qsizetype i = 0; i < taken.size() && taken.contains(corner); ++i)
        corner = step(corner);
    // Every place the steps reach is taken: the first one will do.
    return taken.contains(corner) ? first : corner;
}

void WindowSizing::placeNewWindow(QWidget* window, const QWidget* previous) {
    const QScreen* screen = screenOf(previous);
    if (!screen)
        return;
    const QMargins frame = expectedFrame(previous);
    const QSize size = bounded(screen, frame, kFirstSize);
    QList<QPoint> taken;
    for (const QWidget* other : activeWindows())
        if (other != window)
            taken.append(frameRect(other).topLeft());
    const QPoint corner =
        cascadePosition(screen->availableGeometry(), size.grownBy(frame), frameRect(previous).topLeft(), taken);
    window->resize(size);
    // Before the window exists, a move places its frame's corner: the window
    // manager puts the frame there, whatever frame it draws.
    window->move(corner);
}

void WindowSizing::keepFrameOnScreen(QWidget* window) {
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))
        return;
    const QMargins frame = frameMargins(window);
    if (frame.isNull())
        return;
    const QRect available = screenOf(window)->availableGeometry();
    const QRect outer = window->geometry().marginsAdded(frame);
    if (available.contains(outer))
        return;
    const QPoint corner(std::max(available.x(), std::min(outer.x(), available.x() + available.width() - outer.width())),
                        std::max(available.y(), std::min(outer.y(), available.y() + available.height() - outer.height())));
    window->setGeometry(QRect(corner + QPoint(frame.left(), frame.top()), window->size()));
}

void WindowSizing::restrictWindowSize(QWidget* window) {
    watchFrames();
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
