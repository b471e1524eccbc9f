/*
 * Implements the chat sheet: a navigation bar with a status cluster and back and close buttons,
 * over a page stack whose base page is the transcript. A counter of open screens allows only one
 * screen at a time and tells the sender bar whether the input belongs to another chat. On its
 * first show the view binds the shared ChatModel to its namespace, installs a reply handler and
 * connects. On a non-spontaneous hide or on destruction it disconnects, if it still owns the
 * conversation. Replies reach the model through zero-delay timers and are merged by message id.
 */
#include "chat/ChatView.h"

#include "chat/ChatMessage.h"
#include "chat/ChatModel.h"
#include "chat/ChatTranscript.h"
#include "core/Logger.h"
#include "core/Post.h"
#include "sheets/FunctionSheet.h"
#include "document/ProgramViewModel.h"
#include "ui/BusyIndicator.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "ui/NavigationBar.h"
#include "ui/SheetDialog.h"
#include "editor/UIOperationSection.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtNumeric>
#include <limits>

namespace quillmarsh {

namespace {

// Created on first use and shared by every log call in this file.
const Logger& viewLogger() {
    static const Logger instance(QStringLiteral("Chat"));
    return instance;
}

// Metadata attached to every error this file logs.
const LogMetadata toConsole{{QStringLiteral("showInConsole"), QStringLiteral("true")}};

// Raised in the constructor and lowered in the destructor; plain int, so only GUI-thread code may
// touch it.
int& openScreens() {
    static int count = 0; // GUI thread only
    return count;
}

// How many prompts wait before ours. The service's numbers are not trusted to be
// in order, nor to leave room for their difference.
qint64 promptsAhead(const MessageRespTicketPayload& t) {
    // Example: ticketCounter 12 and currentTicket 9 give 3. Counter 5 and current 9 give -3,
    // clamped to 0. When the subtraction overflows, the sign of the true difference chooses max or
    // 0.
    qint64 ahead = 0;
    if (qSubOverflow(t.ticketCounter, t.currentTicket, &ahead))
        return t.ticketCounter > t.currentTicket ? std::numeric_limits<qint64>::max() : 0;
    return qMax<qint64>(0, ahead);
}

void setLabelColor(QLabel* label, const QString& colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, Palette::color(colour));
    label->setPalette(p);
}

} // namespace

ChatView::ChatView(ChatModel& chatModel, QString nameSpace, QWidget* parent)
    : QWidget(parent), m_chatModel(chatModel), m_namespace(std::move(nameSpace)), m_statusIcon(new QLabel),
      m_statusText(new QLabel), m_reconnect(new QPushButton(tr("Reconnect"))), m_busy(nullptr),
      m_back(NavigationBar::symbolButton(QStringLiteral("chevron.left"), tr("Back"))),
      m_close(NavigationBar::symbolButton(QStringLiteral("xmark"), tr("Close"))), m_bar(new NavigationBar),
      m_pages(new QStackedWidget) {
    setObjectName(QStringLiteral("chatView"));
    // Text handed over to the chat (a talk-to-assistant block) comes only while no
    // chat is open; with one open, the input is what that chat's person typed.
    const bool anotherChatOpen = openScreens() > 0;
    // Raised after the check, so the check counts only the screens opened earlier.
    ++openScreens();

    auto* status = new QWidget;
    status->setObjectName(QStringLiteral("chatStatus"));
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    m_busy = new BusyIndicator(status, 20);
    m_statusText->setTextFormat(Qt::PlainText);
    m_reconnect->setObjectName(QStringLiteral("reconnectButton"));
    m_reconnect->setFlat(true);
    m_reconnect->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; }").arg(Palette::color(QStringLiteral("blue")).name()));
    statusRow->addWidget(m_statusIcon, 0, Qt::AlignVCenter);
    statusRow->addWidget(m_busy, 0, Qt::AlignVCenter);
    statusRow->addWidget(m_statusText, 0, Qt::AlignVCenter);
    statusRow->addWidget(m_reconnect, 0, Qt::AlignVCenter);

    m_back->setText(tr("Back"));
    m_back->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_back->hide();
    m_bar->setTitle(title());
    m_bar->addLeadingWidget(status);
    m_bar->addLeadingWidget(m_back);
    m_bar->addTrailingWidget(m_close);

    // Not parented here; adding it to the page stack reparents it.
    m_content = new ChatTranscript(chatModel);
    m_pages->addWidget(m_content);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_bar);
    layout->addWidget(m_pages, 1);

    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
    });
    connect(m_back, &QToolButton::clicked, this, &ChatView::pop);
    connect(m_reconnect, &QPushButton::clicked, this, &ChatView::reconnect);
    for (auto signal : {&ChatModel::isConnectedChanged, &ChatModel::isLoadingChanged})
        connect(&chatModel, signal, this, &ChatView::refreshStatus);
    connect(&chatModel, &ChatModel::ticketChanged, this, &ChatView::refreshStatus);
    connect(&chatModel, &ChatModel::conversationChanged, this, &ChatView::refreshStatus);
    // The owner must be set before the first status refresh, because status() checks which
    // conversation the model holds.
    m_content->setOwner(m_namespace, anotherChatOpen);
    refreshStatus();
}

