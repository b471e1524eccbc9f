#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QHttpServer>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <memory>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// A chat-completions endpoint that answers `answer` and keeps the message
// lists it was sent; while `hold` is set it keeps the requests unanswered
// until answerHeld().
class RecordingAssistant {
public:
    RecordingAssistant()
    {
        server.route("/v1/chat/completions", QHttpServerRequest::Method::Post,
                     [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                         conversations << QJsonDocument::fromJson(request.body()).object().value("messages").toArray();
                         auto pending = std::make_shared<QHttpServerResponder>(std::move(responder));
                         if (hold)
                             held << pending;
                         else
                             reply(*pending);
                     });
        port = server.listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }
    void answerHeld(int index) { reply(*held.takeAt(index)); }
    void reply(QHttpServerResponder& responder) const
    {
        const QJsonObject message{{"role", "assistant"}, {"content", answer}};
        responder.write(QJsonDocument(QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0}, {"message", message}}}}}),
                        QHttpServerResponder::StatusCode::Ok);
    }

    QHttpServer server;
    quint16 port = 0;
    QString answer = QStringLiteral("ok");
    bool hold = false;
    QList<std::shared_ptr<QHttpServerResponder>> held;
    QList<QJsonArray> conversations;
};

// One chat socket with the authorization it opened with.
class Chat {
public:
    // `forwardedFor`: the X-Forwarded-For of the upgrade request, if any.
    Chat(const QUrl& address, const QByteArray& authorization, const QByteArray& forwardedFor = {})
    {
        QNetworkRequest request(address);
        request.setRawHeader("Authorization", authorization);
        if (!forwardedFor.isEmpty())
            request.setRawHeader("X-Forwarded-For", forwardedFor);
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            frames << QJsonDocument::fromJson(text.toUtf8()).object();
        });
        socket.open(request);
        EXPECT_TRUE(QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 30000))
            << "the chat socket did not open";
    }
    void send(const QString& prompt, const QString& conversationId = {})
    {
        QJsonObject frame{{"prompt", prompt}, {"messageId", QStringLiteral("m%1").arg(++sent)}};
        if (!conversationId.isEmpty())
            frame.insert("conversationId", conversationId);
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    }
    // The reply to the prompt sent last (its conversation id), once it came.
    QString reply()
    {
        const auto answered = [&] {
            return std::any_of(frames.cbegin(), frames.cend(), [&](const QJsonObject& frame) {
                return frame.value("payload").toObject().value("parentMessageId").toString() == QStringLiteral("m%1").arg(sent);
            });
        };
        // Woken by each frame: a caller asking a thousand times waits for no poll.
        QDeadlineTimer deadline(30000);
        while (!answered() && !deadline.hasExpired()) {
            QEventLoop loop;
            QObject::connect(&socket, &QWebSocket::textMessageReceived, &loop, &QEventLoop::quit);
            QTimer::singleShot(deadline.remainingTime(), &loop, &QEventLoop::quit);
            loop.exec();
        }
        const bool came = answered();
        EXPECT_TRUE(came) << "no reply to prompt " << sent;
        for (const QJsonObject& frame : frames)
            if (frame.value("payload").toObject().value("parentMessageId").toString() == QStringLiteral("m%1").arg(sent))
                return frame.value("payload").toObject().value("conversationId").toString();
        return {};
    }
    // The error frames received so far.
    QStringList errors() const
    {
        QStringList texts;
        for (const QJsonObject& frame : frames)
            if (frame.contains("error"))
                texts << frame.value("error").toString();
        return texts;
    }
    // Sends a prompt (continuing `conversationId` when given); answers the conversation id of the reply.
    QString ask(const QString& prompt, const QString& conversationId = {})
    {
        send(prompt, conversationId);
        return reply();
    }

    QWebSocket socket;
    QList<QJsonObject> frames;
    int sent = 0;
};

