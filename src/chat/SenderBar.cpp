/*
 * Keeps the chat input in two forms: the middle piece in the text field, and m_written, the
 * marker-joined text the bar writes into the ChatModel's input. Model input the bar did not write
 * is split anew by takeInput, and field edits go back through setInputBarText. An optional owner
 * namespace ties the bar to one conversation: followOwner, run from setOwner and on each
 * conversation change, writes the bar's text back when its conversation returns, and displaced
 * turns off editing, sending and input writes while another conversation holds the client.
 * sendMessage sends the joined prompt and clears both sides on success.
 */
#include "chat/SenderBar.h"

#include "chat/ChatModel.h"
#include "core/StandardOutput.h"
#include "ui/IconMap.h"
#include "editor/MultilineTextField.h"
#include "ui/Palette.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace quillmarsh {

SenderBar::SenderBar(ChatModel& chatModel, QWidget* parent)
    : QWidget(parent), m_chatModel(chatModel),
      m_field(new MultilineTextField(QString(), QString(), 30, 200.0,
                                     [] { StandardOutput::printLine(QStringLiteral("done")); }, this)),
      m_send(new QPushButton(tr("Send"), this)) {
    setObjectName(QStringLiteral("senderBar"));
    m_field->setMinimumHeight(30);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_send->setMinimumHeight(40);
    QFont bold = m_send->font();
    bold.setBold(true);
    m_send->setFont(bold);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    // A rounded box shows where to type (the field itself draws no frame).
    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("senderField"));
    box->setStyleSheet(QStringLiteral("#senderField { background: %1; border: 1px solid %2; border-radius: 8px; }")
                           .arg(Palette::color(QStringLiteral("UIBlockBackgroundInFront")).name(),
                                Palette::color(QStringLiteral("UIBlockBorderColor")).name()));
    auto* boxLayout = new QHBoxLayout(box);
    boxLayout->setContentsMargins(6, 2, 6, 2);
    boxLayout->addWidget(m_field);
    m_field->setParent(box);
    row->addWidget(box, 1, Qt::AlignBottom);
    row->addWidget(m_send, 0, Qt::AlignBottom);

    // The model's current input is split before any signal is connected, so the bar starts with a
    // handed-over text in its pieces.
    takeInput(m_chatModel.inputContent());
    connect(m_field, &MultilineTextField::textChanged, this, &SenderBar::setInputBarText);
    // Comparing with m_written drops the echo of the bar's own write, which would otherwise reset
    // the field; while displaced, outside text is ignored.
    connect(&m_chatModel, &ChatModel::inputContentChanged, this, [this](const QString& text) {
        // Text handed over from outside (a talk-to-assistant block) is split anew.
        if (text != m_written && !displaced())
            takeInput(text);
    });
    connect(&m_chatModel, &ChatModel::isConnectedChanged, this, &SenderBar::refreshButton);
    connect(&m_chatModel, &ChatModel::conversationChanged, this, &SenderBar::followOwner);
    connect(m_send, &QPushButton::clicked, this, &SenderBar::sendMessage);
    refreshButton();
}

SenderBar::Pieces SenderBar::split(const QString& text) {
    // E.g. "A", marker, "B" gives before "A", content "B", no after; three markers give four
    // pieces, so the whole text, markers included, becomes the content; an empty text gives an
    // empty content.
    const QStringList pieces = text.split(splitter);
    if (pieces.size() == 3)
        return {pieces[0], pieces[1], pieces[2]};
    if (pieces.size() == 2)
        return {pieces[0], pieces[1], std::nullopt};
    return {std::nullopt, text, std::nullopt};
}

void SenderBar::takeInput(const QString& text) {
    const Pieces pieces = split(text);
    m_before = pieces.before.value_or(QString());
    m_after = pieces.after.value_or(QString());
    m_inputBarText = pieces.content;
    // m_written is set to the exact text, so the model's echo of it is recognised and ignored.
    m_written = text;
    m_field->setText(m_inputBarText);
    refreshButton();
}

// Both markers are always written, even around empty outer pieces, so "hi" alone becomes marker,
// "hi", marker, which split reads back with empty before and after.
QString SenderBar::composedText() const { return m_before + splitter + m_inputBarText + splitter + m_after; }

