/*
 * Builders for widgets the store screens share. Each one creates new widgets under the given
 * parent and styles them with Palette colours and IconMap symbols. closeButton relies on dismiss,
 * which closes the dialog holding a widget together with that dialog's child dialogs. The
 * legal-text pages come from a process-wide factory the application can set; without one,
 * legalPage returns a bare MarkdownView.
 */
#include "store/StoreWidgets.h"

#include "ui/IconMap.h"
#include "ui/MarkdownView.h"
#include "ui/Palette.h"
#include "ui/NavigationBar.h"
#include "ui/PlainText.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QToolButton>

namespace quillmarsh {

namespace StoreWidgets {

QPushButton* retryButton(QWidget* parent) {
    auto* button = new QPushButton(IconMap::icon(QStringLiteral("arrow.triangle.2.circlepath"), Palette::color("blue")),
                                   QObject::tr("Retry"), parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // The style sheet gives the flat button's text the same blue as its icon.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; padding: 6px; }").arg(Palette::color("blue").name()));
    return button;
}

QWidget* symbolLabel(const QString& symbol, const QString& text, const QString& colourName, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* icon = new QLabel(box);
    icon->setPixmap(IconMap::pixmap(symbol, 16, Palette::color(colourName), box->devicePixelRatioF()));
    // The fixed size matches the 16-pixel pixmap.
    icon->setFixedSize(16, 16);
    auto* label = new QLabel(text, box);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::color(colourName).name()));
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addWidget(label, 1);
    return box;
}

QToolButton* closeButton(QWidget* parent) {
    QToolButton* button = NavigationBar::symbolButton(QStringLiteral("xmark"), QObject::tr("Close"), parent);
    // The window is looked up at click time; with parent as the context, the connection ends when
    // parent is destroyed.
    QObject::connect(button, &QToolButton::clicked, parent, [parent] { dismiss(parent); });
    return button;
}

// The returned layout has no parent; the caller adds it to its own layout.
QHBoxLayout* titleRow(QLabel* title, QWidget* close) {
    QFont font = title->font();
    font.setPixelSize(22);
    font.setBold(true);
    title->setFont(font);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 8, 12, 4);
    row->addWidget(title, 1);
    row->addWidget(close);
    return row;
}

QScrollArea* verticalScroll(QWidget* content, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    // widgetResizable keeps the content as wide as the viewport; with the horizontal bar off, wide
    // content is cut at the edge rather than scrolled.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    return scroll;
}

QWidget* centred(QWidget* content, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(content, 0, Qt::AlignCenter);
    return page;
}

// A note in a rounded outline: the bell symbol and a text, in one colour.
QWidget* noteCard(const QString& text, const QString& colourName, QWidget* parent) {
    auto* note = new QFrame(parent);
    // The object-name selector keeps the outline on the frame; a bare rule would also outline the
    // labels inside it.
    note->setObjectName(QStringLiteral("noteCard"));
    const QColor colour = Palette::color(colourName);
    note->setStyleSheet(QStringLiteral("#noteCard { border: 1px solid %1; border-radius: 5px; }").arg(colour.name()));
    auto* bell = new QLabel(note);
    bell->setPixmap(IconMap::pixmap(QStringLiteral("bell.circle"), 18, colour, note->devicePixelRatioF()));
    auto* label = new QLabel(text, note);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(10, 10, 10, 10);
    row->addWidget(bell, 0, Qt::AlignTop);
    row->addWidget(label, 1, Qt::AlignTop);
    return note;
}

QLabel* sectionHeader(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text.toUpper(), parent);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Palette::color("gray").name()));
    return label;
}

QDialog* openAlert(QWidget* parent, const QString& title, std::function<void()> closed) {
    // The title is passed as the message text and the window caption is left empty; plain text
    // makes it show verbatim.
    auto* alert = new QMessageBox(QMessageBox::NoIcon, QString(), title, QMessageBox::Ok, parent);
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // finished is emitted however the box closes. With parent as the context, closed does not run
    // once parent is gone.
    QObject::connect(alert, &QMessageBox::finished, parent, std::move(closed));
    alert->open();
    return alert;
}

void dismiss(QWidget* widget) {
    auto* dialog = qobject_cast<QDialog*>(widget ? widget->window() : nullptr);
    if (!dialog)
        return;
    // findChildren searches recursively, so every dialog opened under the store closes before the
    // store itself.
    for (QDialog* child : dialog->findChildren<QDialog*>())
        child->close();
    dialog->close();
}

namespace {
std::function<QWidget*(LegalPage, QWidget*)>& legalPageFactory() {
    // A function-local static is built on first use and stays empty until setLegalPageFactory is
    // called.
    static std::function<QWidget*(LegalPage, QWidget*)> factory;
    return factory;
}
} // namespace

void setLegalPageFactory(std::function<QWidget*(LegalPage, QWidget*)> factory) {
    legalPageFactory() = std::move(factory);
}

QWidget* legalPage(LegalPage page, QWidget* parent) {
    // An empty std::function tests false.
    if (legalPageFactory())
        return legalPageFactory()(page, parent);
    return new MarkdownView(parent);
}

void setElidedText(QLabel* label, const QString& text, int width) {
    label->setToolTip(PlainText::toolTip(text));
    // A negative width is clamped to zero. The tooltip carries the full text whether or not the
    // label cut it.
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, qMax(0, width)));
}

} // namespace StoreWidgets

} // namespace quillmarsh
