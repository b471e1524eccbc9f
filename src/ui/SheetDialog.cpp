/*
 * Runs a dialog whose pages sit in a stack inside a scroll area under a NavigationBar. push adds a
 * page with its trailing buttons, pop removes the top one, and showTop updates the bar's title,
 * back button and visible buttons to match the top page. When a page is shown, focusFirstField
 * picks the control that gets focus. present sizes and centres the sheet over its parent's window,
 * then keepOnScreen clamps it to the screen, using a FrameCheck filter to check again once the
 * window manager has framed the sheet.
 */
#include "ui/SheetDialog.h"

#include "ui/NavigationBar.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmarsh {

SheetDialog::SheetDialog(QWidget* parent)
    : QDialog(parent), m_stack(new QStackedWidget(this)), m_bar(new NavigationBar(this)),
      m_back(NavigationBar::symbolButton(QStringLiteral("chevron.left"), tr("Back"), this)),
      m_close(NavigationBar::symbolButton(QStringLiteral("xmark"), tr("Close"), this)) {
    setWindowModality(Qt::WindowModal);
    // Once closed, the sheet is deleted along with its child pages and buttons.
    setAttribute(Qt::WA_DeleteOnClose);

    m_back->setText(tr("Back"));
    m_back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_bar->addLeadingWidget(m_back);
    // The pages' own buttons stand left of the close button.
    auto* pageButtons = new QWidget(m_bar);
    m_trailing = new QHBoxLayout(pageButtons);
    m_trailing->setContentsMargins(0, 0, 0, 0);
    m_trailing->setSpacing(4);
    m_bar->addTrailingWidget(pageButtons);
    m_bar->addTrailingWidget(m_close);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_bar);
    // A page taller or wider than the screen scrolls instead of pushing the
    // sheet's frame off it; pages that fit fill the sheet as before.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidget(m_stack);
    column->addWidget(scroll, 1);

    connect(m_close, &QToolButton::clicked, this, &QDialog::reject);
    connect(m_back, &QToolButton::clicked, this, &SheetDialog::pop);
    m_back->hide();
    resize(640, 720);
}

void SheetDialog::setRootPage(QWidget* page, const QString& title, const QList<QWidget*>& trailing) {
    // Clears the whole stack, root included, before pushing the new root; each page is destroyed
    // later, back in the event loop.
    while (!m_pages.isEmpty()) {
        Page top = m_pages.takeLast();
        m_stack->removeWidget(top.widget);
        top.widget->deleteLater();
    }
    setWindowTitle(title);
    push(page, title, trailing);
}

void SheetDialog::push(QWidget* page, const QString& title, const QList<QWidget*>& trailing) {
    m_pages.append({page, title, trailing});
    m_stack->addWidget(page);
    for (QWidget* w : trailing) {
        w->setParent(this);
        m_trailing->addWidget(w);
    }
    showTop();
}

void SheetDialog::pop() {
    // The root page cannot be popped: with one page or none, pop does nothing.
    if (m_pages.size() <= 1)
        return;
    Page top = m_pages.takeLast();
    m_stack->removeWidget(top.widget);
    for (QWidget* w : top.trailing)
        w->deleteLater();
    top.widget->deleteLater();
    showTop();
}

int SheetDialog::depth() const {
    return m_pages.size();
}

QWidget* SheetDialog::currentPage() const {
    return m_pages.isEmpty() ? nullptr : m_pages.last().widget;
}

void SheetDialog::showTop() {
    // Only the top page's trailing buttons are shown; those of lower pages stay in the layout,
    // hidden until a pop makes their page the top one again.
    for (int i = 0; i < m_pages.size(); ++i)
        for (QWidget* w : m_pages[i].trailing)
            w->setVisible(i == m_pages.size() - 1);
    if (m_pages.isEmpty())
        return;
    m_stack->setCurrentWidget(m_pages.last().widget);
    m_bar->setTitle(m_pages.last().title);
    m_back->setVisible(m_pages.size() > 1);
    if (isVisible())
        focusFirstField(m_pages.last().widget);
}

void SheetDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Rather than the bar's close button, which comes first in the chain.
    if (QWidget* page = currentPage(); page && !event->spontaneous())
        focusFirstField(page);
}

namespace {

bool takesTyping(const QWidget* w) {
    if (const auto* line = qobject_cast<const QLineEdit*>(w))
        return !line->isReadOnly();
    if (const auto* text = qobject_cast<const QTextEdit*>(w))
        return !text->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w))
        return !plain->isReadOnly();
    if (const auto* combo = qobject_cast<const QComboBox*>(w))
        return combo->isEditable();
    return qobject_cast<const QAbstractSpinBox*>(w) != nullptr;
}

} // namespace

