#pragma once

#include <QObject>
#include <QPointer>

class QFocusFrame;
class QWidget;

namespace quillmarsh {

// Keyboard use alike in every window, installed once on the application:
// - a focus ring follows the focus whenever it was moved by the keyboard or
//   by the program (not after a click, where the pointer shows the place);
//   the style draws the ring, the ring tracks the control;
// - Return and Enter on a focused button do what Space does: press it, or
//   open its menu;
// - a menu opens with its first item selected.
class KeyboardNavigation : public QObject {
    Q_OBJECT
public:
    explicit KeyboardNavigation(QObject* parent = nullptr);
    ~KeyboardNavigation() override;

    // The control the focus ring surrounds now, if it is shown.
    QWidget* ringedWidget() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void focusIn(QWidget* widget, Qt::FocusReason reason);
    void ring(QWidget* widget);
    bool returnAsSpace(QWidget* widget, QEvent* event);
    static void selectFirstItemWhenOpen(QWidget* menu);

    QPointer<QFocusFrame> m_ring;
    QPointer<QWidget> m_ringed; // the focused control the ring is for
    bool m_pointerLast = false;
};

} // namespace quillmarsh