class StoreChatHistoryTest : public StoreFixture {
protected:
    void startRelay(const QStringList& limits)
    {
        m_options.extraArguments = QStringList{"--assistant-url", assistant.url()} + limits;
        restartStore();
        chat = std::make_unique<Chat>(chatAddress(), anonymous());
    }
    QUrl chatAddress() const
    {
        QUrl address = m_store->baseUrl();
        address.setScheme("ws");
        address.setPath("/websocket");
        return address;
    }
    QString ask(const QString& prompt, const QString& conversationId = {}) { return chat->ask(prompt, conversationId); }
    // The history the assistant was last sent with the prompt: every message before the last.
    QJsonArray lastHistory() const
    {
        QJsonArray messages = assistant.conversations.last();
        messages.removeLast();
        return messages;
    }
    // The prompts of that history, in its order.
    QStringList lastPrompts() const
    {
        QStringList prompts;
        for (const QJsonValue& message : lastHistory())
            if (message.toObject().value("role").toString() == "user")
                prompts << message.toObject().value("content").toString();
        return prompts;
    }

    RecordingAssistant assistant;
    std::unique_ptr<Chat> chat;
};

TEST_P(StoreChatHistoryTest, AConversationKeepsItsNewestTurnsWithinItsBytes)
{
    // Room for two prompts of 500 characters (UTF-16) and their answers, not three.
    startRelay({"--chat-history-bytes", "2500"});
    const QString id = ask(QString(500, 'a'));
    for (const char c : {'b', 'c', 'd', 'e'})
        ASSERT_EQ(ask(QString(500, c), id), id);

    const QJsonArray history = lastHistory();
    ASSERT_EQ(history.size(), 4) << QJsonDocument(history).toJson().left(300).toStdString();
    EXPECT_EQ(history.at(0).toObject().value("content").toString(), QString(500, 'c'));
    EXPECT_EQ(history.at(2).toObject().value("content").toString(), QString(500, 'd'));
    EXPECT_EQ(history.at(3).toObject().value("role").toString(), "assistant");
    EXPECT_EQ(assistant.conversations.last().last().toObject().value("content").toString(), QString(500, 'e'));
}

TEST_P(StoreChatHistoryTest, PastItsShareACallersLongestIdleConversationIsDropped)
{
    // Each conversation below keeps about 1,000 bytes; a caller's share (a
    // quarter of the total) holds two of them.
    startRelay({"--chat-history-total-bytes", "10000"});
    const QString first = ask(QString(500, 'a'));
    const QString second = ask(QString(500, 'b'));
    ASSERT_EQ(ask(QString(10, 'a'), first), first); // the first is now the more recent
    ask(QString(500, 'c'));

    EXPECT_EQ(ask(QStringLiteral("again"), first), first);
    EXPECT_EQ(lastHistory().size(), 4);
    // The second went first: naming it again starts afresh, without history.
    ask(QStringLiteral("again"), second);
    EXPECT_EQ(lastHistory().size(), 0);
}

TEST_P(StoreChatHistoryTest, AConversationGoesOnOnlyForWhoeverStartedIt)
{
    startRelay({});
    struct Case {
        const char* owner;
        const char* other;
    };
    const Case cases[] = {{"ann@example.com", "bob@example.com"}, {"carol@example.com", ""}, {"", "dave@example.com"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.owner) + " / " + c.other);
        const auto authorization = [&](const char* email) { return *email ? signedInUser(email) : anonymous(); };
        Chat owner(chatAddress(), authorization(c.owner));
        Chat other(chatAddress(), authorization(c.other));
        const QString id = owner.ask(QStringLiteral("my secret"));

        // Naming it starts a conversation of its own, with none of the owner's turns.
        const QString otherId = other.ask(QStringLiteral("what was said?"), id);
        EXPECT_FALSE(otherId.isEmpty());
        EXPECT_NE(otherId, id);
        EXPECT_EQ(lastHistory().size(), 0);
        // And writes nothing into the owner's.
        EXPECT_EQ(owner.ask(QStringLiteral("and then?"), id), id);
        EXPECT_EQ(lastPrompts(), QStringList{"my secret"});
        // Its own goes on for it.
        EXPECT_EQ(other.ask(QStringLiteral("more"), otherId), otherId);
        EXPECT_EQ(lastPrompts(), QStringList{"what was said?"});
    }
}

