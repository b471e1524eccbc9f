#pragma once

#include <QHash>
#include <QWidget>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace quillmarsh {

class ChatModel;
class MessageRow;
class SenderBar;

// The chat screen's content: the scrolling transcript with the sender bar
// under a thin top border. New, replaced or loaded messages and every edit of
// the input scroll it to its end; the first time it is shown it scrolls there
// half a second later.
class ChatTranscript : public QWidget {
    Q_OBJECT
public:
    explicit ChatTranscript(ChatModel& chatModel, QWidget* parent = nullptr);
    // Follows the client only while it holds this snippet's conversation: when
    // another snippet's chat takes it over, the rows stay as they were and the
    // sender bar sends nothing.
    void setOwner(const QString& nameSpace, bool inputIsAnotherChats);

    QList<MessageRow*> rows() const;
    SenderBar* senderBar() const { return m_senderBar; }
    QScrollArea* messageArea() const { return m_scroll; }
    bool scrolledFirstTime() const { return m_scrolledFirstTime; }
    // Number of scrolls to the end asked for so far.
    int scrollCount() const { return m_scrollCount; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool follows() const;
    void rebuildRows();
    void scrollToBottom();

    ChatModel& m_chatModel;
    QScrollArea* m_scroll;
    QVBoxLayout* m_rowsLayout;
    SenderBar* m_senderBar;
    QList<MessageRow*> m_rows;
    std::optional<QString> m_owner;
    bool m_scrolledFirstTime = false;
    bool m_firstScrollPending = false;
    int m_scrollCount = 0;
};

} // namespace quillmarsh
