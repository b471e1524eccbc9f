/*
 * Draws a block card as two rounded plates: a back plate shifted down and right by kPlateOffset,
 * and a front plate over it. The front plate holds the kind symbol, a divider, and one outlined
 * summary for each non-empty list of inputs or outputs. The caller's button view is reparented to
 * the card and placed by hand, because the card has no layout. placeButtonView runs on resize, on
 * setExpression and on each LayoutRequest. The tooltip is the block's catalogue name, or toString
 * of its type when no catalogue entry matches.
 */
#include "editor/CommonUIBlock.h"

#include "editor/OperationTemplate.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "editor/TypeIcons.h"

#include <QEvent>
#include <QPainter>

namespace quillmarsh {

namespace {

constexpr qreal kIconSize = 24;
constexpr qreal kArrowSize = 18;
constexpr qreal kSpacing = 8;
constexpr qreal kSummaryTop = 8;

// Fills the rect, then strokes a 1-point border inset by half a point so the whole line stays
// inside the rect. Both use a corner radius of 10.
void drawPlate(QPainter& p, const QRectF& rect, const QColor& fill, const QColor& border) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(rect, 10, 10);
    p.setPen(QPen(border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

} // namespace

CommonUIBlock::CommonUIBlock(const Expression& expression, QWidget* buttonView,
                             std::function<void()> onDeleteButtonClick, QWidget* parent)
    : QWidget(parent), m_expression(expression), m_buttonView(buttonView),
      m_onDeleteButtonClick(std::move(onDeleteButtonClick)) {
    // A null button view is allowed; placeButtonView then returns at once.
    if (m_buttonView)
        m_buttonView->setParent(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // 55 points: the 50-point plate plus the 5-point offset, so the back plate fits below the
    // front one.
    setFixedHeight(kPlateHeight + kPlateOffset);
    setToolTip(blockName(expression.type));
}

QString CommonUIBlock::blockName(ASTType type) {
    // The first catalogue entry with a matching statement type wins.
    for (const OperationTemplate& t : builtInOperations())
        if (t.statement.type == type)
            return t.desc;
    return toString(type);
}

void CommonUIBlock::setExpression(const Expression& expression) {
    m_expression = expression;
    setToolTip(blockName(expression.type));
    placeButtonView();
    update();
}

QColor CommonUIBlock::foreground() const {
    return m_foreground.isValid() ? m_foreground : Palette::color(QStringLiteral("TextColor"));
}

void CommonUIBlock::setForeground(const QColor& color) {
    if (color == m_foreground)
        return;
    m_foreground = color;
    update();
}

QList<CommonUIBlock::Summary> CommonUIBlock::summaries(const Expression& e) {
    QList<Summary> list;
    // Each list gives one summary: its first annotation, plus a flag for two or more entries.
    if (!e.params.isEmpty())
        list.append({QStringLiteral("arrow.down"), e.params.first(), e.params.size() >= 2});
    if (!e.returnType.isEmpty())
        list.append({QStringLiteral("arrow.up"), e.returnType.first(), e.returnType.size() >= 2});
    return list;
}

qreal CommonUIBlock::summaryWidth(const Summary& s) const {
    // leading 3, arrow, 3, divider, 3, icon, [3, ellipsis disc], trailing 5
    qreal w = 3 + kArrowSize + 3 + 1 + 3 + typeAnnotionIconSize(s.first, kIconSize).width() + 5;
    if (s.more)
        w += 3 + kIconSize;
    return w;
}

QSize CommonUIBlock::sizeHint() const {
    return {360, kPlateHeight + kPlateOffset};
}

// That is 105 x 55, matching the 100-point floor that paintEvent puts on the plate width.
QSize CommonUIBlock::minimumSizeHint() const {
    // The plates stay at least 100 points wide.
    return {100 + kPlateOffset, kPlateHeight + kPlateOffset};
}

void CommonUIBlock::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeButtonView();
}

bool CommonUIBlock::event(QEvent* event) {
    // The card has no layout: a button view that changes its size hint (the
    // edit toggle shows four buttons instead of one) asks for a new place here.
    if (event->type() == QEvent::LayoutRequest)
        placeButtonView();
    return QWidget::event(event);
}

void CommonUIBlock::placeButtonView() {
    if (!m_buttonView)
        return;
    // An invalid hint falls back to the view's current size. The result is then grown to at least
    // its minimum size.
    QSize hint = m_buttonView->sizeHint();
    if (!hint.isValid())
        hint = m_buttonView->size();
    hint = hint.expandedTo(m_buttonView->minimumSize());
    // Right-aligned 5 points inside the front plate and centred on it vertically. Example: a
    // 360-wide card with a 32 x 30 view gives right = 350 and geometry (318, 10, 32, 30).
    const int right = width() - kPlateOffset - 5;
    m_buttonView->setGeometry(right - hint.width(), (kPlateHeight - hint.height()) / 2, hint.width(), hint.height());
}

void CommonUIBlock::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A card narrower than 105 still paints 100-point plates; the widget's edge cuts them off.
    const qreal plateWidth = qMax<qreal>(100, width() - kPlateOffset);
    const QRectF front(0, 0, plateWidth, kPlateHeight);
    drawPlate(p, front.translated(kPlateOffset, kPlateOffset), Palette::color("UIBlockBackgroundInBack"),
              Palette::color("UIBlockBackgroundInBack"));
    drawPlate(p, front, Palette::color("UIBlockBackgroundInFront"), Palette::color("UIBlockBorderColor"));

    // Summaries wider than the space left are cut at the front plate's edge instead of spilling
    // onto the back plate.
    p.setClipRect(front);
    const QColor fg = foreground();
    // Kind symbol: a 32 x 18 frame after 10 points of padding.
    IconMap::paint(&p, QRectF(10 + (32 - 18) / 2.0, (kPlateHeight - 18) / 2.0, 18, 18), astTypeIcon(m_expression.type), fg);
    // x is 50, where the 1-point divider goes; after it, content starts at x = 59.
    qreal x = 10 + 32 + kSpacing;
    p.fillRect(QRectF(x, 0, 1, kPlateHeight), Palette::color("UIBlockBorderColor"));
    x += 1 + kSpacing;

    const qreal summaryHeight = kIconSize + 10;
    // summaryHeight is 34, so centring gives (50 - 34) / 2 = 8; the qMax keeps the top at 8 or
    // lower if the sizes change.
    const qreal top = qMax(kSummaryTop, (kPlateHeight - summaryHeight) / 2);
    for (const Summary& s : summaries(m_expression)) {
        const qreal w = summaryWidth(s);
        const QRectF box(x, top, w, summaryHeight);
        p.setPen(QPen(fg, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        qreal cx = x + 3;
        const qreal midY = box.center().y();
        IconMap::paint(&p, QRectF(cx, midY - kArrowSize / 2, kArrowSize, kArrowSize), s.arrow, fg);
        cx += kArrowSize + 3;
        // The inner divider runs from 5 points below the box's top for 24 points, leaving 5 points
        // below it.
        p.fillRect(QRectF(cx, box.top() + 5, 1, kIconSize), fg);
        cx += 1 + 3;
        paintTypeAnnotionIcon(&p, QPointF(cx, midY - kIconSize / 2), s.first, kIconSize, fg);
        cx += typeAnnotionIconSize(s.first, kIconSize).width();
        if (s.more) {
            cx += 3;
            p.setPen(Qt::NoPen);
            p.setBrush(fg);
            const QRectF disc(cx, midY - kIconSize / 2, kIconSize, kIconSize);
            p.drawEllipse(disc);
            // The 5-point inset leaves a 14-point ellipsis mark inside the 24-point disc.
            IconMap::paint(&p, disc.adjusted(5, 5, -5, -5), QStringLiteral("ellipsis"),
                           Palette::color("UIBlockAnnotionIconColor"));
        }
        // Summaries advance in one row and never wrap; any overflow is clipped.
        x += w + kSpacing;
    }
}

} // namespace quillmarsh
