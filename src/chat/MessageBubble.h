#pragma once

#include "chat/ChatMessage.h"

#include <QWidget>
#include <optional>

class QLabel;

namespace quillmarsh {

class LineLimitView;

// A message bubble: the message proper as plain text, paperclips on its corners
// for handed-over pieces; a click opens the message's detail page.
class MessageBubble : public QWidget {
    Q_OBJECT
public:
    static constexpr int lineLimit = 10;
    // Messages younger than this are shown whole.
    static constexpr int wholeTextSeconds = 30;

    MessageBubble(const ChatMessage& message, bool isCurrentUser, QWidget* parent = nullptr);

    const std::optional<QString>& payloadBefore() const { return m_payloadBefore; }
    const std::optional<QString>& payloadAfter() const { return m_payloadAfter; }
    const QString& contentMessage() const { return m_contentMessage; }
    const QDateTime& sentDate() const { return m_sentDate; }
    bool isCurrentUser() const { return m_isCurrentUser; }
    bool showsPaperclipBefore() const;
    bool showsPaperclipAfter() const;
    LineLimitView* lineLimitView() const { return m_text; }

    // The widest the bubble may be: its text takes the width it needs up to that.
    void setAvailableWidth(int width);
    // Pushes the detail page onto the chat screen that holds the bubble.
    void openDetail();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::optional<QString> m_payloadBefore;
    std::optional<QString> m_payloadAfter;
    QString m_contentMessage;
    QDateTime m_sentDate;
    bool m_isCurrentUser;
    LineLimitView* m_text;
    QLabel* m_clipBefore;
    QLabel* m_clipAfter;
};

} // namespace quillmarsh
