/*
 * Drives the chat screen end to end against a local websocket peer. Each test opens ChatView
 * screens over one ChatModel, then feeds frames from ChatPeer or clicks in the SenderBar. It then
 * waits for the status, rows, stored history and log records to follow. The fixture's members are
 * built in order, so the endpoint override points at the peer before the model exists, and every
 * screen reports its dismissals into one counter. Later tests check the pieces on their own: how
 * the sender bar splits handed-over text on the splitter mark, how bubbles cut long text, and how
 * the detail page groups it into short blocks.
 */
#include "ChatTestSupport.h"
#include "support/LogCapture.h"
#include "support/ProseText.h"
#include "support/TempCache.h"

#include "chat/ChatHistoryStore.h"
#include "chat/ChatTranscript.h"
#include "chat/ChatView.h"
#include "chat/DetailMessageView.h"
#include "chat/LineLimitView.h"
#include "chat/MessageBubble.h"
#include "chat/MessageRow.h"
#include "chat/SenderBar.h"
#include "editor/MultilineTextField.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextEdit>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// The mark that brackets the typed part of the input content; text outside a pair of marks is
// shown as a paperclip rather than in the field.
const QString M = SenderBar::splitter;

class ChatViewTest : public ::testing::Test {
protected:
    // cacheDirectory resolves under TempCache's root (see the CommonUtility tests), so the
    // histories these tests store land in a temporary folder.
    TempCache cache;
    ChatPeer peer;
    // Declared after peer because members are built in declaration order and this reads
    // peer.url(); the model is built after it.
    ChatEndpointOverride endpoint{peer.url()};
    // Every screen a test opens is bound to this one model, which is how the takeover tests see
    // one screen's chat end another's.
    ChatModel model{quickTiming()};
    // Counts calls of each screen's dismiss callback; tests use it to tell whether a failure
    // closed the screen.
    int dismissed = 0;

    // Opens a screen bound to the given name space, sized and shown so visibility and layout
    // checks hold; the caller owns it, and resetting the pointer closes it.
    std::unique_ptr<ChatView> openScreen(const QString& nameSpace = "snippet") {
        auto view = std::make_unique<ChatView>(model, nameSpace);
        view->setDismiss([this] { ++dismissed; });
        view->resize(700, 600);
        view->show();
        return view;
    }
    // Waits, processing events, until the model's socket to the peer is up.
    void waitOnline() { WAIT_FOR(model.isConnected()); }
};

} // namespace

// Walks the status through disconnected, online, busy after a send, and queued once a ticket frame
// arrives; the queued text is ticketCounter minus currentTicket, here 12 − 9 = 3.
TEST_F(ChatViewTest, TheStatusFollowsTheClient) {
    auto view = openScreen();
    EXPECT_EQ(view->status(), ChatView::Status::disconnected);
    EXPECT_TRUE(view->reconnectButton()->isVisible());
    waitOnline();
    EXPECT_EQ(view->status(), ChatView::Status::online);
    EXPECT_EQ(view->statusText(), "Online");
    EXPECT_FALSE(view->reconnectButton()->isVisible());
    model.send("q");
    WAIT_EQ(view->status(), ChatView::Status::busy);
    peer.send(R"({"ticket":{"ticket":1,"currentTicket":9,"ticketCounter":12}})");
    WAIT_EQ(view->status(), ChatView::Status::queued);
    EXPECT_EQ(view->statusText(), "3");
    // Reconnect after a drop binds the snippet again.
    peer.lastSocket()->abort();
    WAIT_EQ(view->status(), ChatView::Status::disconnected);
    // After the abort, waits until either the screen was dismissed or the model dropped its name
    // space, then disconnects fully so the Reconnect click starts from no connection.
    WAIT_FOR(dismissed > 0 || !model.nameSpace());
    model.disconnect();
    QTest::mouseClick(view->reconnectButton(), Qt::LeftButton);
    // The click binds the name space again at once, before the second socket reaches the peer.
    EXPECT_EQ(model.nameSpace(), "snippet");
    // A second socket on the peer shows a fresh connection was made.
    WAIT_EQ(peer.sockets.size(), 2);
}

