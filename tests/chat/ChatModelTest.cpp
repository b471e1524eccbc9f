/*
 * Drives ChatModel, a chat client over a WebSocket, against ChatPeer, a local service that sends
 * frames on request and whose received frames, prompts, pings and sockets the tests can read. Each
 * test connects for a namespace, sends prompts and frames, and waits with WAIT_FOR or WAIT_EQ
 * until the client has reacted. It then checks the prompts sent, the reports given to the
 * onMessage handler, and the state for loading, ticket, parent message and conversation. The model
 * also loads and saves its transcript per namespace through ChatHistoryStore, which the last tests
 * read back. A test that replaces the model calls SetUp again so the new model reports into the
 * same list.
 */
#include "ChatTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"

#include "chat/ChatHistoryStore.h"
#include "script/SqliteDatabase.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Holds one call of the model's onMessage handler: an error, a payload, or neither.
struct Report {
    std::optional<EvaluationError> error;
    std::optional<MessageRespPayload> payload;
};

QStringList sortedKeys(const QJsonObject& o) {
    QStringList k = o.keys();
    k.sort();
    return k;
}

// A complete assistant reply with id R1 in conversation C1, used to end the model's wait for an
// answer.
const QString replyFrame = R"({"payload":{"role":"assistant","parentMessageId":"P1","id":"R1","conversationId":"C1","text":"\n\nanswer"}})";

class ChatModelTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the peer exists before the override points at its
    // URL, and the override exists before the model is made.
    TempCache cache;
    ChatPeer peer;
    ChatEndpointOverride endpoint{peer.url()};
    // quickTiming gives short intervals, so the tests do not wait on the application's own.
    std::unique_ptr<ChatModel> model = std::make_unique<ChatModel>(quickTiming());
    QList<Report> reports;

    void SetUp() override {
        model->setOnMessage([this](const std::optional<EvaluationError>& e, const std::optional<MessageRespPayload>& p) {
            reports << Report{e, p};
        });
    }
    // Connects for the namespace and waits until the socket is open and the history loaded.
    void connectModel(ChatModel& m, const std::optional<QString>& nameSpace = QString("snippet")) {
        m.setNamespace(nameSpace);
        bool done = false;
        std::optional<EvaluationError> error;
        m.connect([&](const std::optional<EvaluationError>& e) {
            done = true;
            error = e;
        });
        WAIT_FOR(done && m.isConnected());
        ASSERT_FALSE(error) << error->fullDescription().toStdString();
    }
    int promptCount() const { return int(peer.prompts().size()); }
};

} // namespace

TEST_F(ChatModelTest, PromptFramesCarryTheConversationAndTicketOnceKnown) {
    connectModel(*model);
    model->send("first");
    WAIT_EQ(promptCount(), 1);
    // A new chat names its conversation with its first prompt.
    EXPECT_EQ(sortedKeys(peer.prompts()[0]), (QStringList{"conversationId", "messageId", "prompt"}));
    EXPECT_EQ(peer.prompts()[0].value("prompt").toString(), "first");
    // The conversation id is a freshly made UUID.
    EXPECT_FALSE(QUuid::fromString(peer.prompts()[0].value("conversationId").toString()).isNull());
    // The model stays loading from the prompt until a reply comes.
    EXPECT_TRUE(model->isLoading());

    peer.send(replyFrame);
    WAIT_EQ(reports.size(), 1);
    EXPECT_FALSE(model->isLoading());
    model->send("second");
    WAIT_EQ(promptCount(), 2);
    const QJsonObject second = peer.prompts()[1];
    // The second prompt takes its parent and conversation from the reply, R1 and C1.
    EXPECT_EQ(sortedKeys(second), (QStringList{"conversationId", "messageId", "parentMessageId", "prompt"}));
    EXPECT_EQ(second.value("parentMessageId").toString(), "R1");
    EXPECT_EQ(second.value("conversationId").toString(), "C1");

    // While a ticket is held every ping is followed by the last prompt with the ticket.
    peer.send(R"({"ticket":{"ticket":5,"currentTicket":9,"ticketCounter":12}})");
    // At least two more prompts beyond the two already sent means the ticket prompt has been
    // repeated.
    WAIT_FOR(promptCount() >= 4);
    const QJsonObject resent = peer.prompts().last();
    EXPECT_EQ(resent.value("prompt").toString(), "second");
    EXPECT_EQ(resent.value("ticket").toInteger(), 5);
    // Each repeat gets a new message id.
    EXPECT_NE(resent.value("messageId"), second.value("messageId"));
    // The reply clears the ticket and the re-sending stops.
    peer.send(replyFrame);
    WAIT_FOR(!model->ticket());
    const int settle = peer.pings; // a repeat sent before the reply arrived may still come in
    // Two further pings let any late repeat arrive; after three more, no prompt may be added.
    WAIT_FOR(peer.pings >= settle + 2);
    const int afterReply = promptCount();
    const int pings = peer.pings;
    WAIT_FOR(peer.pings >= pings + 3);
    EXPECT_EQ(promptCount(), afterReply);

    // Every ping frame, from any point in the test, holds only its message id and the ping flag.
    for (const QJsonObject& f : peer.frames) {
        if (f.contains("ping")) {
            EXPECT_EQ(sortedKeys(f), (QStringList{"messageId", "ping"}));
        }
    }
}