TEST_P(StoreChatHistoryTest, TurnsKeepTheOrderTheirPromptsWereSentIn)
{
    startRelay({});
    const QByteArray ann = signedInUser(QStringLiteral("ann@example.com"));
    Chat first(chatAddress(), ann);
    Chat second(chatAddress(), ann);
    const QString id = first.ask(QStringLiteral("one"));

    // Two prompts in the conversation at once, answered in the reverse order.
    assistant.hold = true;
    first.send(QStringLiteral("two"), id);
    WAIT_EQ(assistant.held.size(), 1);
    second.send(QStringLiteral("three"), id);
    WAIT_EQ(assistant.held.size(), 2);
    assistant.answerHeld(1);
    EXPECT_EQ(second.reply(), id);
    assistant.answerHeld(0);
    EXPECT_EQ(first.reply(), id);

    assistant.hold = false;
    EXPECT_EQ(first.ask(QStringLiteral("four"), id), id);
    EXPECT_EQ(lastPrompts(), QStringList({"one", "two", "three"}));
}

TEST_P(StoreChatHistoryTest, AnAnswerItsClientNeverReceivedIsNoContext)
{
    // The socket may hold 1 MiB of replies not yet read: an answer larger
    // than that never reaches it.
    startRelay({"--websocket-unread-bytes-per-network", "1M", "--chat-history-bytes", "8M"});
    const QByteArray ann = signedInUser(QStringLiteral("ann@example.com"));
    Chat first(chatAddress(), ann);
    const QString id = first.ask(QStringLiteral("one"));

    assistant.answer = QString(1536 * 1024, 'x');
    first.send(QStringLiteral("two"), id);
    WAIT_FOR(first.socket.state() == QAbstractSocket::UnconnectedState);
    EXPECT_EQ(first.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);

    assistant.answer = QStringLiteral("ok");
    Chat second(chatAddress(), ann);
    EXPECT_EQ(second.ask(QStringLiteral("three"), id), id);
    EXPECT_EQ(lastPrompts(), QStringList{"one"});
}

TEST_P(StoreChatHistoryTest, OneCallersPromptsDropOnlyItsOwnConversations)
{
    // A caller's share, a quarter of the total, holds about ten conversations of 1,000 bytes.
    startRelay({"--chat-history-total-bytes", "40000"});
    Chat ann(chatAddress(), signedInUser(QStringLiteral("ann@example.com")));
    const QString id = ann.ask(QStringLiteral("mine"));

    // A signed-out caller from the same address starts more than the total holds.
    QString last;
    for (int i = 0; i < 50; ++i)
        last = ask(QString(500, QChar('a' + i % 26)));
    EXPECT_EQ(ask(QStringLiteral("again"), last), last);
    EXPECT_EQ(lastHistory().size(), 2);

    EXPECT_EQ(ann.ask(QStringLiteral("still mine?"), id), id);
    EXPECT_EQ(lastPrompts(), QStringList{"mine"});
}

TEST_P(StoreChatHistoryTest, OneCallersManyConversationsDropNoneOfAnothers)
{
    // A caller's share holds 5 conversations.
    startRelay({"--chat-conversations", "20"});
    Chat ann(chatAddress(), signedInUser(QStringLiteral("ann@example.com")));
    const QString id = ann.ask(QStringLiteral("mine"));
    // More conversations than the store keeps in all.
    for (int i = 0; i < 30; ++i)
        ask(QStringLiteral("hi"));
    EXPECT_EQ(ann.ask(QStringLiteral("still mine?"), id), id);
    EXPECT_EQ(lastPrompts(), QStringList{"mine"});
}

TEST_P(StoreChatHistoryTest, AConversationOutlivesItsProcess)
{
    startRelay({});
    const QByteArray ann = signedInUser(QStringLiteral("ann@example.com"));
    QString id;
    {
        Chat chat(chatAddress(), ann);
        id = chat.ask(QStringLiteral("one"));
    }
    // Another process on the same database goes on with it.
    StoreProcess::Options options = m_options;
    auto another = std::make_unique<StoreProcess>(options);
    ASSERT_FALSE(another->baseUrl().isEmpty()) << another->errorText().toStdString();
    QUrl elsewhere = another->baseUrl();
    elsewhere.setScheme("ws");
    elsewhere.setPath("/websocket");
    {
        Chat chat(elsewhere, ann);
        EXPECT_EQ(chat.ask(QStringLiteral("two"), id), id);
        EXPECT_EQ(lastPrompts(), QStringList{"one"});
    }
    another.reset();

    // A clean stop, and a crash.
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "killed" : "stopped");
        if (crash)
            m_store->kill();
        restartStore();
        Chat chat(chatAddress(), ann);
        EXPECT_EQ(chat.ask(crash ? QStringLiteral("four") : QStringLiteral("three"), id), id);
        EXPECT_EQ(lastPrompts(), crash ? QStringList({"one", "two", "three"}) : QStringList({"one", "two"}));
    }
}

