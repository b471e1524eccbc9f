#include "ChatTestSupport.h"
#include "support/TempCache.h"

#include "chat/ChatView.h"
#include "chat/SenderBar.h"
#include "chat/VornChatView.h"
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
    Expression script;
    script.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    script.returnType = {TypeAnnotion(DataType::string)};
    script.code = QStringLiteral("NativeCommunication.done([%1], function (error) {});")
                      .arg(QString::fromUtf8(QJsonDocument(QJsonArray{question}).toJson(QJsonDocument::Compact)).mid(1).chopped(1))
                      .toUtf8();
    Expression talk;
    talk.type = ASTType::evalTalkToAssistantFunctionCallExpression;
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
    installJavascriptRuntime();
    ChatView::installFactories();

    const QString question = "What is 2 + 2?";
    ProgramViewModel viewModel(askingSnippet(question));
    QMainWindow window;
    window.resize(900, 700);
    window.show();
    FunctionSheetPresenter presenter(&viewModel, &window);
    std::optional<QString> outcome;
    ASSERT_TRUE(viewModel.run([&](std::exception_ptr error) {
        outcome = error ? toEvaluationError(error).fullDescription() : QStringLiteral("success");
    }));

    ChatView* chat = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        chat = presenter.sheet() ? qobject_cast<ChatView*>(presenter.sheet()->content()) : nullptr;
        return chat != nullptr;
    }, 20000));
    SenderBar* bar = chat->chatContent()->senderBar();
    QTRY_COMPARE_WITH_TIMEOUT(bar->textField()->text(), question, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(bar->sendButton()->isEnabled(), 20000);
    bar->textField()->textView()->moveCursor(QTextCursor::End);
    QTest::keyClicks(bar->textField()->textView(), " Briefly.");
    const QString M = SenderBar::splitter;
    EXPECT_EQ(ChatModel::shared().inputContent(), M + question + " Briefly." + M);
    QTest::mouseClick(bar->sendButton(), Qt::LeftButton);

    QTRY_COMPARE_WITH_TIMEOUT(peer.prompts().size(), 1, 20000);
    EXPECT_EQ(peer.prompts()[0].value("prompt").toString(), question + " Briefly.");
    QTRY_COMPARE_WITH_TIMEOUT(ChatModel::shared().messages().size(), 2, 20000);
    EXPECT_EQ(ChatModel::shared().messages()[1].type, ChatMessageType::markdown("It is 4."));
    EXPECT_EQ(chat->chatContent()->rows().size(), 2);
    EXPECT_FALSE(outcome);

    QTest::mouseClick(chat->closeButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 20000);
    EXPECT_EQ(*outcome, "success");
    QTRY_VERIFY_WITH_TIMEOUT(!presenter.sheet(), 20000);
    EXPECT_FALSE(ChatView::isOpen());
    EXPECT_EQ(ChatModel::shared().inputContent(), "");

    // A second request while another chat is open is refused with a reason.
    ChatView other(ChatModel::shared(), "elsewhere");
    ProgramViewModel second(askingSnippet("again"));
    FunctionSheetPresenter secondPresenter(&second, &window);
    std::optional<QString> refused;
    ASSERT_TRUE(second.run([&](std::exception_ptr error) {
        refused = error ? toEvaluationError(error).fullDescription() : QStringLiteral("success");
    }));
    QTRY_VERIFY_WITH_TIMEOUT(refused.has_value(), 20000);
    EXPECT_EQ(*refused, R"(unknownError("A chat is already open in another window"))");
}
