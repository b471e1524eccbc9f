#pragma once

#include "chat/ChatFrames.h"
#include "core/EvaluationError.h"

#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quillmarsh {

class ChatModel;
class ChatTranscript;
class NavigationBar;
class ProgramViewModel;
struct ChatMessage;

// The sheet in which the user talks to the assistant about one snippet. When it
// comes on screen it binds the chat client to the snippet, installs its reply
// handler and connects; when it goes away it saves, tears the connection down
// and empties the input. One chat screen exists at a time in the application.
class ChatView : public QWidget {
    Q_OBJECT
public:
    enum class Status { disconnected, queued, busy, online };
    Q_ENUM(Status)

    ChatView(ChatModel& chatModel, QString nameSpace, QWidget* parent = nullptr);
    ~ChatView() override;

    static QString title() { return tr("Chat with Assistant"); }
    // Whether a chat screen is open somewhere in the application.
    static bool isOpen();

    // What closes the sheet that presents the screen.
    void setDismiss(std::function<void()> dismiss) { m_dismiss = std::move(dismiss); }
    // Run when the screen goes away, after its own disappearance steps.
    void setOnDisappear(std::function<void()> onDisappear) { m_onDisappear = std::move(onDisappear); }

    const QString& nameSpace() const { return m_namespace; }
    Status status() const;
    QString statusText() const;
    QPushButton* reconnectButton() const { return m_reconnect; }
    QToolButton* closeButton() const { return m_close; }
    ChatTranscript* chatContent() const { return m_content; }
    QWidget* currentPage() const;
    int depth() const;

    void handleMessage(const std::optional<EvaluationError>& error, const std::optional<MessageRespPayload>& payload);
    // Replaces the message with the same id, or appends it.
    static void upsertMessage(ChatModel& chatModel, const ChatMessage& message);
    // The assistant's message for a reply; one leading line feed is dropped.
    static ChatMessage assistantMessage(const MessageRespPayload& payload);

    // Shows a page over the transcript with a back button; pop() returns.
    void push(QWidget* page, const QString& title);
    void pop();

    // Registers the screen with the document windows: the talk-to-assistant
    // sheet, the top bar's chat button and the block's input hand-over.
    static void installFactories();
    // The top bar's chat sheet over the window; nullptr when a chat is open already.
    static class QDialog* present(QWidget* window, ProgramViewModel* viewModel);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void appear();
    // Binds the client to this snippet and installs the reply handler.
    void bind();
    // The client holds this snippet's conversation (no other chat took it over).
    bool ownsChat() const;
    void disappear();
    void reconnect();
    void refreshStatus();

    ChatModel& m_chatModel;
    QString m_namespace;
    std::function<void()> m_dismiss;
    std::function<void()> m_onDisappear;
    bool m_appeared = false;
    bool m_disappeared = false;
    QLabel* m_statusIcon;
    QLabel* m_statusText;
    QPushButton* m_reconnect;
    QWidget* m_busy;
    QToolButton* m_back;
    QToolButton* m_close;
    NavigationBar* m_bar;
    QStackedWidget* m_pages;
    ChatTranscript* m_content;
};

} // namespace quillmarsh
