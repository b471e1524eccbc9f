#pragma once

#include <QWidget>
#include <optional>

class QPushButton;

namespace quillmarsh {

class ChatModel;
class MultilineTextField;

// The input row under the transcript: a growing text field and "Send". Text
// handed over with two splitter markers is split: only the middle piece is
// edited, the others are kept aside (a paperclip on the button) and joined to
// the prompt with line feeds when it is sent.
class SenderBar : public QWidget {
    Q_OBJECT
public:
    static inline const QString splitter = QStringLiteral("---VornSplitter---");

    SenderBar(ChatModel& chatModel, QWidget* parent = nullptr);
    // Once bound to this snippet, sends and edits only while the client holds
    // its conversation (until then it takes what is handed over, as without an owner).
    // inputIsAnotherChats: the client's input was typed in another snippet's open
    // chat, so the bar starts empty rather than with it.
    void setOwner(const QString& nameSpace, bool inputIsAnotherChats);

    const QString& inputBarText() const { return m_inputBarText; }
    const QString& before() const { return m_before; }
    const QString& after() const { return m_after; }
    // before + marker + inputBarText + marker + after.
    QString composedText() const;
    // The prompt: the pieces joined by line feeds, empty outer pieces left out.
    QString displayText() const;
    void clear();
    void sendMessage();

    MultilineTextField* textField() const { return m_field; }
    QPushButton* sendButton() const { return m_send; }
    bool showsPaperclip() const;

    // The three pieces of a handed-over text: before, the edited piece, after
    // (two or three pieces; otherwise the whole text is the edited piece).
    struct Pieces {
        std::optional<QString> before;
        QString content;
        std::optional<QString> after;
    };
    static Pieces split(const QString& text);

private:
    void takeInput(const QString& text);
    void setInputBarText(const QString& text);
    void refreshButton();
    void followOwner();
    // Another snippet's chat holds the client, after this bar's was bound.
    bool displaced() const;

    ChatModel& m_chatModel;
    QString m_inputBarText;
    QString m_before;
    QString m_after;
    std::optional<QString> m_owner;
    bool m_everOwned = false;
    bool m_wasDisplaced = false;
    QString m_written; // what the bar itself last wrote into the model's input
    MultilineTextField* m_field;
    QPushButton* m_send;
};

} // namespace quillmarsh
