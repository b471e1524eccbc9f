/*
 * Builds the framed panel behind each block-editor settings card, plus small helpers for its rows.
 * A Card stacks a header (a painted symbol, a bold title, a one-line description, an optional
 * trailing control) over a one-pixel rule and the caller's content. Its paintEvent fills the face
 * and strokes a rounded border. A CardShadow graphics effect draws a second rounded rectangle
 * behind it, shifted down and right. Card::fill places a card in an owner whose right and bottom
 * margins equal that shift, so the shadow the effect paints outside the card still falls inside
 * the owner.
 */
#include "blocks/Card.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "ui/PlainText.h"

#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// Shift of the shadow in both x and y, in pixels; fill reuses it as the owner's right and bottom
// margin so the shadow has room there.
constexpr int shadowOffset = 10;

// Draws the back layer outside the card's own rectangle, so the shadow needs
// no room in the layout.
class CardShadow final : public QGraphicsEffect {
public:
    using QGraphicsEffect::QGraphicsEffect;

    // Grows the area Qt repaints for the card by the offset at the right and bottom. For example,
    // a 300x120 card gets a 310x130 rect, so the shifted back layer is not clipped while the
    // layout still sees only 300x120.
    QRectF boundingRectFor(const QRectF& rect) const override {
        return rect.adjusted(0, 0, shadowOffset, shadowOffset);
    }

protected:
    // The back layer is painted first and the card on top through drawSource, so the card hides
    // the overlap and only the offset strip shows. save/restore keeps the pen and brush set here
    // from leaking into the card's own painting.
    void draw(QPainter* painter) override {
        const QRectF source = sourceBoundingRect(Qt::LogicalCoordinates);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(Palette::color(QStringLiteral("UIBlockBackgroundInBack")));
        painter->drawRoundedRect(source.translated(shadowOffset, shadowOffset), 5, 5);
        painter->restore();
        drawSource(painter);
    }
};

// Fixed 64x48 box that paints the named symbol into a 32x32 square, 16 px from the left and 8 from
// the top, in the widget's text colour.
class SymbolLabel final : public QWidget {
public:
    SymbolLabel(QString symbol, QWidget* parent) : QWidget(parent), m_symbol(std::move(symbol)) {
        setFixedSize(64, 48);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        IconMap::paint(&p, QRectF(16, 8, 32, 32), m_symbol, palette().color(QPalette::WindowText));
    }

private:
    QString m_symbol;
};

} // namespace

Card::Card(const QString& icon, const QString& title, const QString& desc, QWidget* button, QWidget* content,
           QWidget* parent)
    : QWidget(parent), m_content(content) {
    // The background is painted by paintEvent, not by a style.
    setAttribute(Qt::WA_StyledBackground, false);
    auto* column = new QVBoxLayout(this);
    // Only a top margin, so the card's content reaches its left, right and bottom edges.
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(new SymbolLabel(icon, this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setWordWrap(true);
    QFont titleFont = titleLabel->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    titleLabel->setFont(titleFont);
    auto* descLabel = new QLabel(this);
    descLabel->setTextFormat(Qt::PlainText);
    descLabel->setText(desc);
    descLabel->setToolTip(PlainText::toolTip(desc));
    // A minimum width of 1 and an Ignored horizontal policy let the layout squeeze the description
    // below its text width instead of widening the card. Text that gets cut off stays readable in
    // the tooltip.
    descLabel->setMinimumWidth(1);
    descLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette secondary = descLabel->palette();
    secondary.setColor(QPalette::WindowText, Palette::color(QStringLiteral("SecondaryTextColor")));
    descLabel->setPalette(secondary);
    texts->addWidget(titleLabel);
    texts->addWidget(descLabel);
    header->addLayout(texts, 1);
    if (button)
        header->addWidget(button, 0, Qt::AlignVCenter);
    // Keeps the trailing control, or the texts when there is none, off the right border.
    header->addSpacing(6);
    column->addLayout(header);

    auto* rule = new QFrame(this);
    rule->setFixedHeight(1);
    // autoFillBackground makes the frame paint its Window role, which is set to the border colour,
    // giving a solid 1 px line.
    rule->setAutoFillBackground(true);
    QPalette rulePalette = rule->palette();
    rulePalette.setColor(QPalette::Window, Palette::color(QStringLiteral("UIBlockBorderColor")));
    rule->setPalette(rulePalette);
    column->addWidget(rule);

    if (content)
        column->addWidget(content);
    // Qt takes ownership of the effect; it only changes painting, never the card's size hint.
    setGraphicsEffect(new CardShadow(this));
}

// Installs a new layout on owner, so owner must not have one yet. The margins are 20 above and
// shadowOffset at the right and bottom. The card becomes owner's child and takes ownership of
// content and the (null) button.
Card* Card::fill(QWidget* owner, const QString& icon, const QString& title, const QString& desc, QWidget* button,
                 QWidget* content) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 20, shadowOffset, shadowOffset);
    auto* card = new Card(icon, title, desc, button, content, owner);
    layout->addWidget(card);
    return card;
}

QFrame* Card::divider() {
    // No parent; the layout it is added to adopts it.
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // A plain HLine frame draws with the style sheet's text colour, so setting `color` tints the
    // rule.
    line->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::color(QStringLiteral("UIBlockBorderColor")).name()));
    return line;
}

QLabel* Card::secondaryLabel(const QString& text) {
    // Parentless like divider; owned by whatever layout or widget receives it.
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Palette::color(QStringLiteral("SecondaryTextColor")));
    label->setPalette(pal);
    return label;
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Fills the whole rectangle, corners included, with the front colour before the border is
    // drawn.
    p.fillRect(rect(), Palette::color(QStringLiteral("UIBlockBackgroundInFront")));
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(Palette::color(QStringLiteral("UIBlockBorderColor")), 1);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1 px antialiased pen on pixel centres, so the border stays
    // sharp and inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
}

} // namespace quillmarsh
