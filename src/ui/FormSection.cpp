/*
 * Two widgets for grouped forms. FormRow is one row: an optional symbol, a title with an optional
 * subtitle, and a chevron. Once made clickable it emits clicked on a left press released inside
 * it, or on an unmodified Return, Enter or Space, and shades itself while hovered or pressed. It
 * keeps the full title and on every resize either wraps it or elides it to one line. FormSection
 * stacks rows on a rounded plate between an optional header and footer, puts a one-pixel divider
 * before every row after the first, and hides the plate while it has no rows.
 */
#include "ui/FormSection.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "ui/PlainText.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace quillmarsh {

FormRow::FormRow(const QString& symbol, const QString& title, QWidget* parent)
    : QWidget(parent), m_symbol(new QLabel(this)), m_title(new QLabel(this)), m_subtitle(new QLabel(this)),
      m_chevron(new QLabel(this)), m_fullTitle(title), m_symbolName(symbol) {
    setMinimumHeight(44);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 12, 8);
    row->setSpacing(12);
    // An empty symbol hides its label; otherwise a blue 20-pixel symbol is centred in a 22-pixel
    // box.
    if (symbol.isEmpty()) {
        m_symbol->hide();
    } else {
        setSymbolColour(QStringLiteral("blue"));
        m_symbol->setFixedSize(22, 22);
        m_symbol->setAlignment(Qt::AlignCenter);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title->setText(title);
    m_title->setTextFormat(Qt::PlainText);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_subtitle->setTextFormat(Qt::PlainText);
    QPalette secondary = m_subtitle->palette();
    secondary.setColor(QPalette::WindowText, Palette::color("SecondaryTextColor"));
    m_subtitle->setPalette(secondary);
    QFont small = m_subtitle->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_subtitle->setFont(small);
    m_subtitle->hide();
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    m_chevron->setPixmap(IconMap::pixmap("chevron.right", 16, Palette::color("gray"), devicePixelRatioF()));
    m_chevron->hide();
    row->addWidget(m_symbol, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    row->addWidget(m_chevron, 0, Qt::AlignVCenter);
    setAttribute(Qt::WA_Hover);
}

void FormRow::setSubtitle(const QString& subtitle) {
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
}

void FormRow::setClickable(bool clickable, bool showChevron) {
    m_clickable = clickable;
    m_chevron->setVisible(clickable && showChevron);
    setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Focus is only ever turned on here: making a row unclickable leaves its focus policy as it
    // was.
    if (clickable)
        setFocusPolicy(Qt::StrongFocus);
}

void FormRow::setTitleColour(const QString& colourName) {
    QPalette p = m_title->palette();
    p.setColor(QPalette::WindowText, Palette::color(colourName));
    m_title->setPalette(p);
}

void FormRow::setSymbolColour(const QString& colourName) {
    m_symbol->setPixmap(IconMap::pixmap(m_symbolName, 20, Palette::color(colourName), devicePixelRatioF()));
}

void FormRow::setWrapsTitle(bool wraps) {
    m_wraps = wraps;
    m_title->setWordWrap(wraps);
    // A wrapping title uses Preferred, so the layout sizes it to the wrapped text; a single-line
    // one uses Ignored, so it can be narrower than its text.
    m_title->setSizePolicy(wraps ? QSizePolicy::Preferred : QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_title->setTextInteractionFlags(wraps ? Qt::TextSelectableByMouse : Qt::NoTextInteraction);
    elide();
}

void FormRow::elide() {
    if (m_wraps) {
        m_title->setText(m_fullTitle);
        return;
    }
    // One line only: the rest of a long title is cut off.
    const QString oneLine = QString(m_fullTitle).replace(QLatin1Char('\n'), QLatin1Char(' '));
    m_title->setText(m_title->fontMetrics().elidedText(oneLine, Qt::ElideRight, qMax(0, m_title->width())));
    // The tooltip shows only when the title was cut, with at most its first 2000 characters. A
    // title "Send\nnow" that fits reads "Send now" and gets no tooltip.
    m_title->setToolTip(m_title->text() == oneLine ? QString() : PlainText::toolTip(m_fullTitle.left(2000)));
}

void FormRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elide();
}

void FormRow::mousePressEvent(QMouseEvent* event) {
    // Only a left press on a clickable row arms the click.
    m_pressed = m_clickable && event->button() == Qt::LeftButton;
    update();
    QWidget::mousePressEvent(event);
}

void FormRow::mouseReleaseEvent(QMouseEvent* event) {
    // A release outside the row cancels the click, as with a button.
    const bool fire = m_pressed && rect().contains(event->position().toPoint());
    m_pressed = false;
    update();
    if (fire)
        emit clicked();
    QWidget::mouseReleaseEvent(event);
}

void FormRow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const bool activates = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    // The keypad flag is masked out so keypad Enter counts. Shift+Space does not, and auto-repeat
    // is ignored, so a held key fires once.
    if (m_clickable && activates && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
        !event->isAutoRepeat()) {
        emit clicked();
        // The key is consumed and never reaches the base class.
        return;
    }
    QWidget::keyPressEvent(event);
}