// Tickets at the ends of the 64-bit range must give a clamped count, not a wrapped one. In the
// first case counter minus current exceeds the maximum and shows 9223372036854775807. A negative
// difference, as in the second case or 9 − 12 in the third, shows 0. The last case is the plain 12
// − 9 = 3.
TEST_F(ChatViewTest, TheQueueCountOfAHostileTicketStaysInRange) {
    auto view = openScreen();
    waitOnline();
    model.send("q");
    // The largest and smallest numbers a ticket member can hold.
    const QList<std::pair<QByteArray, QString>> cases = {
        {R"({"ticket":{"ticket":1,"currentTicket":-9223372036854775808,"ticketCounter":9223372036854774784}})",
         "9223372036854775807"},
        {R"({"ticket":{"ticket":1,"currentTicket":9223372036854774784,"ticketCounter":-9223372036854775808}})", "0"},
        {R"({"ticket":{"ticket":1,"currentTicket":12,"ticketCounter":9}})", "0"},
        {R"({"ticket":{"ticket":1,"currentTicket":9,"ticketCounter":12}})", "3"},
    };
    for (const auto& [frame, caseText] : cases) {
        const QString text = caseText;
        peer.send(QString::fromLatin1(frame));
        WAIT_EQ(view->statusText(), text);
        // Each frame keeps the screen queued; only the count changes.
        EXPECT_EQ(view->status(), ChatView::Status::queued);
    }
}

// A reply frame becomes one assistant message whatever its role field says, with one leading line
// feed dropped ("\n\nfirst\n" becomes "\nfirst\n"). A second frame with the same id "R" replaces
// that message instead of adding one, and "\r\nagain" is kept as sent.
TEST_F(ChatViewTest, RepliesBecomeAssistantMessagesReplacedById) {
    auto view = openScreen();
    waitOnline();
    peer.send(R"({"payload":{"role":"system","parentMessageId":"P","id":"R","conversationId":"C","text":"\n\nfirst\n"}})");
    WAIT_EQ(model.messages().size(), 1);
    const ChatMessage first = model.messages()[0];
    EXPECT_EQ(first.sender.displayName, "ChatGPT");
    EXPECT_EQ(first.sender.senderId, "CHAT_GPT");
    EXPECT_EQ(first.type, ChatMessageType::markdown("\nfirst\n"));
    EXPECT_EQ(first.conversationId, "C");
    peer.send(R"({"payload":{"role":"assistant","parentMessageId":"P","id":"R","conversationId":"C","text":"\r\nagain"}})");
    WAIT_EQ(model.messages()[0].type, ChatMessageType::markdown("\r\nagain"));
    EXPECT_EQ(model.messages().size(), 1);
    ASSERT_EQ(view->chatContent()->rows().size(), 1);
    // The single row shows the assistant's avatar; user rows do not, as the bubble test checks.
    EXPECT_TRUE(view->chatContent()->rows()[0]->showsAvatar());
}

// An empty frame is a receive failure: it is logged under the Chat category, marked for the
// console, and dismisses the screen exactly once.
TEST_F(ChatViewTest, AReceiveFailureIsLoggedAndClosesTheScreen) {
    LogCapture log;
    auto view = openScreen();
    waitOnline();
    model.setInputContent("typed");
    peer.send("{}");
    WAIT_EQ(dismissed, 1);
    const auto records = log.records("Chat");
    ASSERT_FALSE(records.isEmpty());
    EXPECT_EQ(records.last().message, R"(unknownError("payload is empty"))");
    EXPECT_EQ(records.last().metadata.value("showInConsole"), "true");
    // Once the screen is gone the model holds no name space or socket, and the typed input is
    // cleared later, hence the wait.
    view.reset(); // the presenter closes it
    EXPECT_FALSE(model.nameSpace());
    EXPECT_FALSE(model.webSocketTask());
    WAIT_EQ(model.inputContent(), QString());
}

