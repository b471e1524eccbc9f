#pragma once

#include "chat/ChatMessage.h"

#include <QWidget>

namespace quillmarsh {

class MessageBubble;

// One transcript row: the assistant's avatar and bubble on the leading side,
// the user's bubble pushed to the trailing side.
class MessageRow : public QWidget {
    Q_OBJECT
public:
    static inline const QString assistantName = QStringLiteral("ChatGPT");

    explicit MessageRow(const ChatMessage& currentMessage, QWidget* parent = nullptr);

    const ChatMessage& currentMessage() const { return m_currentMessage; }
    bool showsAvatar() const { return m_avatar != nullptr; }
    MessageBubble* bubble() const { return m_bubble; }

    // The assistant's avatar, a 30-point circle.
    static QPixmap avatar(qreal devicePixelRatio);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    ChatMessage m_currentMessage;
    QWidget* m_avatar = nullptr;
    MessageBubble* m_bubble;
};

} // namespace quillmarsh
