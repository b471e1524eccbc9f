#include "app/WindowSizing.h"

#include "app/DocumentWindow.h"

#include <QApplication>
#include <QPointer>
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

void WindowSizing::restrictWindowSize(QWidget* window) {
    const QSize first = clampToScreen(window, kFirstSize);
    window->setMinimumSize(first);
    window->setMaximumSize(first);
    QPointer<QWidget> held(window);
    QTimer::singleShot(kDelayMilliseconds, window, [held] {
        if (held)
            held->setMaximumSize(clampToScreen(held, kLaterMaximum));
    });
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
