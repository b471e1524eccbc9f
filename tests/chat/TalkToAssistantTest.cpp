/*
 * Runs a two-statement snippet through the function sheet presenter: a script hands a question on,
 * and a talk-to-assistant block opens the chat sheet with it prefilled. The user adds to it and
 * sends, and the run completes only once the chat is closed. A second run while another ChatView
 * is open must fail with a stated reason. The peer answers each prompt with a reply whose parent
 * is that prompt's message id.
 */
#include "ChatTestSupport.h"
#include "support/TempCache.h"

#include "chat/ChatView.h"
#include "chat/SenderBar.h"
#include "chat/ChatTranscript.h"
#include "sheets/FunctionSheet.h"
#include "sheets/FunctionSheetPresenter.h"
#include "document/ProgramViewModel.h"
#include "editor/MultilineTextField.h"
#include "script/JavascriptEvaluator.h"

#include <QMainWindow>
#include <QPushButton>
#include <QTextEdit>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// A snippet whose script hands a question to a talk-to-assistant block.
Program askingSnippet(const QString& question) {
    // The script calls NativeCommunication.done with the question as a JSON string literal:
    // QJsonArray serializes "[...]" compactly, and mid(1).chopped(1) removes the brackets, leaving
    // the quoted, escaped string.
    Expression script;
    script.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    script.returnType = {TypeAnnotion(DataType::string)};
    script.code = QStringLiteral("NativeCommunication.done([%1], function (error) {});")
                      .arg(QString::fromUtf8(QJsonDocument(QJsonArray{question}).toJson(QJsonDocument::Compact)).mid(1).chopped(1))
                      .toUtf8();
    Expression talk;
    talk.type = ASTType::evalTalkToAssistantFunctionCallExpression;
    // The block takes the script's string result as its input.
    talk.params = {TypeAnnotion(DataType::string)};
    talk.returnType = {TypeAnnotion(DataType::string)};
    Program program;
    program.statements = {script, talk};
    return program;
}

} // namespace

TEST(TalkToAssistant, TheBlocksInputIsAskedAndTheRunGoesOnWhenTheChatCloses) {
    TempCache cache;
    ChatPeer peer;
    peer.script = [](QWebSocket& socket, const QJsonObject& frame) {
        MessageResp reply;
        reply.payload = MessageRespPayload{"assistant", frame.value("messageId").toString(), "REPLY-1", "CONV-1",
                                           "\nIt is 4."};
        socket.sendTextMessage(QString::fromUtf8(reply.toData()));
    };
    ChatEndpointOverride endpoint(peer.url());
    // Both installs must come before run(), which needs the script runtime and the factories
    // ChatView installs.
    installJavascriptRuntime();
    ChatView::installFactories();

    const QString question = "What is 2 + 2?";
    ProgramViewModel viewModel(askingSnippet(question));
    QMainWindow window;
    window.resize(900, 700);
    window.show();
    FunctionSheetPresenter presenter(&viewModel, &window);
    std::optional<QString> outcome;
    // True means the run started; outcome stays empty until its completion callback fires.
    ASSERT_TRUE(viewModel.run([&](std::exception_ptr error) {
        outcome = error ? toEvaluationError(error).fullDescription() : QStringLiteral("success");
    }));

    ChatView* chat = nullptr;
    // The sheet appears only after the script has run, so the test polls for up to 20 s.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        chat = presenter.sheet() ? qobject_cast<ChatView*>(presenter.sheet()->content()) : nullptr;
        return chat != nullptr;
    }, 20000));
    SenderBar* bar = chat->chatContent()->senderBar();
    WAIT_EQ(bar->textField()->text(), question);
    WAIT_FOR(bar->sendButton()->isEnabled());
    // The field is prefilled with the question; moving the cursor to the end makes the typed words
    // append.
    bar->textField()->textView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(bar->textField()->textView(), " Briefly.");
    const QString M = SenderBar::splitter;
    // The extended text is still one typed part, wrapped in marks.
    EXPECT_EQ(ChatModel::shared().inputContent(), M + question + " Briefly." + M);
    QTest::mouseClick(bar->sendButton(), Qt::LeftButton);

    WAIT_EQ(peer.prompts().size(), 1);
    EXPECT_EQ(peer.prompts()[0].value("prompt").toString(), question + " Briefly.");
    WAIT_EQ(ChatModel::shared().messages().size(), 2);
    // The reply's leading line feed is dropped in the stored message.
    EXPECT_EQ(ChatModel::shared().messages()[1].type, ChatMessageType::markdown("It is 4."));
    EXPECT_EQ(chat->chatContent()->rows().size(), 2);
    // The run is still waiting, because the block finishes only when the chat closes.
    EXPECT_FALSE(outcome);

    QTest::mouseClick(chat->closeButton(), Qt::LeftButton);
    WAIT_FOR(outcome.has_value());
    EXPECT_EQ(*outcome, "success");
    WAIT_FOR(!presenter.sheet());
    EXPECT_FALSE(ChatView::isOpen());
    // Closing also clears the shared model's typed input.
    EXPECT_EQ(ChatModel::shared().inputContent(), "");

    // A second request while another chat is open is refused with a reason.
    ChatView other(ChatModel::shared(), "elsewhere");
    ProgramViewModel second(askingSnippet("again"));
    FunctionSheetPresenter secondPresenter(&second, &window);
    std::optional<QString> refused;
    ASSERT_TRUE(second.run([&](std::exception_ptr error) {
        refused = error ? toEvaluationError(error).fullDescription() : QStringLiteral("success");
    }));
    WAIT_FOR(refused.has_value());
    EXPECT_EQ(*refused, R"(unknownError("A chat is already open in another window"))");
}