// A caller's conversations count for its network (an IPv6 /48, as the
// store's other bounds count clients), and a signed-out caller makes room
// only among signed-out callers' conversations.
TEST_P(StoreChatHistoryTest, NeitherOneNetworksManyAddressesNorManyNetworksDropAnothersConversation)
{
    // About 19 conversations of 1,000 bytes in all; a caller's, or a network's, share holds 4.
    startRelay({"--chat-history-total-bytes", "20000", "--trusted-proxy", "127.0.0.1"});
    Chat ann(chatAddress(), signedInUser(QStringLiteral("ann@example.com")));
    // Each keeps more than any conversation below: the holder keeping most.
    const QString annId = ann.ask(QString(740, 'a'));
    Chat bob(chatAddress(), anonymous(), "192.0.2.1");
    const QString bobId = bob.ask(QString(700, 'b'));
    const auto flood = [&](const QString& addressPattern) {
        for (int i = 1; i <= 30; ++i) {
            Chat caller(chatAddress(), anonymous(), addressPattern.arg(i).toUtf8());
            caller.ask(QString(500, 'x'));
        }
    };
    const auto stillKept = [&](Chat& owner, const QString& id, const QString& first) {
        EXPECT_EQ(owner.ask(QStringLiteral("still mine?"), id).toStdString(), id.toStdString());
        EXPECT_EQ(lastPrompts().value(0).left(3).toStdString(), first.left(3).toStdString());
    };

    // One site's /64s: more than the store keeps in all.
    flood(QStringLiteral("2001:db8:1:%1::1"));
    stillKept(ann, annId, QString(740, 'a'));
    stillKept(bob, bobId, QString(700, 'b'));
    // Signed-out callers from as many networks: the signed-out give way among themselves.
    flood(QStringLiteral("198.51.100.%1"));
    stillKept(ann, annId, QString(740, 'a'));
}

// PostgreSQL keeps no U+0000 in a text: such a prompt is refused before the
// assistant is asked, and such an answer is said not to be kept, on both
// engines alike, rather than answered and dropped.
TEST_P(StoreChatHistoryTest, TextHoldingANulCharacterIsRefusedAloudOnEitherEngine)
{
    startRelay({});
    const QString id = ask(QStringLiteral("one"));
    const QString nul = QStringLiteral("before") + QChar(0) + QStringLiteral("after");

    chat->send(nul, id);
    WAIT_EQ(chat->errors().size(), 1);
    EXPECT_EQ(chat->errors().last(), "the prompt holds a NUL character, which the store cannot keep");
    EXPECT_EQ(assistant.conversations.size(), 1);

    assistant.answer = nul;
    chat->send(QStringLiteral("two"), id);
    WAIT_EQ(chat->errors().size(), 2);
    EXPECT_EQ(chat->errors().last(), "the assistant did not answer: the reply holds a NUL character");

    assistant.answer = QStringLiteral("ok");
    EXPECT_EQ(ask(QStringLiteral("three"), id), id);
    EXPECT_EQ(lastPrompts(), QStringList{"one"});
}

// A step of the history commits whole or not at all: a process killed
// halfway leaves no conversation placed without its exchange.
TEST_P(StoreChatHistoryTest, AStepCutShortByAKillLeavesNothingHalfDone)
{
    if (GetParam() == StoreEngine::sqlite)
        GTEST_SKIP() << "no step of SQLite's begins before it holds the write lock";
    startRelay({});
    {
        const OutsideWriteLock lock(*this, QStringLiteral("chat_exchanges"));
        chat->send(QStringLiteral("cut short"));
        // The store's step waits for the lock, its conversation placed and its exchange not.
        WAIT_FOR(valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM pg_locks WHERE NOT granted")).toInt() > 0);
        m_store->kill();
    }
    EXPECT_EQ(valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM chat_conversations")).toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreChatHistoryTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);

} // namespace
