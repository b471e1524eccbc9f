/*
 * Builds the chat screen's body: a scroll area of message rows above an input area that holds the
 * sender bar. The rows are rebuilt from the model's messages when the model reports new messages
 * or a new conversation, but only while this transcript has no owner or its owner's conversation
 * is the one the model holds. Unchanged rows are reused by message id. Scrolls to the end wait on
 * a zero-delay timer so they land after the layout update, and the first show asks for one after
 * 500 ms.
 */
#include "chat/ChatTranscript.h"

#include "chat/ChatModel.h"
#include "chat/MessageRow.h"
#include "chat/SenderBar.h"
#include "sheets/EdgeBorder.h"
#include "ui/Palette.h"

#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// The input area: at least 50 points, a 1-point border along its top.
class InputArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // Fills the path that a 1-wide border on the top edge builds over the widget's rectangle; the
    // input layout's top margin of 1 keeps the sender bar off that strip.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const EdgeBorder border{1, {EdgeBorder::Edge::top}};
        painter.fillPath(border.path(QRectF(rect())), Palette::color(QStringLiteral("UIDocumentIconBackgroundColor")));
    }
};

// A plain-text label holding one space. Two of these bracket the rows, so rebuildRows can always
// insert starting at index 1.
QLabel* marker(QWidget* parent) {
    auto* label = new QLabel(QStringLiteral(" "), parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

ChatTranscript::ChatTranscript(ChatModel& chatModel, QWidget* parent)
    : QWidget(parent), m_chatModel(chatModel), m_scroll(new QScrollArea(this)) {
    setObjectName(QStringLiteral("chatTranscript"));
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("transcript"));
    m_rowsLayout = new QVBoxLayout(content);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(4);
    // Order in the layout: top marker, then rows, then bottom marker, then a stretch that keeps a
    // short transcript at the top.
    m_rowsLayout->addWidget(marker(content));
    m_rowsLayout->addWidget(marker(content));
    m_rowsLayout->addStretch(1);
    m_scroll->setWidget(content);
    // The content widget follows the viewport's width, and the horizontal bar stays off, so rows
    // wrap instead of scrolling sideways.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* input = new InputArea(this);
    input->setMinimumHeight(50);
    auto* inputLayout = new QVBoxLayout(input);
    inputLayout->setContentsMargins(0, 1, 0, 0);
    m_senderBar = new SenderBar(chatModel, input);
    inputLayout->addWidget(m_senderBar, 0, Qt::AlignVCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_scroll, 1);
    layout->addWidget(input);

    rebuildRows();
    // While another snippet's chat holds the client, these signals are ignored and the rows stay
    // as they were.
    const auto follow = [this] {
        if (!follows())
            return;
        rebuildRows();
        scrollToBottom();
    };
    connect(&chatModel, &ChatModel::messagesChanged, this, follow);
    connect(&chatModel, &ChatModel::conversationChanged, this, follow);
    // Every edit of the input scrolls to the end, even while the rows are not following.
    connect(&chatModel, &ChatModel::inputContentChanged, this, &ChatTranscript::scrollToBottom);
}

void ChatTranscript::setOwner(const QString& nameSpace, bool inputIsAnotherChats) {
    m_owner = nameSpace;
    m_senderBar->setOwner(nameSpace, inputIsAnotherChats);
    if (follows())
        rebuildRows();
}

// A transcript with no owner set yet always follows the model.
bool ChatTranscript::follows() const { return !m_owner || m_chatModel.holdsConversationOf(*m_owner); }

QList<MessageRow*> ChatTranscript::rows() const { return m_rows; }

// Example: rows A, B, C and messages A, B' (changed), D. Row A is kept, B's row is replaced, D
// gets a new row and C's row is deleted. A second message sharing an id finds nothing left in the
// map and gets a fresh row.
void ChatTranscript::rebuildRows() {
    // Rows whose message is unchanged are kept (with their measured state).
    QHash<QString, MessageRow*> old;
    for (MessageRow* row : std::as_const(m_rows))
        old.insert(row->currentMessage().messageId, row);
    QList<MessageRow*> rows;
    for (const ChatMessage& message : m_chatModel.messages()) {
        MessageRow* row = old.take(message.messageId);
        if (!row || !(row->currentMessage() == message)) {
            if (row)
                row->deleteLater();
            row = new MessageRow(message, m_scroll->widget());
        }
        rows << row;
    }
    for (MessageRow* gone : std::as_const(old))
        gone->deleteLater();
    // Every current row, kept or not, leaves the layout so all rows can be reinserted in message
    // order.
    for (MessageRow* row : std::as_const(m_rows))
        m_rowsLayout->removeWidget(row);
    // Between the top marker (index 0) and the bottom marker.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        m_rowsLayout->insertWidget(int(i) + 1, rows[i]);
        rows[i]->show();
    }
    m_rows = rows;
}

void ChatTranscript::scrollToBottom() {
    // Counts requests, not scrolls performed.
    ++m_scrollCount;
    // After the layout has taken the new rows in.
    QTimer::singleShot(0, this, [this] {
        QScrollBar* bar = m_scroll->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
}

void ChatTranscript::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only one delayed first scroll per widget, even if it is shown again before the timer fires.
    if (m_scrolledFirstTime || m_firstScrollPending)
        return;
    m_firstScrollPending = true;
    QTimer::singleShot(500, this, [this] {
        m_scrolledFirstTime = true;
        scrollToBottom();
    });
}

} // namespace quillmarsh