TEST_F(ChatViewTest, AServiceThatCannotBeReachedLeavesTheScreenOpenToReconnect) {
    // Takes a free local port and closes it again, so connecting to it is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    ChatEndpointOverride unreachable(QStringLiteral("ws://127.0.0.1:%1/websocket").arg(closed.serverPort()));
    closed.close();
    LogCapture log;
    auto view = openScreen();
    WAIT_FOR(!log.records("Chat").isEmpty());
    // Gives a late dismissal time to show up before checking that none came.
    QTest::qWait(200);
    EXPECT_EQ(dismissed, 0);
    const auto records = log.records("Chat");
    // Exactly one record: the refusal is not logged again within the wait.
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records[0].message.contains("Connection refused")) << records[0].message.toStdString();
    EXPECT_EQ(records[0].metadata.value("showInConsole"), "true");
    EXPECT_EQ(view->status(), ChatView::Status::disconnected);
    EXPECT_TRUE(view->reconnectButton()->isVisible());

    // Once the service is there, Reconnect brings the chat online.
    ChatEndpointOverride back(peer.url());
    QTest::mouseClick(view->reconnectButton(), Qt::LeftButton);
    WAIT_EQ(view->status(), ChatView::Status::online);
    EXPECT_EQ(dismissed, 0);
}