TEST_F(ChatModelTest, EachReceivedFrameIsHandledByItsFirstMatchingRow) {
    connectModel(*model);
    model->send("q");
    WAIT_EQ(promptCount(), 1);
    ASSERT_TRUE(model->isLoading());

    // An error frame becomes a system reply; its payload is not taken.
    peer.send(R"({"error":"overloaded","payload":{"role":"a","parentMessageId":"X","id":"X","conversationId":"X","text":"t"}})");
    WAIT_EQ(reports.size(), 1);
    // The error text comes back as a payload with role "system", not as an error report.
    ASSERT_TRUE(reports[0].payload);
    EXPECT_FALSE(reports[0].error);
    EXPECT_EQ(reports[0].payload->role, "system");
    EXPECT_EQ(reports[0].payload->text, "overloaded");
    // The system payload's three ids are all distinct and none is taken from the frame, so the
    // parent message stays unset.
    EXPECT_EQ(QSet<QString>({reports[0].payload->id, reports[0].payload->parentMessageId, reports[0].payload->conversationId}).size(), 3);
    EXPECT_FALSE(model->isLoading());
    EXPECT_FALSE(model->parentMessageId());

    // A ticket wins over a payload in the same frame.
    peer.send(R"({"ticket":{"ticket":1,"currentTicket":2,"ticketCounter":3},"payload":{"role":"a","parentMessageId":"X","id":"X","conversationId":"X","text":"t"}})");
    WAIT_FOR(model->ticket());
    // A binary frame is reported and the chain goes on.
    peer.lastSocket()->sendBinaryMessage("abc");
    WAIT_EQ(reports.size(), 2);
    // The binary frame gives an error report of case mismatchOutput, and the reply after it is
    // still read.
    EXPECT_EQ(reports[1].error->errorCase(), EvaluationError::Case::mismatchOutput);
    EXPECT_EQ(reports[1].error->message(), "data is not supported");
    peer.send(replyFrame);
    WAIT_EQ(reports.size(), 3);
    EXPECT_EQ(reports[2].payload->text, "\n\nanswer");
    // The reply clears the held ticket and sets the parent to R1.
    EXPECT_FALSE(model->ticket());
    EXPECT_EQ(model->parentMessageId(), "R1");

    // A frame that is no reply ends the chain: later frames are not read.
    peer.send("[1]");
    WAIT_EQ(reports.size(), 4);
    EXPECT_EQ(reports[3].error->errorCase(), EvaluationError::Case::mismatchOutput);
    // The text that could not be read appears in the message.
    EXPECT_EQ(reports[3].error->message(), "[1] is not able to cast as MessageResp");
    peer.send(R"({"error":"late"})");
    peer.send("{}");
    model->send("probe"); // once the peer has it, both frames have long reached the client
    WAIT_FOR(peer.prompts().last().value("prompt").toString() == "probe");
    // The extra wait gives the two frames time to be reported if they had been read; neither is.
    QTest::qWait(100);
    EXPECT_EQ(reports.size(), 4);
}

