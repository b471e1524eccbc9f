/*
 * Lays out a fixed-height bar with a group of leading widgets, a stretch and a group of trailing
 * widgets, and floats a bold title label over the whole bar. placeTitle repositions the title
 * whenever the bar is resized, its layout is redone or the title changes. The title is centred on
 * the bar when it clears both button groups; otherwise it is elided into the gap between them. Bar
 * buttons carry a dynamic property that the bar's style sheet selects, so their colours come from
 * the palette's "blue" and "gray".
 */
#include "ui/NavigationBar.h"

#include "ui/Palette.h"
#include "ui/PlainText.h"
#include "ui/SymbolButton.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace quillmarsh {

NavigationBar::NavigationBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("navigationBar"));
    setAttribute(Qt::WA_StyledBackground);
    const QColor tint = Palette::color(QStringLiteral("blue"));
    // The placeholders are filled in order: border colour, tint, a lighter hover tint, a darker
    // pressed tint, and gray for disabled buttons.
    setStyleSheet(QStringLiteral(
        "#navigationBar { background: palette(window); border-bottom: 1px solid %1; }"
        "QPushButton[barButton=\"true\"] { border: none; background: transparent; color: %2;"
        "  padding: 4px 10px; font-size: 14px; }"
        "QPushButton[barButton=\"true\"]:hover { color: %3; }"
        "QPushButton[barButton=\"true\"]:pressed { color: %4; }"
        "QPushButton[barButton=\"true\"]:disabled { color: %5; }")
                      .arg(Palette::color(QStringLiteral("UIBlockBorderColor")).name(), tint.name(),
                           tint.lighter(130).name(), tint.darker(130).name(),
                           Palette::color(QStringLiteral("gray")).name()));
    setFixedHeight(48);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    m_leading = new QHBoxLayout;
    m_trailing = new QHBoxLayout;
    row->addLayout(m_leading);
    row->addStretch(1);
    row->addLayout(m_trailing);
    // Laid over the bar rather than in the row, so it stays centred on the
    // bar whatever the buttons on either side take.
    m_title = new QLabel(this);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setTextFormat(Qt::PlainText);
    // The label covers the full bar, so mouse events must pass through it to the buttons beneath.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = m_title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    m_title->setFont(font);
}

bool NavigationBar::event(QEvent* event) {
    // The base class handles the event first, so the buttons are already placed when placeTitle
    // reads their geometry.
    const bool handled = QWidget::event(event);
    // The buttons have just been laid out again (one shown, hidden or added).
    if (event->type() == QEvent::LayoutRequest)
        placeTitle();
    return handled;
}

void NavigationBar::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeTitle();
}

void NavigationBar::setTitle(const QString& title) {
    m_fullTitle = title;
    placeTitle();
}

QString NavigationBar::title() const { return m_fullTitle; }

void NavigationBar::placeTitle() {
    // Returns the union of the visible widgets' geometries; an empty or all-hidden group gives a
    // null rect, which is not valid.
    const auto extent = [](QHBoxLayout* group) {
        QRect shown;
        for (int i = 0; i < group->count(); ++i)
            if (QWidget* w = group->itemAt(i)->widget(); w && !w->isHidden())
                shown |= w->geometry();
        return shown;
    };
    constexpr int gap = 8;
    const QRect leading = extent(m_leading);
    const QRect trailing = extent(m_trailing);
    // With no visible leading widget, the left bound falls back to the left content margin; either
    // way, gap pixels are kept clear.
    const int left = (leading.isValid() ? leading.right() + 1 : contentsMargins().left()) + gap;
    const int right = (trailing.isValid() ? trailing.left() : width() - contentsMargins().right()) - gap;
    const QFontMetrics metrics(m_title->font());
    const int textWidth = metrics.horizontalAdvance(m_fullTitle);
    const int centredLeft = (width() - textWidth) / 2;
    // Centred on the bar while that keeps clear of the buttons; otherwise
    // centred in the room between them, cut short when it does not fit.
    if (centredLeft >= left && centredLeft + textWidth <= right) {
        m_title->setText(m_fullTitle);
        m_title->setGeometry(rect());
    } else {
        const int room = std::max(0, right - left);
        const QString shown = metrics.elidedText(m_fullTitle, Qt::ElideRight, room);
        // If even the elided text is wider than the room, as with a room of 0, the title is left
        // empty rather than drawn over the buttons.
        m_title->setText(metrics.horizontalAdvance(shown) <= room ? shown : QString());
        m_title->setGeometry(left, 0, room, height());
    }
    // The tooltip carries the whole title only when the shown text was shortened or emptied.
    setToolTip(m_title->text() == m_fullTitle ? QString() : PlainText::toolTip(m_fullTitle));
    // Keeps the label below the buttons in stacking order.
    m_title->lower();
}

QPushButton* NavigationBar::makeBarButton(const QString& text, bool bold, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Matched by the barButton selectors, so the style only applies under a widget whose sheet has
    // them, such as a NavigationBar.
    button->setProperty("barButton", true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    if (bold) {
        QFont font = button->font();
        font.setBold(true);
        button->setFont(font);
    }
    return button;
}

QToolButton* NavigationBar::symbolButton(const QString& symbol, const QString& toolTip, QWidget* parent, int size) {
    auto* button = new SymbolButton(symbol, size, parent);
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    return button;
}

QPushButton* NavigationBar::addLeadingButton(const QString& text, bool bold) {
    auto* button = makeBarButton(text, bold, this);
    addLeadingWidget(button);
    return button;
}

QPushButton* NavigationBar::addTrailingButton(const QString& text, bool bold) {
    auto* button = makeBarButton(text, bold, this);
    addTrailingWidget(button);
    return button;
}

void NavigationBar::addLeadingWidget(QWidget* widget) { m_leading->addWidget(widget); }

void NavigationBar::addTrailingWidget(QWidget* widget) { m_trailing->addWidget(widget); }

} // namespace quillmarsh
