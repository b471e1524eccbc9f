#include "ChatTestSupport.h"
#include "support/LogCapture.h"
#include "support/StoreProcess.h"
#include "support/TempCache.h"

#include "chat/ChatView.h"
#include "online/SignedOutRequestToken.h"

#include <QHttpServer>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// A chat-completions server that echoes the last user message; while `hold`
// is set it keeps the requests unanswered until release().
class FakeAssistant {
public:
    FakeAssistant() {
        server.route("/v1/chat/completions", QHttpServerRequest::Method::Post,
                     [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                         const QJsonObject body = QJsonDocument::fromJson(request.body()).object();
                         bodies << body;
                         auto pending = std::make_shared<QHttpServerResponder>(std::move(responder));
                         if (hold)
                             held << qMakePair(pending, body);
                         else
                             answer(*pending, body);
                     });
        port = server.listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    void release() {
        const auto all = std::exchange(held, {});
        for (const auto& [responder, body] : all)
            answer(*responder, body);
    }
    void answer(QHttpServerResponder& responder, const QJsonObject& body) {
        if (failing) {
            responder.write(QJsonDocument(QJsonObject{{"error", "overloaded"}}), QHttpServerResponder::StatusCode::ServiceUnavailable);
            return;
        }
        const QString last = body.value("messages").toArray().last().toObject().value("content").toString();
        const QJsonObject message{{"role", "assistant"}, {"content", "echo: " + last}};
        responder.write(QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0}, {"message", message}}}}}),
                        QHttpServerResponder::StatusCode::Ok);
    }

    QHttpServer server;
    quint16 port = 0;
    bool hold = false;
    bool failing = false;
    QList<QJsonObject> bodies;
    QList<QPair<std::shared_ptr<QHttpServerResponder>, QJsonObject>> held;
};

// Replies are kept one per id, as the chat screen keeps them: a ping's re-send
// that crossed its reply on a busy machine gets that reply again, in place.
struct Client {
    explicit Client(const QString& nameSpace) : model(timing()) {
        model.setOnMessage([this](const auto& e, const auto& p) {
            if (e)
                errors << *e;
            if (!p)
                return;
            const auto same = std::find_if(replies.begin(), replies.end(),
                                           [&](const MessageRespPayload& r) { return r.id == p->id; });
            if (same != replies.end())
                *same = *p;
            else
                replies << *p;
        });
        model.setNamespace(nameSpace);
        model.connect();
    }
    static ChatModel::Timing timing() {
        ChatModel::Timing t = quickTiming();
        t.pongLimit = std::chrono::milliseconds(20000); // the store answers pings; no early tear-down under load
        return t;
    }
    ChatModel model;
    QList<EvaluationError> errors;
    QList<MessageRespPayload> replies;
};

// A chat socket of a signed-out caller, sending frames as written, keeping those it receives.
struct RawChat {
    RawChat() {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& t) { frames << QJsonDocument::fromJson(t.toUtf8()).object(); });
        QNetworkRequest request{QUrl(qEnvironmentVariable("QUILLMARSH_CHAT_URL"))};
        request.setRawHeader("Authorization", SignedOutRequestToken::make());
        socket.open(request);
    }
    QWebSocket socket;
    QList<QJsonObject> frames;
};

class ChatRelayTest : public ::testing::Test {
protected:
    TempCache cache;
    QTemporaryDir data;
    FakeAssistant assistant;
    std::unique_ptr<StoreProcess> store;
    std::unique_ptr<ChatEndpointOverride> endpoint;

    void startStore(const QStringList& arguments) {
        store = std::make_unique<StoreProcess>(StoreProcess::Options{data.path(), {}, {}, arguments});
        ASSERT_TRUE(store->isRunning()) << store->errorText().toStdString();
        QUrl url = store->baseUrl();
        url.setScheme("ws");
        url.setPath("/websocket");
        endpoint = std::make_unique<ChatEndpointOverride>(url.toString());
    }
    // A store with one slot for the assistant, taken by another client's
    // prompt that the assistant holds: what comes next waits.
    void takeTheOnlySlot() {
        startStore({"--assistant-url", assistant.url(), "--assistant-concurrency", "1"});
        assistant.hold = true;
        busy = std::make_unique<Client>("snippet-0");
        WAIT_FOR(busy->model.isConnected());
        busy->model.send("taking the slot");
        WAIT_EQ(assistant.bodies.size(), 1);
    }
    // `client` sends a prompt that waits until the slot is free, and then
    // reaches the assistant (which holds it) while the client holds its ticket.
    void waitForItsTurn(Client& client, const QString& prompt) {
        WAIT_FOR(client.model.isConnected());
        client.model.send(prompt);
        WAIT_FOR(client.model.ticket().has_value());
        assistant.release();
        WAIT_EQ(assistant.bodies.size(), 2);
        ASSERT_TRUE(client.model.ticket().has_value());
    }
    std::unique_ptr<Client> busy;
};

} // namespace