bool SheetDialog::focusFirstField(QWidget* container) {
    if (!container)
        return false;
    QWidget* field = nullptr;
    QWidget* defaultButton = nullptr;
    QWidget* control = nullptr;
    QWidget* area = nullptr; // a scrolling list is only chosen when it holds no control
    // The window's focus chain holds the page's controls in the order Tab visits them.
    for (QWidget* w = container->nextInFocusChain(); w != container && !field; w = w->nextInFocusChain()) {
        if (!container->isAncestorOf(w) || !w->isVisibleTo(container) || !w->isEnabled() ||
            !(w->focusPolicy() & Qt::TabFocus))
            continue;
        if (takesTyping(w))
            field = w;
        // A dialog's button counts as its default while it holds the focus too.
        else if (const auto* button = qobject_cast<const QPushButton*>(w);
                 button && button->isDefault() && !button->hasFocus() && !defaultButton)
            defaultButton = w;
        else if (qobject_cast<QAbstractScrollArea*>(w)) {
            if (!area)
                area = w;
        } else if (!control)
            control = w;
    }
    // The order is field, then default button, then control, then scroll area: a page with a line
    // edit and a default OK button focuses the line edit.
    QWidget* chosen = field ? field : defaultButton ? defaultButton : control ? control : area;
    if (chosen)
        chosen->setFocus(Qt::OtherFocusReason);
    return chosen != nullptr;
}

namespace {

// Works out each side's frame thickness from the gap between frame and client geometry, each
// clamped at 0; the margins are null until the window has a frame.
QMargins frameMargins(const QWidget* window) {
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    return QMargins(std::max(0, inner.left() - outer.left()), std::max(0, inner.top() - outer.top()),
                    std::max(0, outer.right() - inner.right()), std::max(0, outer.bottom() - inner.bottom()));
}

// Checks a sheet once more when its real frame is first known.
class FrameCheck final : public QObject {
public:
    FrameCheck(QWidget* sheet, const QWidget* owner) : QObject(sheet), m_sheet(sheet), m_owner(owner) {
        setObjectName(QStringLiteral("sheetFrameCheck"));
        sheet->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (watched != m_sheet)
            return false;
        if (type == QEvent::Hide) {
            deleteLater();
        } else if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show) && m_sheet->isVisible() &&
                   !frameMargins(m_sheet).isNull()) {
            // The filter is removed before calling keepOnScreen, whose moves and resizes would
            // otherwise reach it again.
            m_sheet->removeEventFilter(this);
            deleteLater();
            SheetDialog::keepOnScreen(m_sheet, m_owner);
        }
        return false;
    }

private:
    QWidget* m_sheet;
    QPointer<const QWidget> m_owner;
};

} // namespace

void SheetDialog::keepOnScreen(QWidget* sheet, const QWidget* owner) {
    const QScreen* screen = nullptr;
    // Falls back from the screen under the owner's frame centre to the owner's screen, then the
    // sheet's own, then the primary screen; with none, nothing changes.
    if (owner)
        screen = QGuiApplication::screenAt(owner->frameGeometry().center());
    if (!screen)
        screen = owner && owner->screen() ? owner->screen() : sheet->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QMargins frame = frameMargins(sheet);
    // An unmapped sheet with no frame borrows the owner's margins and gets a single FrameCheck,
    // found by name, to redo the clamp later.
    if (frame.isNull() && !sheet->isVisible()) {
        if (owner)
            frame = frameMargins(owner);
        if (!sheet->findChild<FrameCheck*>(QStringLiteral("sheetFrameCheck"), Qt::FindDirectChildrenOnly))
            new FrameCheck(sheet, owner);
    }
    const QRect available = screen->availableGeometry();
    // Kept at least 1 by 1, so a frame larger than the area never gives an empty size.
    const QSize room = available.size().shrunkBy(frame).expandedTo(QSize(1, 1));
    // A layout's minimum would keep the sheet taller than the room; its
    // content scrolls or is squeezed instead.
    if (sheet->minimumWidth() > room.width() || sheet->minimumHeight() > room.height())
        sheet->setMinimumSize(sheet->minimumSize().boundedTo(room));
    sheet->resize(sheet->size().boundedTo(room));
    // QWidget::pos of a window is its frame's corner.
    QRect outer(sheet->pos(), sheet->size().grownBy(frame));
    // The far edge first: a frame larger than the area still keeps its title bar on it.
    outer.moveLeft(std::max(available.left(), std::min(outer.left(), available.left() + available.width() - outer.width())));
    outer.moveTop(std::max(available.top(), std::min(outer.top(), available.top() + available.height() - outer.height())));
    if (outer.topLeft() != sheet->pos())
        sheet->move(outer.topLeft());
}

void SheetDialog::placeOver(QWidget* sheet, const QWidget* owner) {
    if (owner) {
        // A 1000 by 800 owner gives a 952 by 752 sheet; a 400 by 300 owner gives 352 by 252,
        // raised to the 420 by 360 floor.
        const QSize size = owner->size() - QSize(48, 48);
        sheet->resize(size.expandedTo(QSize(420, 360)));
        // Centred on the owner's frame, the sheet's frame taken as like it.
        const QSize framed =
            sheet->size().grownBy(sheet->isVisible() ? frameMargins(sheet) : frameMargins(owner));
        sheet->move(owner->frameGeometry().center() - QRect(QPoint(), framed).center());
    }
    keepOnScreen(sheet, owner);
}

void SheetDialog::present() {
    // Places the sheet over the parent's top-level window, not the parent itself; open shows it
    // window-modal and returns at once.
    placeOver(this, parentWidget() ? parentWidget()->window() : nullptr);
    open();
}

} // namespace quillmarsh