// ChatView allows one open screen at a time: present() refuses a second, logs "already open" and
// returns null, and isOpen() turns false once the screen is destroyed.
TEST_F(ChatViewTest, OnlyOneChatScreenAtATime) {
    auto view = openScreen();
    EXPECT_TRUE(ChatView::isOpen());
    LogCapture log;
    EXPECT_EQ(ChatView::present(nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.contains("already open"));
    view.reset();
    EXPECT_FALSE(ChatView::isOpen());
}

TEST_F(ChatViewTest, ASecondSnippetsChatEndsTheFirstsAndNothingCrosses) {
    // Each prompt is answered on the socket that sent it, in a conversation named
    // after it; "a2" is answered with an error frame in the second case.
    struct Case {
        const char* name;
        bool errorFrame;
    };
    for (const Case& c : {Case{"an answer", false}, Case{"an error", true}}) {
        SCOPED_TRACE(c.name);
        // The names carry the case's flag, so the second pass writes fresh history files rather
        // than those of the first.
        const QString aName = QStringLiteral("a-%1").arg(int(c.errorFrame));
        const QString bName = QStringLiteral("b-%1").arg(int(c.errorFrame));
        // The script captures c and the loop's locals by reference, so each pass replaces it
        // before they change.
        peer.script = [&](QWebSocket& socket, const QJsonObject& frame) {
            const QString prompt = frame.value("prompt").toString();
            if (prompt == "a2" && c.errorFrame)
                socket.sendTextMessage(R"({"error":"to a2"})");
            else
                socket.sendTextMessage(
                    QString(R"({"payload":{"role":"assistant","parentMessageId":"P","id":"R-%1","conversationId":"C-%1","text":"to %1"}})")
                        .arg(prompt));
        };
        // Types into the bar's text view and clicks Send, as a user would.
        const auto say = [](ChatView& view, const QString& text) {
            SenderBar* bar = view.chatContent()->senderBar();
            QTest::keyClicks(bar->textField()->textView(), text);
            QTest::mouseClick(bar->sendButton(), Qt::LeftButton);
        };
        // Message ids in the order of the screen's rows.
        const auto ids = [](ChatView& view) {
            QStringList out;
            for (MessageRow* row : view.chatContent()->rows())
                out << row->currentMessage().messageId;
            return out;
        };
        const auto texts = [](const QList<ChatMessage>& messages) {
            QStringList out;
            for (const ChatMessage& m : messages)
                out << m.type.value();
            return out;
        };
        // Texts of the messages the screen's rows currently show.
        const auto rowTexts = [&](ChatView& view) {
            QList<ChatMessage> messages;
            for (MessageRow* row : view.chatContent()->rows())
                messages << row->currentMessage();
            return texts(messages);
        };

        auto a = openScreen(aName);
        waitOnline();
        say(*a, "a1");
        // Two rows: the prompt "a1" and its reply.
        WAIT_EQ(a->chatContent()->rows().size(), 2);

        // b's screen opens the moment a's reply to "a2" is received under a, before
        // it is handed to a's screen: the reply stays a's and is never shown or
        // stored under b.
        std::unique_ptr<ChatView> b;
        QStringList aShown;
        // Fires when loading ends, which is when a's reply to "a2" arrives; the !b guard keeps it
        // from opening b twice.
        const auto opener = QObject::connect(&model, &ChatModel::isLoadingChanged, [&](bool loading) {
            if (!loading && !b) {
                // Taken before b opens, so it records a's transcript as it stood: a1, its reply
                // and a2, three rows.
                aShown = ids(*a);
                b = openScreen(bName);
                // b's chat ends a's (saved, shown as no longer connected).
                EXPECT_EQ(a->status(), ChatView::Status::disconnected);
                EXPECT_FALSE(a->chatContent()->senderBar()->sendButton()->isEnabled());
            }
        });
        say(*a, "a2");
        WAIT_FOR(b != nullptr);
        // The handler holds references to this pass's locals, so it is disconnected before they go
        // out of scope and before b's own prompts change loading.
        QObject::disconnect(opener);
        EXPECT_EQ(peer.prompts().last().value("prompt").toString(), "a2");
        EXPECT_EQ(aShown.size(), 3);

        WAIT_EQ(b->status(), ChatView::Status::online);
        EXPECT_EQ(a->status(), ChatView::Status::disconnected);
        say(*b, "b1");
        WAIT_FOR(ids(*b).contains("R-b1"));
        // Two rows, b1 and its reply; nothing carried over from a.
        EXPECT_EQ(ids(*b).size(), 2);
        EXPECT_FALSE(rowTexts(*b).contains("to a2"));
        // The model now holds only b's conversation; a's messages stay with a's screen.
        EXPECT_EQ(model.messages().size(), 2);
        // b's first prompt starts (names) its own conversation.
        const QString bConversation = peer.prompts().last().value("conversationId").toString();
        EXPECT_FALSE(bConversation.isEmpty());
        // Every earlier prompt was a's and used another conversation id, so b's first prompt began
        // a new one.
        for (const QJsonObject& prompt : peer.prompts().mid(0, peer.prompts().size() - 1))
            EXPECT_NE(prompt.value("conversationId").toString(), bConversation);
        EXPECT_EQ(peer.prompts().last().value("prompt").toString(), "b1");
        // a's screen keeps a's transcript.
        EXPECT_EQ(ids(*a), aShown);

        // Closing a's screen leaves b's connection alone.
        a.reset();
        EXPECT_TRUE(model.isConnected());
        EXPECT_EQ(model.nameSpace(), bName);
        EXPECT_EQ(b->status(), ChatView::Status::online);
        say(*b, "b2");
        WAIT_FOR(ids(*b).contains("R-b2"));
        // b's second prompt goes on in the conversation its first reply named, "C-b1".
        EXPECT_EQ(peer.prompts().last().value("conversationId").toString(), "C-b1");
        b.reset();
        // Lets the history writes finish before the stores are read back.
        model.waitForHistory();

        // Each transcript is in its own snippet's file, whole.
        const auto storedIn = [](const QString& nameSpace) {
            // Reads a snippet's stored transcript straight from its database, apart from any
            // screen.
            return ChatHistoryStore().openDatabase(nameSpace)->messages;
        };
        QStringList aStored;
        for (const ChatMessage& m : storedIn(aName))
            aStored << m.messageId;
        // a's file holds exactly what a showed before b opened, so the late reply to "a2" was not
        // stored under a.
        EXPECT_EQ(aStored, aShown);
        const QList<ChatMessage> bStored = storedIn(bName);
        EXPECT_FALSE(texts(bStored).contains("to a2"));
        // Four messages, with b's replies at positions 1 and 3.
        ASSERT_EQ(bStored.size(), 4);
        EXPECT_EQ(bStored[1].messageId, "R-b1");
        EXPECT_EQ(bStored[3].messageId, "R-b2");
    }
}

// Opening b takes the shared chat from a. a's Reconnect then takes it back, restoring a's own
// typed text into the model, while b's screen stays disconnected but keeps its text.
TEST_F(ChatViewTest, ReconnectOnAScreenWhoseChatWasTakenOverTakesItBack) {
    peer.script = [](QWebSocket& socket, const QJsonObject& frame) {
        const QString prompt = frame.value("prompt").toString();
        socket.sendTextMessage(
            QString(R"({"payload":{"role":"assistant","parentMessageId":"P","id":"R-%1","conversationId":"C","text":"to %1"}})")
                .arg(prompt));
    };
    auto a = openScreen("snippet-a");
    waitOnline();
    SenderBar* aBar = a->chatContent()->senderBar();
    QTest::keyClicks(aBar->textField()->textView(), "half typed in a");
    auto b = openScreen("snippet-b");
    WAIT_EQ(b->status(), ChatView::Status::online);
    SenderBar* bBar = b->chatContent()->senderBar();
    // b starts with an empty field although a had typed; a new screen does not inherit another's
    // input.
    EXPECT_EQ(bBar->textField()->text(), "");
    bBar->textField()->setText("typed in b");
    // Text set in the field is stored in the model wrapped in a pair of marks.
    EXPECT_EQ(model.inputContent(), M + "typed in b" + M);
    EXPECT_EQ(aBar->textField()->text(), "half typed in a");
    // a keeps its text but cannot edit it while another screen holds the chat.
    EXPECT_FALSE(aBar->textField()->isEnabled());

    // a takes the chat back: b's ends, a's own text and conversation go on.
    QTest::mouseClick(a->reconnectButton(), Qt::LeftButton);
    WAIT_EQ(a->status(), ChatView::Status::online);
    EXPECT_EQ(b->status(), ChatView::Status::disconnected);
    EXPECT_FALSE(bBar->sendButton()->isEnabled());
    EXPECT_EQ(model.nameSpace(), "snippet-a");
    // a's half-typed text is back in the model, marked, so the next send sends it.
    EXPECT_EQ(model.inputContent(), M + "half typed in a" + M);
    QTest::mouseClick(aBar->sendButton(), Qt::LeftButton);
    WAIT_EQ(a->chatContent()->rows().size(), 2);
    EXPECT_EQ(peer.prompts().last().value("prompt").toString(), "half typed in a");
    // Nothing b typed was ever sent, so its screen shows no rows.
    EXPECT_TRUE(b->chatContent()->rows().isEmpty());
    EXPECT_EQ(bBar->textField()->text(), "typed in b");
    // Closing b, whose chat was taken over, leaves a's connection alone.
    b.reset();
    EXPECT_TRUE(model.isConnected());
    EXPECT_EQ(a->status(), ChatView::Status::online);
}

// a's text must not leak into b, neither before nor after b is online, and b's first prompt must
// not carry it.
TEST_F(ChatViewTest, ANewChatScreenDoesNotTakeWhatAnotherSnippetsChatHasTyped) {
    peer.script = [](QWebSocket& socket, const QJsonObject& frame) {
        socket.sendTextMessage(
            QString(R"({"payload":{"role":"assistant","parentMessageId":"P","id":"R-%1","conversationId":"C","text":"to %1"}})")
                .arg(frame.value("prompt").toString()));
    };
    auto a = openScreen("snippet-a");
    waitOnline();
    QTest::keyClicks(a->chatContent()->senderBar()->textField()->textView(), "half typed in a");
    auto b = openScreen("snippet-b");
    SenderBar* bBar = b->chatContent()->senderBar();
    EXPECT_EQ(bBar->textField()->text(), "");
    WAIT_EQ(b->status(), ChatView::Status::online);
    EXPECT_EQ(bBar->textField()->text(), "");
    // The model's input is empty rather than holding a's marked text.
    EXPECT_EQ(model.inputContent(), "");
    // Send on the empty field says nothing; b's first prompt is its own text alone
    // (the socket keeps the order, so anything the first click sent would come first).
    QTest::mouseClick(bBar->sendButton(), Qt::LeftButton);
    QTest::keyClicks(bBar->textField()->textView(), "b1");
    QTest::mouseClick(bBar->sendButton(), Qt::LeftButton);
    WAIT_FOR(model.messages().size() == 2 && model.messages()[1].messageId == "R-b1");
    EXPECT_EQ(b->chatContent()->rows().size(), 2);
    // Only one prompt: the click on the empty field sent nothing.
    ASSERT_EQ(peer.prompts().size(), 1);
    EXPECT_EQ(peer.prompts()[0].value("prompt").toString(), "b1");
    // The user's message is stored with marks around what was typed, while the prompt sent was the
    // plain "b1".
    EXPECT_EQ(model.messages()[0].type, ChatMessageType::markdown(M + "b1" + M));
    EXPECT_EQ(a->chatContent()->senderBar()->textField()->text(), "half typed in a");
}

// Each case gives the handed-over input content, the text the bar's field shows, whether a
// paperclip stands for text outside the field, and the prompt the bar would send. With one or two
// marks the field holds the part after the first mark, up to the next one. With three marks
// nothing is split, so the whole text stays in the field and is sent with its marks. An empty
// typed part still shows a paperclip.
TEST_F(ChatViewTest, TheSenderBarSplitsHandedOverText) {
    struct Case {
        QString input;
        QString field;
        bool paperclip;
        QString prompt;
    };
    const QList<Case> cases{
        {"A" + M + "B" + M + "C", "B", true, "A\nB\nC"},
        {"A" + M + "B", "B", true, "A\nB"},
        {"plain", "plain", false, "plain"},
        {"A" + M + "B" + M + "C" + M + "D", "A" + M + "B" + M + "C" + M + "D", false, "A" + M + "B" + M + "C" + M + "D"},
        {"A" + M + M, "", true, "A\n"},
    };
    for (const Case& c : cases) {
        model.setInputContent(c.input);
        // A bar reads the model's input content when it is built, so each case builds its own.
        SenderBar bar(model);
        EXPECT_EQ(bar.textField()->text(), c.field) << c.input.toStdString();
        EXPECT_EQ(bar.showsPaperclip(), c.paperclip) << c.input.toStdString();
        EXPECT_EQ(bar.displayText(), c.prompt) << c.input.toStdString();
    }
}

TEST_F(ChatViewTest, SendingSendsThePromptAndRecordsTheMarkedText) {
    LogCapture log;
    model.setInputContent("before" + M + "middle" + M + "after");
    auto view = openScreen();
    SenderBar* bar = view->chatContent()->senderBar();
    // Send stays disabled until the model is online.
    EXPECT_FALSE(bar->sendButton()->isEnabled());
    waitOnline();
    EXPECT_TRUE(bar->sendButton()->isEnabled());
    QTest::mouseClick(bar->sendButton(), Qt::LeftButton);
    WAIT_EQ(peer.prompts().size(), 1);
    // In the prompt each mark becomes a line feed, while the recorded message keeps the marks.
    EXPECT_EQ(peer.prompts()[0].value("prompt").toString(), "before\nmiddle\nafter");
    WAIT_EQ(model.messages().size(), 1);
    EXPECT_EQ(model.messages()[0].type, ChatMessageType::markdown("before" + M + "middle" + M + "after"));
    EXPECT_EQ(model.messages()[0].sender.senderId, "YOU");
    // After sending, the bar clears both the field and the paperclip.
    WAIT_FOR(bar->textField()->text().isEmpty() && !bar->showsPaperclip());

    // Typing into the empty bar marks the typed text.
    QTest::keyClicks(bar->textField()->textView(), "x");
    EXPECT_EQ(model.inputContent(), M + "x" + M);
    // Return gives up the focus and sends nothing.
    QTest::keyClick(bar->textField()->textView(), Qt::Key_Return);
    EXPECT_TRUE(log.lines().contains("done"));
    // The field keeps the typed "x" after Return.
    EXPECT_EQ(bar->textField()->text(), "x");
    QTest::mouseClick(bar->sendButton(), Qt::LeftButton);
    WAIT_EQ(peer.prompts().size(), 2);
    EXPECT_EQ(peer.prompts()[1].value("prompt").toString(), "x");
    WAIT_EQ(model.messages().size(), 2);
    // This message was typed into an empty bar, so its whole text sits between marks.
    EXPECT_EQ(model.messages()[1].type.value(), M + "x" + M);

    // Nothing to say: nothing sent, nothing recorded.
    model.setInputContent(M + M);
    QTest::mouseClick(bar->sendButton(), Qt::LeftButton);
    // A short wait, so that a prompt, had one been sent, would have reached the peer.
    QTest::qWait(50);
    EXPECT_EQ(peer.prompts().size(), 2);
    EXPECT_EQ(model.messages().size(), 2);
}

// The first message has text before its typed part, the second has only typed text, and the third
// is an assistant reply whose markdown is shown as plain text.
TEST_F(ChatViewTest, BubblesShowTheTypedPartAndOpenTheDetails) {
    model.setMessages({userMessage("A" + M + "typed" + M), userMessage(M + "only typed" + M),
                       assistantMessage("**not formatted**", "R", "C")});
    auto view = openScreen();
    const auto rows = view->chatContent()->rows();
    ASSERT_EQ(rows.size(), 3);
    MessageBubble* first = rows[0]->bubble();
    // The bubble shows only the typed part; the text before it is shown as a paperclip.
    EXPECT_EQ(first->contentMessage(), "typed");
    EXPECT_TRUE(first->showsPaperclipBefore());
    EXPECT_FALSE(first->showsPaperclipAfter());
    EXPECT_TRUE(first->isCurrentUser());
    EXPECT_FALSE(rows[0]->showsAvatar());
    EXPECT_FALSE(rows[1]->bubble()->showsPaperclipBefore());
    EXPECT_FALSE(rows[1]->bubble()->showsPaperclipAfter());
    EXPECT_EQ(rows[2]->bubble()->lineLimitView()->textLabel()->text(), "**not formatted**");
    EXPECT_EQ(rows[2]->bubble()->lineLimitView()->textLabel()->textFormat(), Qt::PlainText);
    EXPECT_FALSE(rows[2]->bubble()->isCurrentUser());

    // A click inside the bubble pushes its detail page onto the view's page stack; pop() returns
    // to the chat.
    QTest::mouseClick(rows[1]->bubble(), Qt::LeftButton, {}, QPoint(4, 4));
    auto* detail = qobject_cast<DetailMessageView*>(view->currentPage());
    ASSERT_TRUE(detail);
    // No "Payload Before" section, as this message has nothing before its typed part.
    EXPECT_EQ(detail->sectionTitles(), (QStringList{"Content", "", "Actions"}));
    QTest::mouseClick(detail->copyButton(), Qt::LeftButton);
    // Copy turns the marks into line feeds: M + "only typed" + M becomes "\nonly typed\n".
    EXPECT_EQ(QApplication::clipboard()->text(), "\nonly typed\n");
    view->pop();
    EXPECT_EQ(view->currentPage(), view->chatContent());

    rows[0]->bubble()->openDetail();
    detail = qobject_cast<DetailMessageView*>(view->currentPage());
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->sectionTitles(), (QStringList{"Payload Before", "Content", "", "Actions"}));
    // For the first message the copied text is "A\ntyped\n".
    EXPECT_EQ(detail->copiedText(), "A\ntyped\n");
}