QString SenderBar::displayText() const {
    QString text = m_inputBarText;
    if (!m_before.isEmpty())
        text.prepend(m_before + QLatin1Char('\n'));
    if (!m_after.isEmpty())
        text.append(QLatin1Char('\n') + m_after);
    return text;
}

void SenderBar::setOwner(const QString& nameSpace, bool inputIsAnotherChats) {
    m_owner = nameSpace;
    // What another snippet's open chat has typed is not this bar's to show or send.
    if (inputIsAnotherChats && !m_chatModel.holdsConversationOf(nameSpace))
        takeInput(QString());
    followOwner();
}

bool SenderBar::displaced() const {
    return m_everOwned && m_owner && !m_chatModel.holdsConversationOf(*m_owner);
}

void SenderBar::followOwner() {
    const bool owned = !m_owner || m_chatModel.holdsConversationOf(*m_owner);
    // Bound (again) after another snippet's chat held the client: the input is this bar's text.
    if (owned && (m_wasDisplaced || !m_everOwned))
        m_chatModel.setInputContent(m_written);
    m_wasDisplaced = !owned && m_everOwned;
    // Once set, m_everOwned stays set, so a later loss counts as displacement.
    m_everOwned = m_everOwned || owned;
    refreshButton();
}

void SenderBar::setInputBarText(const QString& text) {
    // Equal text returns early, which also ends any textChanged that setText below sends back.
    if (text == m_inputBarText)
        return;
    m_inputBarText = text;
    m_field->setText(text);
    m_written = composedText();
    // While displaced, the model's input belongs to another chat and is left alone.
    if (!displaced())
        m_chatModel.setInputContent(m_written);
}

void SenderBar::clear() {
    m_before.clear();
    m_after.clear();
    const bool changed = !m_inputBarText.isEmpty();
    m_inputBarText.clear();
    m_field->setText(QString());
    // The model is written only when the middle piece was non-empty; the outer pieces are cleared
    // locally either way.
    if (changed) {
        m_written = composedText();
        m_chatModel.setInputContent(m_written);
    }
    refreshButton();
}

bool SenderBar::showsPaperclip() const { return !m_before.isEmpty() || !m_after.isEmpty(); }

void SenderBar::refreshButton() {
    m_send->setIcon(showsPaperclip() ? IconMap::icon(QStringLiteral("paperclip.circle.fill"), Palette::color(QStringLiteral("blue")))
                                     : QIcon());
    // Sending needs a connection and no displacement; the field is disabled only while displaced.
    m_send->setEnabled(m_chatModel.isConnected() && !displaced());
    m_field->setEnabled(!displaced());
}

void SenderBar::sendMessage() {
    // Another snippet's chat holds the client: nothing is said under it.
    if (displaced())
        return;
    const QString input = m_chatModel.inputContent();
    const QString prompt = displayText();
    // Nothing typed and nothing handed over: nothing to say.
    if (input.isEmpty() || prompt.isEmpty())
        return;
    // The QPointer becomes null if the bar is destroyed before the send completes, so the bar's
    // clear is skipped.
    QPointer<SenderBar> self(this);
    ChatModel* model = &m_chatModel;
    model->send(prompt, [self, model](const std::optional<EvaluationError>& error) {
        if (error)
            return; // the input stays for another try
        // Clearing is deferred with the model as context, so it is skipped if the model is
        // destroyed; the model's input is cleared even when the bar is gone.
        QTimer::singleShot(0, model, [self, model] {
            model->setInputContent(QString());
            if (self)
                self->clear();
        });
    });
    // The appended user message carries the model's input with its markers, not the joined prompt;
    // the list is copied, extended and set back, also on a deferred call.
    QTimer::singleShot(0, model, [model, input] {
        QList<ChatMessage> messages = model->messages();
        messages << ChatMessage{MessageUser::you(), newChatId(), QString(), QString(), QDateTime::currentDateTimeUtc(),
                                ChatMessageType::markdown(input)};
        model->setMessages(messages);
    });
}

} // namespace quillmarsh
