// The chat host's socket side: frames, limits and waiting prompts, over real WebSockets.
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// An assistant that takes every request and never answers: the relay's one
// slot stays busy and every later prompt waits.
class SilentAssistant {
public:
    SilentAssistant()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    requests += socket->readAll().count("POST ");
                });
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }

    QTcpServer server;
    int requests = 0;
};

struct ChatSocket {
    ChatSocket(const QUrl& url, const QByteArray& authorization)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { frames << QJsonDocument::fromJson(text.toUtf8()).object(); });
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", authorization);
        socket.open(request);
    }
    int count(const QString& key) const
    {
        return int(std::count_if(frames.begin(), frames.end(), [&](const QJsonObject& f) { return f.contains(key); }));
    }

    QWebSocket socket;
    QList<QJsonObject> frames;
};

class StoreChatSocketTest : public StoreFixture {
protected:
    QUrl chatUrl() const
    {
        QUrl chat = m_store->baseUrl();
        chat.setScheme(QStringLiteral("ws"));
        chat.setPath(QStringLiteral("/websocket"));
        return chat;
    }
};

} // namespace

TEST_P(StoreChatSocketTest, AnErrorFrameIsAnAnswerAndTheSocketStaysOpen)
{
    // No assistant: each prompt is answered with an error frame.
    ChatSocket chat(chatUrl(), anonymous());
    WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
    chat.socket.sendTextMessage(R"({"messageId":"M1","prompt":"hello?"})");
    chat.socket.sendTextMessage("not json");
    chat.socket.sendTextMessage(R"({"messageId":"P","ping":true})");
    WAIT_EQ(chat.frames.size(), 3);
    EXPECT_EQ(chat.frames[0].value("error").toString(), "no assistant is configured on this store");
    EXPECT_EQ(chat.frames[1].value("error").toString(), "the frame is not a JSON object");
    EXPECT_TRUE(chat.frames[2].value("pong").toBool());
    EXPECT_EQ(chat.socket.state(), QAbstractSocket::ConnectedState);
}

TEST_P(StoreChatSocketTest, AFrameOverTheMessageLimitClosesTheSocket)
{
    ChatSocket chat(chatUrl(), anonymous());
    WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
    chat.socket.sendTextMessage(QString(2 * 1024 * 1024, QLatin1Char('x')));
    WAIT_FOR(chat.socket.state() == QAbstractSocket::UnconnectedState);
    EXPECT_EQ(chat.socket.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

TEST_P(StoreChatSocketTest, WaitingPromptsHaveACapPerAccountAcrossSockets)
{
    SilentAssistant assistant;
    m_options.extraArguments = {"--assistant-url", assistant.url(), "--assistant-concurrency", "1"};
    restartStore();
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));

    std::vector<std::unique_ptr<ChatSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(std::make_unique<ChatSocket>(chatUrl(), token));
        WAIT_FOR(sockets.back()->socket.state() == QAbstractSocket::ConnectedState);
    }
    sockets[0]->socket.sendTextMessage(R"({"messageId":"busy","prompt":"takes the assistant"})");
    WAIT_EQ(assistant.requests, 1);
    // Each socket asks for more than one socket may have waiting, and together
    // far more than one account may.
    constexpr int perSocket = 10;
    for (int s = 0; s < int(sockets.size()); ++s)
        for (int i = 0; i < perSocket; ++i)
            sockets[std::size_t(s)]->socket.sendTextMessage(
                QStringLiteral(R"({"messageId":"S%1-%2","prompt":"q"})").arg(s).arg(i));
    int tickets = 0;
    for (const auto& chat : sockets) {
        WAIT_EQ(chat->count("ticket") + chat->count("error"), perSocket);
        EXPECT_LE(chat->count("ticket"), 8);
        tickets += chat->count("ticket");
    }
    EXPECT_EQ(tickets, 16);

    // Another account is not held up by this one.
    ChatSocket other(chatUrl(), signedInUser(QStringLiteral("bob@example.org")));
    WAIT_FOR(other.socket.state() == QAbstractSocket::ConnectedState);
    other.socket.sendTextMessage(R"({"messageId":"B","prompt":"q"})");
    WAIT_EQ(other.frames.size(), 1);
    EXPECT_TRUE(other.frames[0].contains("ticket"));

    // A socket that goes gives its waiting prompts' places back to the account.
    auto byTickets = [](const auto& a, const auto& b) { return a->count("ticket") < b->count("ticket"); };
    std::sort(sockets.begin(), sockets.end(), byTickets);
    ChatSocket& asking = *sockets.front();
    ChatSocket& leaving = *sockets.back();
    ASSERT_LT(asking.count("ticket"), 8);
    leaving.socket.close();
    WAIT_FOR(leaving.socket.state() == QAbstractSocket::UnconnectedState);
    WAIT_FOR([&] {
        const int before = asking.count("ticket");
        const qsizetype answered = asking.frames.size();
        asking.socket.sendTextMessage(R"({"messageId":"again","prompt":"q"})");
        return QTest::qWaitFor([&] { return asking.frames.size() > answered; }, 30000)
            && asking.count("ticket") > before;
    }());
}

TEST_P(StoreChatSocketTest, AsManyPromptsReachTheAssistantAtOnceAsTheConcurrencyAllows)
{
    SilentAssistant assistant;
    constexpr int concurrency = 10;
    m_options.extraArguments = {"--assistant-url", assistant.url(), "--assistant-concurrency",
                                QString::number(concurrency)};
    restartStore();
    std::vector<std::unique_ptr<ChatSocket>> sockets;
    for (int i = 0; i <= concurrency; ++i) {
        sockets.push_back(std::make_unique<ChatSocket>(chatUrl(), anonymous()));
        WAIT_FOR(sockets.back()->socket.state() == QAbstractSocket::ConnectedState);
        sockets.back()->socket.sendTextMessage(QStringLiteral(R"({"messageId":"M%1","prompt":"q"})").arg(i));
    }
    // Every prompt within the concurrency is with the assistant; the one past it
    // (whichever socket's was authorized last) waits with a ticket.
    auto tickets = [&] {
        int total = 0;
        for (const auto& chat : sockets)
            total += chat->count("ticket");
        return total;
    };
    WAIT_EQ(tickets(), 1);
    WAIT_EQ(assistant.requests, concurrency);
    const auto silent = std::count_if(sockets.begin(), sockets.end(), [](const auto& chat) { return chat->frames.isEmpty(); });
    EXPECT_EQ(silent, concurrency);
}

INSTANTIATE_TEST_SUITE_P(SQLite, StoreChatSocketTest, ::testing::Values(StoreEngine::sqlite), engineName);