ChatView::~ChatView() {
    // Covers a screen destroyed without being hidden; disappear() itself guards against a second
    // run.
    disappear();
    --openScreens();
}

bool ChatView::isOpen() { return openScreens() > 0; }

bool ChatView::ownsChat() const { return m_chatModel.holdsConversationOf(m_namespace); }

// Checked in this order: not owning or not connected, then a held ticket, then loading, then
// online.
ChatView::Status ChatView::status() const {
    // Another snippet's chat took the client over: this one is no longer connected.
    if (!ownsChat() || !m_chatModel.isConnected())
        return Status::disconnected;
    if (m_chatModel.ticket())
        return Status::queued;
    return m_chatModel.isLoading() ? Status::busy : Status::online;
}

// Returns the text of whichever widget refreshStatus made visible. The busy state shows only the
// spinner, so it has no text.
QString ChatView::statusText() const {
    switch (status()) {
    case Status::disconnected:
        return m_reconnect->text();
    case Status::queued:
    case Status::online:
        return m_statusText->text();
    case Status::busy:
        return QString();
    }
    return QString();
}

void ChatView::refreshStatus() {
    const Status s = status();
    const auto symbol = [this](const QString& name, const QString& colour) {
        m_statusIcon->setPixmap(IconMap::pixmap(name, 22, Palette::color(colour), devicePixelRatioF()));
    };
    m_statusIcon->setVisible(s != Status::busy);
    m_busy->setVisible(s == Status::busy);
    m_reconnect->setVisible(s == Status::disconnected);
    m_statusText->setVisible(s == Status::queued || s == Status::online);
    switch (s) {
    case Status::disconnected:
        symbol(QStringLiteral("message.circle.fill"), QStringLiteral("gray"));
        break;
    case Status::queued: {
        symbol(QStringLiteral("figure.stand.line.dotted.figure.stand"), QStringLiteral("yellow"));
        // status() returns queued only while the model holds a ticket.
        m_statusText->setText(QString::number(promptsAhead(*m_chatModel.ticket())));
        setLabelColor(m_statusText, QStringLiteral("yellow"));
        break;
    }
    case Status::busy:
        break;
    case Status::online:
        symbol(QStringLiteral("message.circle.fill"), QStringLiteral("green"));
        m_statusText->setText(tr("Online"));
        setLabelColor(m_statusText, QStringLiteral("green"));
        break;
    }
}

QWidget* ChatView::currentPage() const { return m_pages->currentWidget(); }
int ChatView::depth() const { return m_pages->count(); }

void ChatView::push(QWidget* page, const QString& pageTitle) {
    m_pages->addWidget(page);
    m_pages->setCurrentWidget(page);
    m_bar->setTitle(pageTitle);
    m_back->show();
    // Looked up by object name; the status cluster stays hidden while any page is pushed.
    m_bar->findChild<QWidget*>(QStringLiteral("chatStatus"))->hide();
}

void ChatView::pop() {
    // The base transcript page is never popped.
    if (m_pages->count() <= 1)
        return;
    QWidget* top = m_pages->widget(m_pages->count() - 1);
    m_pages->removeWidget(top);
    top->deleteLater();
    if (m_pages->count() == 1) {
        m_bar->setTitle(title());
        m_back->hide();
        m_bar->findChild<QWidget*>(QStringLiteral("chatStatus"))->show();
    }
}

void ChatView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_appeared) {
        m_appeared = true;
        appear();
    }
}

void ChatView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window is no closed sheet.
    if (!event->spontaneous() && m_appeared)
        disappear();
}

void ChatView::appear() {
    bind();
    // A failure to connect is only logged, cut to 2000 characters; the sheet stays open.
    m_chatModel.connect([](const std::optional<EvaluationError>& error) {
        if (error)
            viewLogger().error(error->message().left(2000), toConsole);
    });
}

void ChatView::bind() {
    m_chatModel.setNamespace(m_namespace);
    // The model outlives the view, so the handler may run after the view is gone; the QPointer
    // detects that.
    QPointer<ChatView> self(this);
    ChatModel* model = &m_chatModel;
    // Copied so the deferred upsert checks against this screen's snippet, not whatever the view
    // holds later.
    const QString nameSpace = m_namespace;
    m_chatModel.setOnMessage([self, model, nameSpace](const std::optional<EvaluationError>& error,
                                                      const std::optional<MessageRespPayload>& payload) {
        if (error) {
            viewLogger().error(error->fullDescription().left(2000), toConsole);
            // Any receive error closes the sheet. The close is deferred to the model's event loop,
            // after the handler has returned.
            QTimer::singleShot(0, model, [self] {
                if (self && self->m_dismiss)
                    self->m_dismiss();
            });
        }
        if (payload) {
            const ChatMessage message = assistantMessage(*payload);
            QTimer::singleShot(0, model, [model, message, nameSpace] {
                // Never into the transcript of a snippet that took the client over meanwhile.
                if (model->holdsConversationOf(nameSpace))
                    upsertMessage(*model, message);
            });
        }
    });
}

