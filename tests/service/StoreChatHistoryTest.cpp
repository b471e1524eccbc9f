#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QHttpServer>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QWebSocket>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// A chat-completions endpoint that answers "ok" and keeps the message lists it was sent.
class RecordingAssistant {
public:
    RecordingAssistant()
    {
        server.route("/v1/chat/completions", QHttpServerRequest::Method::Post, [this](const QHttpServerRequest& request) {
            conversations << QJsonDocument::fromJson(request.body()).object().value("messages").toArray();
            const QJsonObject message{{"role", "assistant"}, {"content", "ok"}};
            return QJsonObject{{"choices", QJsonArray{QJsonObject{{"index", 0}, {"message", message}}}}};
        });
        port = server.listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    QHttpServer server;
    quint16 port = 0;
    QList<QJsonArray> conversations;
};

class StoreChatHistoryTest : public StoreFixture {
protected:
    void startRelay(const QStringList& limits)
    {
        m_options.extraArguments = QStringList{"--assistant-url", assistant.url()} + limits;
        restartStore();
        QUrl address = m_store->baseUrl();
        address.setScheme("ws");
        address.setPath("/websocket");
        QNetworkRequest request(address);
        request.setRawHeader("Authorization", anonymous());
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            replies << QJsonDocument::fromJson(text.toUtf8()).object().value("payload").toObject();
        });
        socket.open(request);
        WAIT_FOR(socket.state() == QAbstractSocket::ConnectedState);
    }
    // Sends a prompt (continuing `conversationId` when given); answers the conversation id of the reply.
    QString ask(const QString& prompt, const QString& conversationId = {})
    {
        QJsonObject frame{{"prompt", prompt}, {"messageId", QStringLiteral("m%1").arg(++m_sent)}};
        if (!conversationId.isEmpty())
            frame.insert("conversationId", conversationId);
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
        const bool answered = QTest::qWaitFor([&] { return replies.size() == m_sent; }, 30000);
        EXPECT_TRUE(answered) << "no reply to prompt " << m_sent;
        return answered ? replies.last().value("conversationId").toString() : QString();
    }
    // The history the assistant was last sent with the prompt: every message before the last.
    QJsonArray lastHistory() const
    {
        QJsonArray messages = assistant.conversations.last();
        messages.removeLast();
        return messages;
    }

    RecordingAssistant assistant;
    QWebSocket socket;
    QList<QJsonObject> replies;

private:
    int m_sent = 0;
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

TEST_P(StoreChatHistoryTest, PastTheTotalTheLongestIdleConversationIsDropped)
{
    // Each conversation below keeps about 1,000 bytes; the total holds two of them.
    startRelay({"--chat-history-total-bytes", "2500"});
    const QString first = ask(QString(500, 'a'));
    const QString second = ask(QString(500, 'b'));
    ASSERT_EQ(ask(QString(10, 'a'), first), first); // the first is now the more recent
    ask(QString(500, 'c'));

    EXPECT_EQ(ask(QStringLiteral("again"), first), first);
    EXPECT_EQ(lastHistory().size(), 4);
    // The second went first: it starts afresh, without history.
    EXPECT_NE(ask(QStringLiteral("again"), second), second);
    EXPECT_EQ(lastHistory().size(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreChatHistoryTest, ::testing::Values(StoreEngine::sqlite), engineName);

} // namespace