TEST_F(ChatRelayTest, APromptWaitsWithATicketWhileTheAssistantIsBusy) {
    startStore({"--assistant-url", assistant.url(), "--assistant-model", "tiny", "--assistant-concurrency", "1"});
    assistant.hold = true;
    Client first("snippet-1");
    Client second("snippet-2");
    WAIT_FOR(first.model.isConnected() && second.model.isConnected());

    first.model.send("first question");
    WAIT_EQ(assistant.bodies.size(), 1);
    second.model.send("second question");
    WAIT_FOR(second.model.ticket().has_value());
    EXPECT_EQ(second.model.ticket()->ticketCounter - second.model.ticket()->currentTicket, 1);
    // The client repeats its prompt with the ticket on every ping; it is not asked twice.
    const int pingsBefore = int(second.model.messages().size());
    Q_UNUSED(pingsBefore);
    QTest::qWait(300);
    EXPECT_EQ(assistant.bodies.size(), 1);

    assistant.release();
    WAIT_EQ(first.replies.size(), 1);
    EXPECT_EQ(first.replies[0].text, "echo: first question");
    EXPECT_EQ(first.replies[0].role, "assistant");
    WAIT_EQ(assistant.bodies.size(), 2);
    assistant.release();
    WAIT_EQ(second.replies.size(), 1);
    EXPECT_EQ(second.replies[0].text, "echo: second question");
    EXPECT_FALSE(second.model.ticket());
    QTest::qWait(300);
    EXPECT_EQ(assistant.bodies.size(), 2);

    const QJsonObject request = assistant.bodies[0];
    EXPECT_EQ(request.value("model").toString(), "tiny");
    EXPECT_EQ(request.value("messages").toArray().size(), 1);

    // The conversation goes on: the earlier turns are sent along.
    assistant.hold = false;
    first.model.send("and then?");
    WAIT_EQ(first.replies.size(), 2);
    EXPECT_EQ(first.replies[1].conversationId, first.replies[0].conversationId);
    const QJsonArray turns = assistant.bodies.last().value("messages").toArray();
    ASSERT_EQ(turns.size(), 3);
    EXPECT_EQ(turns[1].toObject().value("content").toString(), "echo: first question");
    EXPECT_TRUE(first.errors.isEmpty());
}

TEST_F(ChatRelayTest, AFailingAssistantIsAnErrorFrame) {
    startStore({"--assistant-url", assistant.url()});
    assistant.failing = true;
    Client client("snippet-1");
    WAIT_FOR(client.model.isConnected());
    client.model.send("q");
    WAIT_EQ(client.replies.size(), 1);
    EXPECT_EQ(client.replies[0].role, "system");
    EXPECT_TRUE(client.replies[0].text.startsWith("the assistant did not answer")) << client.replies[0].text.toStdString();
    EXPECT_TRUE(client.model.isConnected());
}

TEST_F(ChatRelayTest, WithoutAnAssistantTheChatSaysSoAndStaysOpen) {
    startStore({});
    LogCapture log;
    ChatModel model(Client::timing());
    int dismissed = 0;
    auto view = std::make_unique<ChatView>(model, "snippet-1");
    view->setDismiss([&] { ++dismissed; });
    view->show();
    WAIT_FOR(model.isConnected());
    // An error frame is an answer: each prompt gets one, on the same open socket.
    for (const QString prompt : {"hello?", "anyone?"}) {
        const auto before = model.messages().size();
        model.send(prompt);
        WAIT_EQ(model.messages().size(), before + 1);
        EXPECT_EQ(model.messages().last().type.value(), "no assistant is configured on this store");
        EXPECT_EQ(model.messages().last().sender.displayName, "ChatGPT");
        EXPECT_FALSE(model.isLoading());
    }
    QTest::qWait(300);
    EXPECT_EQ(dismissed, 0);
    EXPECT_TRUE(model.isConnected());
    EXPECT_EQ(view->status(), ChatView::Status::online);
    EXPECT_TRUE(log.records("Chat").isEmpty());
}