void ChatView::reconnect() {
    // The pong time-out cleared the namespace, or another snippet's chat took
    // the client over (with its own handler): bind this snippet again.
    if (ownsChat())
        m_chatModel.setNamespace(m_namespace);
    else
        bind();
    m_chatModel.connect();
}

void ChatView::disappear() {
    // Runs at most once, and only after appear().
    if (m_disappeared || !m_appeared)
        return;
    m_disappeared = true;
    // A connection that another snippet's chat took over is not this screen's to drop.
    if (ownsChat()) {
        m_chatModel.disconnect();
        ChatModel* model = &m_chatModel;
        // Cleared on a later pass of the event loop, after disconnect() has saved the transcript.
        QTimer::singleShot(0, model, [model] { model->setInputContent(QString()); });
    }
    if (m_onDisappear)
        m_onDisappear();
}

ChatMessage ChatView::assistantMessage(const MessageRespPayload& payload) {
    // Example: "\nHello" becomes "Hello", and "\n\nHi" becomes "\nHi"; only the first line feed
    // goes.
    QString text = payload.text;
    if (text.startsWith(QLatin1Char('\n')))
        text.remove(0, 1);
    return {MessageUser::assistant(), payload.id, payload.parentMessageId, payload.conversationId,
            QDateTime::currentDateTimeUtc(), ChatMessageType::markdown(text)};
}

void ChatView::upsertMessage(ChatModel& chatModel, const ChatMessage& message) {
    // Works on a copy and writes it back whole, so setMessages sees every change. With duplicate
    // ids, only the first match is replaced.
    QList<ChatMessage> messages = chatModel.messages();
    const auto found = std::find_if(messages.begin(), messages.end(),
                                    [&](const ChatMessage& m) { return m.messageId == message.messageId; });
    if (found != messages.end())
        *found = message;
    else
        messages << message;
    chatModel.setMessages(messages);
}

QDialog* ChatView::present(QWidget* window, ProgramViewModel* viewModel) {
    // A second chat anywhere is refused; the caller gets nullptr.
    if (isOpen()) {
        viewLogger().error(tr("A chat is already open in another window"), toConsole);
        return nullptr;
    }
    auto* dialog = new QDialog(window);
    dialog->setObjectName(QStringLiteral("chatSheet"));
    dialog->setWindowModality(Qt::WindowModal);
    // Window-modal over the document window and deleted when closed, which also destroys the view
    // and lowers the open count.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title());
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new ChatView(ChatModel::shared(), viewModel->program().id, dialog);
    // The dismiss callback may outlive the dialog, so it closes it only while the dialog still
    // exists.
    QPointer<QDialog> guard(dialog);
    view->setDismiss([guard] {
        if (guard)
            guard->close();
    });
    layout->addWidget(view);
    // Without a window the dialog keeps its default size and placement.
    if (window) {
        dialog->resize(window->size());
        SheetDialog::keepOnScreen(dialog, window->window());
    }
    dialog->open();
    SheetDialog::focusFirstField(view); // the message field, not the close button
    return dialog;
}

void ChatView::installFactories() {
    // The shared model is created here, on the GUI thread, so that thread owns it.
    ChatModel* shared = &ChatModel::shared(); // made here, on the GUI thread
    ProgramViewModel::setChatInputContentWriter([shared](const QString& text) {
        // Called on the run's worker thread.
        post(shared, [shared, text] { shared->setInputContent(text); });
    });
    FunctionSheet::setChatViewFactory(
        [](ProgramViewModel* viewModel, std::function<void()> onDisappear, QWidget* parent) -> QWidget* {
            // This factory throws where present() returns nullptr.
            if (isOpen())
                throw EvaluationError::unknownError(tr("A chat is already open in another window"));
            auto* view = new ChatView(ChatModel::shared(), viewModel->program().id, parent);
            // Closing resumes the waiting block, which takes the sheet down.
            view->setDismiss(onDisappear);
            // The same callback serves as both dismiss and disappear hook, so a close and a hide
            // both resume the waiting block.
            view->setOnDisappear(onDisappear);
            return view;
        });
    UIOperationSection::setSheetFactory(UIOperationSection::SheetType::chat,
                                        [](const UIOperationSection::SheetContext& c) -> QDialog* {
                                            return present(c.parent, c.viewModel);
                                        });
}

} // namespace quillmarsh
