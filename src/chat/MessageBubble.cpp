/*
 * Draws one chat message as a rounded, coloured bubble around a LineLimitView holding the
 * message's content piece, with paperclip badges at the top-left and bottom-right corners when the
 * before or after piece is non-empty. The message is split with the same markers the sender bar
 * uses. A click on the bubble, or on its text when nothing was selected, walks up to the enclosing
 * ChatView and pushes a DetailMessageView with the three pieces and the date. setAvailableWidth,
 * called by the row on resize, caps the bubble's width and sizes its label.
 */
#include "chat/MessageBubble.h"

#include "chat/ChatView.h"
#include "chat/DetailMessageView.h"
#include "chat/LineLimitView.h"
#include "chat/SenderBar.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {
constexpr int outerPadding = 5;
constexpr int clipSize = 18;
} // namespace

MessageBubble::MessageBubble(const ChatMessage& message, bool isCurrentUser, QWidget* parent)
    : QWidget(parent), m_sentDate(message.sentDate), m_isCurrentUser(isCurrentUser) {
    setObjectName(QStringLiteral("messageBubble"));
    // The message's type value is split at the SenderBar markers; a text that doesn't give two or
    // three pieces stays whole as the content, with no payloads.
    const SenderBar::Pieces pieces = SenderBar::split(message.type.value());
    m_payloadBefore = pieces.before;
    m_contentMessage = pieces.content;
    m_payloadAfter = pieces.after;

    // Sent less than 30 seconds ago means shown whole; a date in the future gives a negative
    // difference and counts as young too. The height starts at 0, so until measured only a cut
    // text shows the hint.
    const bool young = message.sentDate.secsTo(QDateTime::currentDateTimeUtc()) < wholeTextSeconds;
    m_text = new LineLimitView(m_contentMessage, lineLimit, 0, young, this);
    m_text->setTextColor(isCurrentUser ? QColor(Qt::white) : Palette::color(QStringLiteral("TextColor")));
    // The selectable label takes mouse events itself, so clicks on the text never reach
    // mouseReleaseEvent; the filter catches them instead.
    m_text->textLabel()->installEventFilter(this);
    m_text->textLabel()->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* column = new QVBoxLayout(this);
    // 15 pixels on each side: the 5-pixel outer padding, which is left unfilled, plus 10 inside
    // the fill.
    column->setContentsMargins(outerPadding + 10, outerPadding + 10, outerPadding + 10, outerPadding + 10);
    column->addWidget(m_text, 0, isCurrentUser ? Qt::AlignRight : Qt::AlignLeft);

    const QPixmap clip = IconMap::pixmap(QStringLiteral("paperclip.circle.fill"), clipSize,
                                         Palette::color(QStringLiteral("yellow")), devicePixelRatioF());
    m_clipBefore = new QLabel(this);
    m_clipAfter = new QLabel(this);
    for (QLabel* label : {m_clipBefore, m_clipAfter}) {
        label->setPixmap(clip);
        label->setFixedSize(clipSize, clipSize);
        // Mouse-transparent badges let a click on a paperclip reach the bubble.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    m_clipBefore->setVisible(showsPaperclipBefore());
    m_clipAfter->setVisible(showsPaperclipAfter());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
}

void MessageBubble::setAvailableWidth(int width) {
    QLabel* label = m_text->textLabel();
    int natural = 0;
    // Only what the label shows is measured.
    for (const QString& line : label->text().split(QLatin1Char('\n')))
        natural = qMax(natural, label->fontMetrics().horizontalAdvance(line));
    const int margins = 2 * (outerPadding + 10);
    // E.g. with width 400 the label may take up to 370: a natural width of 120 gives a minimum of
    // 122, one of 900 gives 370 and the label wraps; qMax keeps a width under 30 from going
    // negative.
    label->setMinimumWidth(qMax(0, qMin(natural + 2, width - margins)));
    setMaximumWidth(width);
}

bool MessageBubble::showsPaperclipBefore() const { return m_payloadBefore && !m_payloadBefore->isEmpty(); }
bool MessageBubble::showsPaperclipAfter() const { return m_payloadAfter && !m_payloadAfter->isEmpty(); }

void MessageBubble::openDetail() {
    // The nearest ChatView ancestor gets the page; with none, nothing happens.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* screen = qobject_cast<ChatView*>(w)) {
            screen->push(new DetailMessageView(m_payloadBefore, m_payloadAfter, m_contentMessage, m_sentDate),
                         DetailMessageView::title());
            return;
        }
}

bool MessageBubble::eventFilter(QObject* watched, QEvent* event) {
    // The text is selectable; a click that selected nothing opens the details.
    if (watched == m_text->textLabel() && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && !m_text->textLabel()->hasSelectedText())
            openDetail();
    }
    // The base filter returns false, so the label still receives the release and keeps its
    // selection handling.
    return QWidget::eventFilter(watched, event);
}

void MessageBubble::mouseReleaseEvent(QMouseEvent* event) {
    // A press inside that ends outside the bubble opens nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        openDetail();
    QWidget::mouseReleaseEvent(event);
}

void MessageBubble::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath bubble;
    // The fill is inset 5 pixels on each side, leaving the outer margin where the badges overlap
    // the corners.
    bubble.addRoundedRect(QRectF(rect()).adjusted(outerPadding, outerPadding, -outerPadding, -outerPadding), 10, 10);
    painter.fillPath(bubble, Palette::color(m_isCurrentUser ? QStringLiteral("blue") : QStringLiteral("MessageBackgroundColor")));
}

void MessageBubble::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Half over the bubble's corner, like a badge.
    m_clipBefore->move(0, 0);
    // The badges sit at the widget's top-left and bottom-right; with an 18-pixel badge and a
    // 5-pixel inset, each one covers a corner of the fill.
    m_clipAfter->move(width() - clipSize, height() - clipSize);
}

} // namespace quillmarsh