TEST_F(ChatRelayTest, AnUpgradeWithoutAValidAuthorizationIsRefused) {
    startStore({"--assistant-url", assistant.url()});
    struct Case {
        QByteArray authorization;
        QString path;
    };
    for (const Case& c : {Case{"nonsense", "/websocket"}, Case{"", "/websocket"}}) {
        QWebSocket socket;
        QStringList frames;
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString& t) { frames << t; });
        QUrl url(endpoint ? qEnvironmentVariable("QUILLMARSH_CHAT_URL") : QString());
        url.setPath(c.path);
        QNetworkRequest request(url);
        if (!c.authorization.isEmpty())
            request.setRawHeader("Authorization", c.authorization);
        socket.open(request);
        WAIT_FOR(socket.state() == QAbstractSocket::UnconnectedState && socket.closeCode() != QWebSocketProtocol::CloseCodeNormal);
        EXPECT_EQ(socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        ASSERT_EQ(frames.size(), 1);
        EXPECT_TRUE(QJsonDocument::fromJson(frames[0].toUtf8()).object().contains("error"));
        EXPECT_TRUE(assistant.bodies.isEmpty());
    }
    // Another path is no chat: the upgrade is refused.
    QWebSocket other;
    bool failed = false;
    QObject::connect(&other, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&] { failed = true; });
    bool opened = false;
    QObject::connect(&other, &QWebSocket::connected, [&] { opened = true; });
    QUrl url(qEnvironmentVariable("QUILLMARSH_CHAT_URL"));
    url.setPath("/elsewhere");
    other.open(url);
    WAIT_FOR(failed);
    EXPECT_FALSE(opened);
}

TEST_F(ChatRelayTest, AClientFloodingTheQueueIsToldToWait) {
    startStore({"--assistant-url", assistant.url(), "--assistant-concurrency", "1"});
    assistant.hold = true;
    RawChat chat;
    WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
    QWebSocket& socket = chat.socket;
    QList<QJsonObject>& frames = chat.frames;
    socket.sendTextMessage(R"({"messageId":"M0","prompt":"in flight"})");
    WAIT_EQ(assistant.bodies.size(), 1);

    // Each further prompt waits in the shared queue; a client that never waits
    // for its answers is refused before it fills the store's memory.
    constexpr int sent = 40;
    for (int i = 1; i <= sent; ++i)
        socket.sendTextMessage(QStringLiteral(R"({"messageId":"M%1","prompt":"%2"})").arg(i).arg(QString(1000, 'x')));
    WAIT_EQ(frames.size(), sent);
    int tickets = 0;
    int refusals = 0;
    for (const QJsonObject& frame : frames) {
        tickets += frame.contains("ticket");
        refusals += frame.value("error").toString().startsWith("too many prompts are waiting");
    }
    EXPECT_GE(tickets, 1);
    EXPECT_LT(tickets, 10);
    EXPECT_EQ(tickets + refusals, sent);

    // The waiting ones are still answered, in order.
    frames.clear();
    assistant.hold = false;
    assistant.release();
    WAIT_EQ(frames.size(), 1 + tickets);
    EXPECT_EQ(assistant.bodies.size(), 1 + tickets);
    EXPECT_EQ(frames.last().value("payload").toObject().value("parentMessageId").toString(), QStringLiteral("M%1").arg(tickets));
}

// While a prompt waits the client puts its ticket on every later prompt and
// keeps it through error frames: a prompt with other text is a new one, and
// each gets its reply.
TEST_F(ChatRelayTest, APromptSentWhileAnotherWaitsIsAnsweredToo) {
    ASSERT_NO_FATAL_FAILURE(takeTheOnlySlot());
    Client client("snippet-1");
    WAIT_FOR(client.model.isConnected());

    client.model.send("first");
    WAIT_FOR(client.model.ticket().has_value());
    client.model.send("second");
    // Both wait, each with a ticket of its own.
    WAIT_FOR(client.model.ticket().has_value() && client.model.ticket()->ticketCounter >= 2);
    assistant.hold = false;
    assistant.release();
    WAIT_EQ(client.replies.size(), 2);
    QStringList texts{client.replies[0].text, client.replies[1].text};
    texts.sort();
    EXPECT_EQ(texts, QStringList({"echo: first", "echo: second"}));
}