void FormRow::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void FormRow::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QWidget::leaveEvent(event);
}

void FormRow::paintEvent(QPaintEvent*) {
    // An idle or unclickable row paints nothing, so the plate's background shows through.
    if (!m_clickable || !(m_pressed || m_hovered))
        return;
    QPainter p(this);
    QColor shade = Palette::color("gray");
    shade.setAlphaF(m_pressed ? 0.22 : 0.10);
    p.fillRect(rect(), shade);
}

namespace {

// Header and footer: small secondary text, wrapped, never read as markup (the
// texts of a running snippet's form come from the document).
QLabel* noteLabel(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setContentsMargins(16, 0, 16, 0);
    QPalette secondary = label->palette();
    secondary.setColor(QPalette::WindowText, Palette::color("SecondaryTextColor"));
    label->setPalette(secondary);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    label->setFont(small);
    return label;
}

} // namespace

FormSection::FormSection(const QString& header, const QString& footer, QWidget* parent)
    : QWidget(parent), m_plate(new QWidget(this)), m_plateLayout(new QVBoxLayout(m_plate)) {
    m_plate->setObjectName(QStringLiteral("formPlate"));
    // A plain QWidget paints a style-sheet background only with WA_StyledBackground set.
    m_plate->setAttribute(Qt::WA_StyledBackground);
    m_plate->setStyleSheet(QStringLiteral("#formPlate { background: %1; border-radius: 10px; }")
                               .arg(Palette::color("UIBlockBackgroundInFront").name()));
    m_plateLayout->setContentsMargins(0, 0, 0, 0);
    m_plateLayout->setSpacing(0);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!header.isEmpty()) {
        // The header is shown in capitals; the footer keeps its case.
        m_header = noteLabel(header.toUpper(), "groupedListHeader", this);
        column->addWidget(m_header);
    }
    column->addWidget(m_plate);
    if (!footer.isEmpty()) {
        m_footer = noteLabel(footer, "groupedListFooter", this);
        column->addWidget(m_footer);
    }
    // The plate stays hidden until the first addRow.
    m_plate->hide();
}

void FormSection::addRow(QWidget* row) {
    // Three rows get two dividers; the divider's left margin lines it up with the rows' 16-pixel
    // inset.
    if (!m_rows.isEmpty()) {
        auto* divider = new QWidget(m_plate);
        divider->setFixedHeight(1);
        divider->setAttribute(Qt::WA_StyledBackground);
        divider->setStyleSheet(QStringLiteral("background: %1; margin-left: 16px;")
                                   .arg(Palette::color("UIBlockBorderColor").name()));
        m_plateLayout->addWidget(divider);
        m_dividers.append(divider);
    }
    // The row is moved onto the plate, whatever its parent was before.
    row->setParent(m_plate);
    m_plateLayout->addWidget(row);
    m_rows.append(row);
    m_plate->show();
}

void FormSection::addControl(QWidget* control) {
    // The row starts with no parent; addRow puts it on the plate.
    auto* row = new QWidget;
    row->setMinimumHeight(44);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 6, 16, 6);
    layout->addWidget(control);
    addRow(row);
}

QLabel* FormSection::addLabelledControl(const QString& title, QWidget* control) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(title, row);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addWidget(control, 0, Qt::AlignVCenter);
    // The label-and-control row is wrapped again by addControl, which gives it the 16/6 margins
    // and the 44-pixel minimum height.
    addControl(row);
    return label;
}

void FormSection::clearRows() {
    // deleteLater defers destruction to the event loop, so clearRows may be called from a row's
    // own clicked handler. removeWidget then takes the widgets out of the layout at once.
    for (QWidget* w : std::as_const(m_rows))
        w->deleteLater();
    for (QWidget* w : std::as_const(m_dividers))
        w->deleteLater();
    for (QWidget* w : std::as_const(m_rows))
        m_plateLayout->removeWidget(w);
    for (QWidget* w : std::as_const(m_dividers))
        m_plateLayout->removeWidget(w);
    m_rows.clear();
    m_dividers.clear();
    m_plate->hide();
}

} // namespace quillmarsh
