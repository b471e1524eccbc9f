#include "ui/SheetDialog.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmarsh {

SheetDialog::SheetDialog(QWidget* parent)
    : QDialog(parent), m_stack(new QStackedWidget(this)), m_title(new QLabel(this)),
      m_back(symbolButton(QStringLiteral("chevron.left"), tr("Back"), this)),
      m_close(symbolButton(QStringLiteral("xmark"), tr("Close"), this)), m_trailing(new QHBoxLayout) {
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);

    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("sheetNavigationBar"));
    bar->setFixedHeight(48);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(8, 0, 8, 0);
    barRow->setSpacing(6);
    m_back->setText(tr("Back"));
    m_back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QFont titleFont = m_title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    m_title->setFont(titleFont);
    m_title->setAlignment(Qt::AlignCenter);
    m_trailing->setSpacing(4);
    barRow->addWidget(m_back);
    barRow->addStretch(1);
    barRow->addLayout(m_trailing);
    barRow->addWidget(m_close);
    // The title is centred on the whole bar, not on the space the buttons leave.
    m_title->setParent(bar);
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);

    QFrame* divider = Palette::divider(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(bar);
    column->addWidget(divider);
    column->addWidget(m_stack, 1);

    connect(m_close, &QToolButton::clicked, this, &QDialog::reject);
    connect(m_back, &QToolButton::clicked, this, &SheetDialog::pop);
    bar->installEventFilter(this);
    m_back->hide();
    resize(640, 720);
}

QToolButton* SheetDialog::symbolButton(const QString& symbol, const QString& toolTip, QWidget* parent, int size) {
    auto* button = new QToolButton(parent);
    button->setIcon(IconMap::icon(symbol, Palette::color(QStringLiteral("blue"))));
    button->setIconSize(QSize(size, size));
    button->setAutoRaise(true);
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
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
    m_title->setText(m_pages.last().title);
    m_back->setVisible(m_pages.size() > 1);
    if (auto* bar = m_title->parentWidget())
        m_title->setGeometry(0, 0, bar->width(), bar->height());
}

bool SheetDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && watched == m_title->parentWidget())
        m_title->setGeometry(0, 0, m_title->parentWidget()->width(), m_title->parentWidget()->height());
    return QDialog::eventFilter(watched, event);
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