TEST_F(ChatModelTest, AFrameWithNothingUsableReportsAnEmptyPayload) {
    connectModel(*model);
    peer.send(R"({"pong":false})");
    WAIT_EQ(reports.size(), 1);
    // A frame that reads but has no payload, error or ticket reports an unknown error.
    EXPECT_EQ(reports[0].error->fullDescription(), R"(unknownError("payload is empty"))");
    // Remote text in a report is cut.
    ChatPeer other;
    // Uses a second peer and override, since the message is checked on a fresh client.
    ChatEndpointOverride second(other.url());
    ChatModel fresh(quickTiming());
    QList<Report> got;
    fresh.setOnMessage([&](const auto& e, const auto& p) { got << Report{e, p}; });
    connectModel(fresh);
    other.send(QString(5000, 'x'));
    WAIT_EQ(got.size(), 1);
    // The 5000 characters of remote text are cut so the message stays within 2000 characters plus
    // 40 of its own wording.
    EXPECT_LE(got[0].error->message().size(), 2000 + 40);
}

TEST_F(ChatModelTest, RealDelayHandsTheReplyOverAfterTheFlagsChange) {
    model = std::make_unique<ChatModel>(); // the application's own intervals
    SetUp();
    connectModel(*model);
    model->send("q");
    WAIT_EQ(promptCount(), 1);
    bool reportedWhenLoadingEnded = true;
    // Records, when loading ends, whether the reply had already been reported; with the real delay
    // it must not have been.
    QObject::connect(model.get(), &ChatModel::isLoadingChanged, [&](bool loading) {
        if (!loading)
            reportedWhenLoadingEnded = !reports.isEmpty();
    });
    peer.send(replyFrame);
    WAIT_EQ(reports.size(), 1);
    EXPECT_FALSE(reportedWhenLoadingEnded);
    EXPECT_EQ(reports[0].payload->id, "R1");
}

TEST_F(ChatModelTest, ASilentServiceIsDroppedAfterThePongLimit) {
    using namespace std::chrono_literals;
    ChatModel::Timing timing = quickTiming();
    // The connection is dropped when no pong comes within 300 ms.
    timing.pongLimit = 300ms;
    model = std::make_unique<ChatModel>(timing);
    SetUp();
    peer.answerPings = false;
    LogCapture log;
    connectModel(*model);
    // Dropping the connection also clears the socket task and the namespace.
    WAIT_FOR(!model->isConnected());
    EXPECT_FALSE(model->webSocketTask());
    EXPECT_FALSE(model->nameSpace());
    EXPECT_TRUE(reports.isEmpty()); // a time-out is no failure report
    EXPECT_GE(peer.pings, 1);
    // ... but the console says why the connection went.
    const auto records = log.records("Chat");
    ASSERT_EQ(records.size(), 1);
    // The log line gives the limit in seconds, so 300 ms appears as 0.3 s.
    EXPECT_TRUE(records[0].message.contains("did not answer for more than 0.3 s")) << records[0].message.toStdString();
    EXPECT_EQ(records[0].metadata.value("showInConsole"), "true");
}

// A port on which nothing listens, and a service that hangs up before the upgrade.
TEST_F(ChatModelTest, ASocketThatCannotBeOpenedIsTheFailureOfConnect) {
    // Gets a port that was free a moment ago by listening on any port and closing at once, so
    // connecting to it is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 refusedPort = closed.serverPort();
    closed.close();
    QTcpServer hangsUp;
    ASSERT_TRUE(hangsUp.listen(QHostAddress::LocalHost, 0));
    // Each accepted socket is closed at once, before any upgrade, and is owned by the server so it
    // is deleted with it.
    QObject::connect(&hangsUp, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = hangsUp.nextPendingConnection()) {
            s->setParent(&hangsUp);
            s->close();
        }
    });
    struct Case {
        quint16 port;
        QString reason;
    };
    for (const Case& c : {Case{refusedPort, "Connection refused"}, Case{hangsUp.serverPort(), "closed the connection"}}) {
        SCOPED_TRACE(c.reason.toStdString());
        const QString url = QStringLiteral("ws://127.0.0.1:%1/websocket").arg(c.port);
        ChatEndpointOverride unreachable(url);
        ChatModel client(quickTiming());
        QList<Report> got;
        client.setOnMessage([&](const auto& e, const auto& p) { got << Report{e, p}; });
        client.setNamespace(QString("snippet"));
        int calls = 0;
        std::optional<EvaluationError> error;
        client.connect([&](const std::optional<EvaluationError>& e) {
            ++calls;
            error = e;
        });
        // The connect callback comes exactly once, with a network failure naming the reason; in
        // the refused case it also names the URL.
        WAIT_EQ(calls, 1);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), EvaluationError::Case::networkFailure);
        EXPECT_TRUE(error->message().contains(c.reason)) << error->message().toStdString();
        if (c.port == refusedPort) {
            EXPECT_TRUE(error->message().contains(url)) << error->message().toStdString();
        }
        // The wait gives a second callback time to come, and none may.
        QTest::qWait(100);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(got.isEmpty()); // no lost connection: it never stood
        EXPECT_FALSE(client.isConnected());
    }
}

