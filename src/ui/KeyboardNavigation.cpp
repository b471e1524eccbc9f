#include "ui/KeyboardNavigation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyleOption>
#include <QStylePainter>
#include <QTimer>

namespace quillmarsh {

namespace {

bool takesRing(const QWidget* widget) {
    if (!widget || widget->isWindow() || qobject_cast<const QFocusFrame*>(widget))
        return false;
    // Menus and pop-up lists show their current item themselves.
    if (qobject_cast<const QMenu*>(widget) || qobject_cast<const QMenuBar*>(widget))
        return false;
    return widget->window()->windowType() != Qt::Popup;
}

// A control that a scroll area only clips (it fills the viewport, and the
// area takes no focus of its own) is ringed around the area, where the ring shows.
QWidget* ringTarget(QWidget* widget) {
    QWidget* viewport = widget->parentWidget();
    auto* scroll = qobject_cast<QScrollArea*>(viewport ? viewport->parentWidget() : nullptr);
    if (scroll && scroll->widget() == widget && scroll->focusPolicy() == Qt::NoFocus)
        return scroll;
    return widget;
}

// The ring is drawn within what its parent shows: around a control that fills
// a viewport or a window, the outline lies just inside the edge rather than
// beyond it, where nothing would show.
class Ring final : public QFocusFrame {
public:
    using QFocusFrame::QFocusFrame;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool done = QFocusFrame::eventFilter(watched, event);
        // The frame hides when its control's style changes (a new style sheet
        // on a button that is enabled again); the control keeps the focus.
        if (event->type() == QEvent::StyleChange && watched == widget() && widget()->isVisible())
            show();
        // The frame also hides when the focus arrives on a control out of view,
        // and Qt shows it again only when the control is shown: a scroll area
        // that then scrolls the control into view moves it, or a parent, instead.
        if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && isHidden() && widget() &&
            widget()->isVisible() && parentWidget() && parentWidget()->rect().intersects(geometry())) {
            if (style()->styleHint(QStyle::SH_FocusFrame_AboveWidget, nullptr, this))
                raise();
            else
                stackUnder(widget());
            show();
        }
        return done;
    }
    void paintEvent(QPaintEvent*) override {
        if (!widget() || !parentWidget())
            return;
        QStylePainter painter(this);
        QStyleOption option;
        initStyleOption(&option);
        option.rect = option.rect.intersected(parentWidget()->rect().translated(-pos()));
        if (!option.rect.isEmpty())
            painter.drawControl(QStyle::CE_FocusFrame, option);
    }
};

} // namespace

KeyboardNavigation::KeyboardNavigation(QObject* parent) : QObject(parent) {}

KeyboardNavigation::~KeyboardNavigation() {
    // Later: a style change goes through a list of every widget while the old style goes.
    if (m_ring)
        m_ring->deleteLater();
}

QWidget* KeyboardNavigation::ringedWidget() const {
    return m_ring && m_ringed && m_ring->isVisible() ? m_ring->widget() : nullptr;
}

bool KeyboardNavigation::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (event->spontaneous())
            m_pointerLast = true;
        break;
    case QEvent::KeyPress:
        if (event->spontaneous())
            m_pointerLast = false;
        return returnAsSpace(widget, event);
    case QEvent::KeyRelease:
        return returnAsSpace(widget, event);
    case QEvent::FocusIn:
        focusIn(widget, static_cast<QFocusEvent*>(event)->reason());
        break;
    case QEvent::FocusOut:
        if (widget == m_ringed)
            ring(nullptr);
        break;
    case QEvent::Show:
        if (qobject_cast<QMenu*>(widget))
            selectFirstItemWhenOpen(widget);
        break;
    default:
        break;
    }
    return false;
}

void KeyboardNavigation::focusIn(QWidget* widget, Qt::FocusReason reason) {
    const bool byKeyboard =
        reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    const bool shown = byKeyboard || (reason != Qt::MouseFocusReason && !m_pointerLast);
    ring(shown && takesRing(widget) ? widget : nullptr);
}

void KeyboardNavigation::ring(QWidget* widget) {
    m_ringed = widget;
    if (!widget) {
        if (m_ring)
            m_ring->setWidget(nullptr);
        return;
    }
    // The ring lives in the control's window (it moves there) and goes with it.
    if (!m_ring)
        m_ring = new Ring(widget);
    m_ring->setWidget(ringTarget(widget));
}

bool KeyboardNavigation::returnAsSpace(QWidget* widget, QEvent* event) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    // Only the focused control itself, not its parents the key goes on to.
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (!button || widget != QApplication::focusWidget() || !button->isEnabled())
        return false;
    // Return on a check box or radio button is the dialog's default action.
    if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button))
        return false;
    QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
    QCoreApplication::sendEvent(button, &space);
    return true;
}

void KeyboardNavigation::selectFirstItemWhenOpen(QWidget* menu) {
    // After the show: a menu bar opened from the keyboard selects the first
    // item itself once its menu is up.
    QTimer::singleShot(0, menu, [menu] {
        auto* m = static_cast<QMenu*>(menu);
        if (!m->isVisible() || m->activeAction())
            return;
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QCoreApplication::sendEvent(m, &down);
    });
}

} // namespace quillmarsh
