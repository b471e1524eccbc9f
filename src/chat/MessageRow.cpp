/*
 * Lays out one transcript row. When the sender's display name equals assistantName, the avatar and
 * bubble sit on the leading side, followed by a stretch; otherwise a stretch pushes the bubble,
 * marked as the current user's, to the trailing side. Each resize passes the bubble its width cap.
 */
#include "chat/MessageRow.h"

#include "chat/MessageBubble.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>

namespace quillmarsh {

MessageRow::MessageRow(const ChatMessage& currentMessage, QWidget* parent)
    : QWidget(parent), m_currentMessage(currentMessage) {
    setObjectName(QStringLiteral("messageRow"));
    // Only an exact display-name match counts as the assistant; every other sender is drawn as the
    // current user.
    const bool fromAssistant = currentMessage.sender.displayName == assistantName;
    m_bubble = new MessageBubble(currentMessage, !fromAssistant, this);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(15);
    if (fromAssistant) {
        auto* avatarLabel = new QLabel(this);
        avatarLabel->setObjectName(QStringLiteral("assistantAvatar"));
        avatarLabel->setPixmap(avatar(devicePixelRatioF()));
        avatarLabel->setFixedSize(30, 30);
        m_avatar = avatarLabel;
        // Bottom alignment keeps the avatar level with the bubble's bottom edge.
        row->addWidget(avatarLabel, 0, Qt::AlignBottom);
        row->addWidget(m_bubble, 0, Qt::AlignBottom);
        row->addStretch(1);
    } else {
        row->addStretch(1);
        row->addWidget(m_bubble, 0, Qt::AlignBottom);
    }
}

void MessageRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Bubbles leave a quarter of the row free, so the sides stay apart.
    m_bubble->setAvailableWidth(qMax(160, width() * 3 / 4));
}

QPixmap MessageRow::avatar(qreal devicePixelRatio) {
    // The pixmap has 30 × ratio physical pixels, e.g. 60 by 60 at ratio 2; setting the ratio lets
    // the drawing below use 30-point logical coordinates.
    QPixmap pixmap(QSize(30, 30) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::color(QStringLiteral("green")));
    painter.drawEllipse(QRectF(0, 0, 30, 30));
    // An 18-point icon inset 6 on each side is centred in the 30-point circle.
    IconMap::paint(&painter, QRectF(6, 6, 18, 18), QStringLiteral("brain.head.profile"), Qt::white);
    return pixmap;
}

} // namespace quillmarsh