TEST_F(ChatModelTest, AConnectGivenUpWhileOpeningEndsWithoutAFailure) {
    QTcpServer silent; // accepts, never answers the upgrade
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    ChatEndpointOverride slow(QStringLiteral("ws://127.0.0.1:%1/websocket").arg(silent.serverPort()));
    model->setNamespace(QString("snippet"));
    // The outer optional tells "not called" apart from "called with no error".
    std::optional<std::optional<EvaluationError>> result;
    model->connect([&](const std::optional<EvaluationError>& e) { result = e; });
    WAIT_FOR(silent.hasPendingConnections());
    // Disconnecting while the socket is still opening ends connect without an error and without a
    // report.
    model->disconnect();
    WAIT_FOR(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(ChatModelTest, AServiceThatClosesIsReportedOnce) {
    connectModel(*model);
    // The peer closes with a policy-violation code and a reason text.
    peer.lastSocket()->close(QWebSocketProtocol::CloseCodePolicyViolated, "no assistant is configured on this store");
    WAIT_FOR(!model->isConnected());
    WAIT_EQ(reports.size(), 1);
    // The reason reaches the single report, which is not repeated.
    EXPECT_TRUE(reports[0].error->message().contains("no assistant is configured on this store"));
    QTest::qWait(100);
    EXPECT_EQ(reports.size(), 1);
}

TEST_F(ChatModelTest, SendingWithoutASocketKeepsTheTextAndSaysSo) {
    LogCapture log;
    std::optional<EvaluationError> error;
    // Without a socket the callback fires before send returns, carrying an error.
    model->send("lost?", [&](const std::optional<EvaluationError>& e) { error = e; });
    ASSERT_TRUE(error);
    // The prompt is kept in copiedContent, and the model does not start loading.
    EXPECT_EQ(model->copiedContent(), "lost?");
    EXPECT_FALSE(model->isLoading());
    EXPECT_TRUE(log.contains("not connected"));
    EXPECT_EQ(log.records("Chat").value(0).metadata.value("showInConsole"), "true");
}

TEST_F(ChatModelTest, AFrameSentWhileOpeningGoesOutOnceOpen) {
    model->setNamespace(QString("snippet"));
    model->connect();
    // connect has made the socket task, but the socket is not open yet.
    ASSERT_TRUE(model->webSocketTask());
    ASSERT_FALSE(model->isConnected());
    // A prompt sent now is held and goes out once the socket opens.
    model->send("early");
    WAIT_EQ(promptCount(), 1);
    EXPECT_EQ(peer.prompts()[0].value("prompt").toString(), "early");
    EXPECT_TRUE(model->isLoading());
}

TEST_F(ChatModelTest, ConnectWhileConnectedOnlySaysSo) {
    connectModel(*model);
    model->send("q");
    WAIT_FOR(model->isLoading());
    LogCapture log;
    bool done = false;
    // A second connect on an open socket calls back at once with no error, leaves loading as it
    // was and makes no new socket.
    model->connect([&](const auto& e) { done = !e; });
    EXPECT_TRUE(done);
    EXPECT_TRUE(model->isLoading());
    EXPECT_TRUE(log.contains("already connected"));
    EXPECT_EQ(peer.sockets.size(), 1);
}

TEST_F(ChatModelTest, TheUpgradeRequestGoesToTheWebsocketPath) {
    connectModel(*model);
    ASSERT_EQ(peer.requests.size(), 1);
    // The upgrade request asks for the /websocket path.
    EXPECT_EQ(peer.requests[0].url().path(), "/websocket");
}

TEST(ChatEndpointTest, OnlyThisMachineMayGoUnencrypted) {
    struct Case {
        QString setting;
        QString url; // empty: refused
    };
    // Plain ws is allowed only for loopback hosts, and other hosts get wss. http and https map to
    // ws and wss, and a setting without a scheme gets one by its host. An empty path becomes
    // /websocket, while a given path is kept and its query dropped. Other schemes, a missing host
    // and an empty setting are refused.
    const QList<Case> cases{
        {"ws://127.0.0.1:8790/websocket", "ws://127.0.0.1:8790/websocket"},
        {"http://localhost:9000", "ws://localhost:9000/websocket"},
        {"127.0.0.1:9000", "ws://127.0.0.1:9000/websocket"},
        {"[::1]:9000", "ws://[::1]:9000/websocket"},
        {"chat.example.org", "wss://chat.example.org/websocket"},
        {"https://chat.example.org/chat?x=1", "wss://chat.example.org/chat"},
        {"ws://chat.example.org/websocket", ""},
        {"ftp://127.0.0.1/", ""},
        {"ws://", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(ChatModel::endpointURL(c.setting).toString(), c.url) << c.setting.toStdString();
        } catch (const EvaluationError& e) {
            EXPECT_TRUE(c.url.isEmpty()) << c.setting.toStdString();
            EXPECT_EQ(e.errorCase(), EvaluationError::Case::unknownError);
            EXPECT_TRUE(e.message().contains(c.setting)) << e.message().toStdString();
        }
    }
}

// ---- history through the client ----

TEST_F(ChatModelTest, TheSaveLoopWritesTheTranscriptAndASecondClientLoadsIt) {
    LogCapture log;
    connectModel(*model, QString("snippet-a"));
    peer.send(replyFrame); // the client's conversation is now C1
    WAIT_EQ(reports.size(), 1);
    // The transcript is handed to the model, whose save loop writes it to the namespace's file.
    model->setMessages({userMessage("question", "U1"), assistantMessage("answer", "A1", "C1")});
    QSignalSpy passes(model.get(), &ChatModel::savePassFinished);
    // The loop reports each pass with the number of messages written, so this waits for a pass
    // that wrote both.
    WAIT_FOR(!passes.isEmpty() && passes.last().at(0).toInt() == 2);
    EXPECT_GE(log.lines().count("saving to db"), 2);

    ChatPeer otherPeer;
    ChatEndpointOverride other(otherPeer.url());
    ChatModel second(quickTiming());
    QSignalSpy loaded(&second, &ChatModel::historyLoaded);
    // A second client for the same namespace loads the history on connect and signals it once.
    connectModel(second, QString("snippet-a"));
    ASSERT_EQ(loaded.size(), 1);
    ASSERT_EQ(second.messages().size(), 2);
    EXPECT_EQ(second.messages()[1], assistantMessage("answer", "A1", "C1"));
    // The last message is the assistant's, so its id becomes the parent, and its conversation C1
    // is used by the next prompt.
    EXPECT_EQ(second.parentMessageId(), "A1");
    second.send("next");
    WAIT_EQ(otherPeer.prompts().size(), 1);
    EXPECT_EQ(otherPeer.prompts()[0].value("conversationId").toString(), "C1");
}

TEST_F(ChatModelTest, TeardownSavesWhatWasSaidLast) {
    using namespace std::chrono_literals;
    ChatModel::Timing timing = quickTiming();
    timing.saveInterval = 1h; // only the final save can write
    model = std::make_unique<ChatModel>(timing);
    connectModel(*model, QString("snippet-a"));
    model->setMessages({userMessage("said last", "U1")});
    // Disconnecting clears the namespace and starts a last save.
    model->disconnect();
    EXPECT_FALSE(model->nameSpace());
    // Waits for the history work to finish before the file is read.
    model->waitForHistory();
    const auto loaded = ChatHistoryStore().openDatabase(QString("snippet-a"));
    ASSERT_EQ(loaded->messages.size(), 1);
    EXPECT_EQ(loaded->messages[0].messageId, "U1");
}

TEST_F(ChatModelTest, TwoSnippetsTranscriptsNeverMix) {
    connectModel(*model, QString("snippet-a"));
    model->setMessages({userMessage("for a", "UA")});
    model->disconnect();
    WAIT_FOR(!model->isConnected());
    // Another snippet's screen: the transcript of a is gone from view at once.
    model->setNamespace(QString("snippet-b"));
    EXPECT_TRUE(model->messages().isEmpty());
    connectModel(*model, QString("snippet-b"));
    model->setMessages({userMessage("for b", "UB")});
    model->disconnect();
    WAIT_FOR(!model->isConnected());
    // Reconnecting to a loads a's own transcript again, while b's file holds only b's message.
    connectModel(*model, QString("snippet-a"));
    ASSERT_EQ(model->messages().size(), 1);
    EXPECT_EQ(model->messages()[0].messageId, "UA");
    model->waitForHistory();
    const auto b = ChatHistoryStore().openDatabase(QString("snippet-b"));
    ASSERT_EQ(b->messages.size(), 1);
    EXPECT_EQ(b->messages[0].messageId, "UB");
}

TEST_F(ChatModelTest, AReplyArrivingAfterTeardownIsKeptForTheSameSnippet) {
    connectModel(*model, QString("snippet-a"));
    model->setMessages({userMessage("q", "U1")});
    model->disconnect();
    // The screen's handler still appends a late reply.
    model->setMessages({userMessage("q", "U1"), assistantMessage("late", "A1", "C")});
    // Reconnecting to the same namespace shows the message added after the disconnect.
    connectModel(*model, QString("snippet-a"));
    ASSERT_EQ(model->messages().size(), 2);
    EXPECT_EQ(model->messages()[1].messageId, "A1");
}

TEST_F(ChatModelTest, AnotherSnippetStartsItsOwnConversation) {
    using namespace std::chrono_literals;
    ChatModel::Timing timing = quickTiming();
    timing.replyDelay = 300ms; // a's late reply is still on its way when b opens
    model = std::make_unique<ChatModel>(timing);
    SetUp();
    connectModel(*model, QString("snippet-a"));
    model->send("for a");
    WAIT_EQ(promptCount(), 1);
    peer.send(replyFrame); // a's conversation is C1, its last reply R1
    WAIT_EQ(reports.size(), 1);
    model->setMessages({userMessage("for a", "UA"), assistantMessage("answer", "R1", "C1")});
    // A reply on its way to a's screen, and a prompt still waiting for its turn.
    peer.send(R"({"payload":{"role":"assistant","parentMessageId":"R1","id":"R2","conversationId":"C1","text":"late"}})");
    // The reply sets the parent to R2 at once, while its report waits out the delay.
    WAIT_EQ(model->parentMessageId(), "R2");
    model->send("a waits");
    // The ticket holds "a waits" back and would make the model repeat it.
    peer.send(R"({"ticket":{"ticket":7,"currentTicket":1,"ticketCounter":8}})");
    WAIT_FOR(model->ticket());
    // Disconnects while the ticket is held and R2's report is still pending.
    model->disconnect();
    WAIT_FOR(!model->isConnected());

    // b has no history: its first prompt starts a new conversation, and nothing of a's goes out.
    connectModel(*model, QString("snippet-b"));
    EXPECT_TRUE(model->messages().isEmpty());
    // Opening b clears a's ticket.
    EXPECT_FALSE(model->ticket());
    const int before = promptCount();
    const int pings = peer.pings;
    WAIT_FOR(peer.pings >= pings + 3);
    EXPECT_EQ(promptCount(), before); // a's waiting prompt is not repeated into b's connection
    model->send("for b");
    WAIT_EQ(promptCount(), before + 1);
    EXPECT_EQ(sortedKeys(peer.prompts().last()), (QStringList{"conversationId", "messageId", "prompt"}));
    const QString bConversation = peer.prompts().last().value("conversationId").toString();
    // b's new conversation id differs from C1 and from the one made for a's first prompt.
    EXPECT_NE(bConversation, "C1");
    EXPECT_NE(bConversation, peer.prompts().first().value("conversationId").toString());
    QTest::qWait(400); // the delay of a's late reply has long passed
    // The delayed report of R2 is dropped, so only the first reply was ever reported.
    EXPECT_EQ(reports.size(), 1);

    // Back in a, the conversation goes on from a's own history.
    model->disconnect();
    WAIT_FOR(!model->isConnected());
    connectModel(*model, QString("snippet-a"));
    ASSERT_EQ(model->messages().size(), 2);
    model->send("a again");
    WAIT_EQ(promptCount(), before + 2);
    // The prompt continues C1 from R1, the last reply in a's saved transcript, not from R2, which
    // that transcript does not hold.
    EXPECT_EQ(peer.prompts().last().value("conversationId").toString(), "C1");
    EXPECT_EQ(peer.prompts().last().value("parentMessageId").toString(), "R1");
}