// Both messages have thirty lines; only the one sent a minute ago starts cut, while the fresh one
// starts whole.
TEST_F(ChatViewTest, OldLongMessagesAreCutToTenLines) {
    QStringList lines;
    for (int i = 0; i < 30; ++i)
        lines << QString("line %1").arg(i);
    ChatMessage old = assistantMessage(lines.join('\n'), "OLD", "C");
    old.sentDate = QDateTime::currentDateTimeUtc().addSecs(-60);
    ChatMessage young = assistantMessage(lines.join('\n'), "NEW", "C");
    model.setMessages({old, young});
    auto view = openScreen();
    const auto rows = view->chatContent()->rows();
    LineLimitView* cut = rows[0]->bubble()->lineLimitView();
    LineLimitView* whole = rows[1]->bubble()->lineLimitView();
    EXPECT_FALSE(cut->showAll());
    EXPECT_TRUE(whole->showAll());
    // The "more" control depends on layout, so the test waits for it rather than checking at once.
    WAIT_FOR(cut->showsMore());
    EXPECT_LT(cut->textLabel()->height(), whole->textLabel()->height());
    EXPECT_FALSE(whole->showsMore());
}

namespace {

// Blocks of the long-text view that were laid out.
int laidOutBlocks(QPlainTextEdit* view) {
    int laidOut = 0;
    for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
        laidOut += block.layout() && block.layout()->lineCount() > 0;
    return laidOut;
}

} // namespace

