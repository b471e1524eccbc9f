#include "ui/SheetDialog.h"

#include "ui/NavigationBar.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmarsh {

SheetDialog::SheetDialog(QWidget* parent)
    : QDialog(parent), m_stack(new QStackedWidget(this)), m_bar(new NavigationBar(this)),
      m_back(NavigationBar::symbolButton(QStringLiteral("chevron.left"), tr("Back"), this)),
      m_close(NavigationBar::symbolButton(QStringLiteral("xmark"), tr("Close"), this)) {
    setWindowModality(Qt::WindowModal);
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
    column->addWidget(m_stack, 1);

    connect(m_close, &QToolButton::clicked, this, &QDialog::reject);
    connect(m_back, &QToolButton::clicked, this, &SheetDialog::pop);
    m_back->hide();
    resize(640, 720);
}

void SheetDialog::setRootPage(QWidget* page, const QString& title, const QList<QWidget*>& trailing) {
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
    QWidget* chosen = field ? field : defaultButton ? defaultButton : control ? control : area;
    if (chosen)
        chosen->setFocus(Qt::OtherFocusReason);
    return chosen != nullptr;
}

void SheetDialog::present() {
    if (QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
        const QSize size = owner->size() - QSize(48, 48);
        resize(size.expandedTo(QSize(420, 360)));
        move(owner->geometry().center() - rect().center());
    }
    open();
}

} // namespace quillmarsh