TEST_F(ChatRelayTest, APromptSentWhileAnotherIsAnsweredIsAnsweredToo) {
    ASSERT_NO_FATAL_FAILURE(takeTheOnlySlot());
    Client client("snippet-1");
    ASSERT_NO_FATAL_FAILURE(waitForItsTurn(client, "first"));

    // The slot is taken: it waits, with a ticket of its own.
    client.model.send("second");
    WAIT_FOR(client.model.ticket().has_value() && client.model.ticket()->ticket == 2);
    assistant.hold = false;
    assistant.release();
    WAIT_EQ(client.replies.size(), 2);
    EXPECT_EQ(client.replies[1].text, "echo: second");
    QTest::qWait(300);
    // The re-sends with each ping asked nothing more.
    EXPECT_EQ(assistant.bodies.size(), 3);
    EXPECT_EQ(client.replies.size(), 2);
}

TEST_F(ChatRelayTest, AfterAWaitingPromptFailsLaterPromptsAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(takeTheOnlySlot());
    Client client("snippet-1");
    ASSERT_NO_FATAL_FAILURE(waitForItsTurn(client, "doomed"));
    assistant.failing = true;
    assistant.hold = false;
    assistant.release();
    WAIT_FOR(!client.replies.isEmpty());
    EXPECT_EQ(client.replies[0].role, "system");
    // The error frame leaves the client its ticket, which goes on every later prompt.
    ASSERT_TRUE(client.model.ticket().has_value());

    assistant.failing = false;
    client.model.send("next");
    WAIT_FOR(std::any_of(client.replies.cbegin(), client.replies.cend(),
                         [](const MessageRespPayload& reply) { return reply.text == "echo: next"; }));
    EXPECT_FALSE(client.model.ticket().has_value());
    EXPECT_TRUE(client.errors.isEmpty());
}

// A re-send that crossed its reply on the wire is answered with that reply
// again, under the same id; other text under the same ticket is a new prompt.
TEST_F(ChatRelayTest, AResendOfAnAnsweredPromptGetsItsReplyAgain) {
    ASSERT_NO_FATAL_FAILURE(takeTheOnlySlot());
    RawChat chat;
    WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
    chat.socket.sendTextMessage(R"({"messageId":"M1","prompt":"waits"})");
    WAIT_EQ(chat.frames.size(), 1);
    const qint64 ticket = chat.frames[0].value("ticket").toObject().value("ticket").toInteger();
    ASSERT_GT(ticket, 0);
    assistant.hold = false;
    assistant.release();
    WAIT_EQ(chat.frames.size(), 2);
    const QJsonObject reply = chat.frames[1].value("payload").toObject();
    ASSERT_EQ(reply.value("parentMessageId").toString(), "M1");

    chat.socket.sendTextMessage(QStringLiteral(R"({"messageId":"M2","prompt":"waits","ticket":%1})").arg(ticket));
    WAIT_EQ(chat.frames.size(), 3);
    EXPECT_EQ(chat.frames[2].value("payload").toObject(), reply);
    EXPECT_EQ(assistant.bodies.size(), 2);

    chat.socket.sendTextMessage(QStringLiteral(R"({"messageId":"M3","prompt":"other","ticket":%1})").arg(ticket));
    WAIT_EQ(chat.frames.size(), 4);
    EXPECT_EQ(chat.frames[3].value("payload").toObject().value("text").toString(), "echo: other");
    EXPECT_EQ(assistant.bodies.size(), 3);
}

// Two questions typed before the first answer came are one chat on screen,
// and one conversation in the store: the next prompt goes with both turns.
TEST_F(ChatRelayTest, PromptsSentBeforeANewChatsFirstReplyStayInOneConversation) {
    startStore({"--assistant-url", assistant.url(), "--assistant-concurrency", "2"});
    assistant.hold = true;
    Client client("snippet-1");
    WAIT_FOR(client.model.isConnected());
    client.model.send("one");
    WAIT_EQ(assistant.bodies.size(), 1);
    client.model.send("two");
    WAIT_EQ(assistant.bodies.size(), 2);
    assistant.hold = false;
    assistant.release();
    WAIT_EQ(client.replies.size(), 2);
    EXPECT_EQ(client.replies[0].conversationId, client.replies[1].conversationId);

    client.model.send("three");
    WAIT_EQ(client.replies.size(), 3);
    QStringList said;
    for (const QJsonValue& message : assistant.bodies.last().value("messages").toArray())
        said << message.toObject().value("content").toString();
    EXPECT_EQ(said, QStringList({"one", "echo: one", "two", "echo: two", "three"}));
    EXPECT_EQ(client.replies[2].conversationId, client.replies[0].conversationId);
    EXPECT_TRUE(client.errors.isEmpty());
}