// For a 256 KiB reply, with and without line breaks, the bubble label holds only a bounded prefix,
// and the detail page's text edit lays out few blocks.
TEST_F(ChatViewTest, ALongReplyLaysOutABoundedPartAndIsReadWholeOnItsDetailPage) {
    for (const bool lineBreaks : {true, false}) {
        SCOPED_TRACE(lineBreaks ? "lines" : "one paragraph");
        const QString text = proseText(256 * 1024, lineBreaks);
        model.setMessages({assistantMessage(text, "R", "C")});
        auto view = openScreen();
        const auto rows = view->chatContent()->rows();
        ASSERT_EQ(rows.size(), 1);
        LineLimitView* shown = rows[0]->bubble()->lineLimitView();
        // Even with showAll true, the label holds at most shownCharacters.
        EXPECT_TRUE(shown->showAll()); // a fresh reply
        EXPECT_LE(shown->textLabel()->text().size(), LineLimitView::shownCharacters);
        EXPECT_TRUE(text.startsWith(shown->textLabel()->text()));
        WAIT_FOR(shown->isVisible());
        EXPECT_TRUE(shown->showsMore());

        rows[0]->bubble()->openDetail();
        auto* detail = qobject_cast<DetailMessageView*>(view->currentPage());
        ASSERT_TRUE(detail);
        auto* whole = detail->findChild<QPlainTextEdit*>();
        ASSERT_TRUE(whole);
        // Layout happens only once the window is exposed and events are processed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        QApplication::processEvents();
        // Only the blocks on screen are laid out, however long the text.
        EXPECT_GT(whole->document()->blockCount(), 100);
        EXPECT_GT(laidOutBlocks(whole), 0);
        EXPECT_LT(laidOutBlocks(whole), 20);
        // Without line breaks the detail page splits the paragraph into short blocks (see
        // inShortBlocks), so only the text with lines reads back verbatim.
        if (lineBreaks) {
            EXPECT_TRUE(whole->toPlainText() == text);
        }
        // The copied text is the whole reply between line feeds, whatever the page laid out.
        EXPECT_TRUE(detail->copiedText() == "\n" + text + "\n");
        view.reset();
    }
}

// hundredLines is shownLines lines of "line\n": exactly those lines are kept whole, and one line
// more cuts back to the last full line without its line feed. A line wider than shownCharacters is
// cut at that count, unless an earlier line end exists ("short"). Words are cut at the last space:
// shownCharacters / 5 copies of "word ", without the trailing space. A surrogate pair that would
// straddle the limit is dropped whole, leaving shownCharacters − 1 characters.
TEST(LineLimitViewBounds, TheBubbleShowsTheStartWithinItsBoundsCutAtALineEnd) {
    const qsizetype chars = LineLimitView::shownCharacters;
    const qsizetype lines = LineLimitView::shownLines;
    const QString hundredLines = QStringLiteral("line\n").repeated(lines);
    const QString wideLine = QString(chars + 10, QLatin1Char('w'));
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    const QList<Case> cases{
        {"short", "a\nb", "a\nb"},
        {"exactly the lines, ending in a line feed", hundredLines, hundredLines},
        {"one line more", hundredLines + "more", hundredLines.chopped(1)},
        {"one wide line", wideLine, wideLine.left(chars)},
        {"a wide line after a short one", "short\n" + wideLine, "short"},
        {"one paragraph of words", QStringLiteral("word ").repeated(chars), QStringLiteral("word ").repeated(chars / 5).chopped(1)},
        {"a pair of surrogates at the cut", QString(chars - 1, QLatin1Char('a')) + QString::fromUcs4(U"\U0001F600"),
         QString(chars - 1, QLatin1Char('a'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LineLimitView::boundedPart(c.text).toString(), c.expected) << c.name;
}

// Within a block, line feeds become line separators, blocks are joined by line feeds, and no block
// exceeds 2000 characters. Turning the separators back recovers the text exactly when no line is
// too long, and otherwise only extra line feeds remain. The empty text and a lone line feed are
// covered too.
TEST(DetailMessageBlocks, LongTextIsGroupedInShortBlocksThatReadBackAsTheText) {
    const QString longLine = proseText(9000, false);
    const QList<QString> texts{proseText(50'000, true), longLine, "a\n\nb\n" + longLine + "\nc", "", "\n"};
    for (const QString& text : texts) {
        const QString blocks = DetailMessageView::inShortBlocks(text);
        for (const QString& block : blocks.split(QLatin1Char('\n')))
            EXPECT_LE(block.size(), 2000);
        QString readBack = blocks;
        readBack.replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
        // Lines that fit a block read back unchanged; a longer one only gains line feeds.
        if (!text.contains(longLine)) {
            EXPECT_TRUE(readBack == text);
        }
        EXPECT_TRUE(QString(readBack).remove(QLatin1Char('\n')) == QString(text).remove(QLatin1Char('\n')));
    }
}
