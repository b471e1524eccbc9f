// Many chat sockets at once through the store's relay: frames cross between
// the transport's threads and the relay's, sockets come and go mid-stream,
// replies queue behind a slow reader. Every prompt gets exactly one answer
// frame and the store lives on.
#include "../StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// An assistant that answers each request at once with a short reply.
class QuickAssistant {
public:
    QuickAssistant()
    {
        const QByteArray body = R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})";
        const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this, reply] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, reply] {
                    // Each request is small and ends the first read that holds its end.
                    if (socket->readAll().contains("}]}"))
                        socket->write(reply);
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }

    QTcpServer server;
};

struct Chat {
    explicit Chat(const QUrl& url, const QByteArray& authorization)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            if (frame.contains("pong"))
                ++pongs;
            else if (!frame.contains("ticket"))
                ++answers; // a reply or an error frame: the prompt's one answer
        });
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", authorization);
        socket.open(request);
    }
    QWebSocket socket;
    int answers = 0;
    int pongs = 0;
};

class ChatSocketConcurrencyTest : public StoreFixture {};

} // namespace

TEST_P(ChatSocketConcurrencyTest, PromptsFromManySocketsEachGetOneAnswerWhileOthersComeAndGo)
{
    QuickAssistant assistant;
    restartWith({"--assistant-url", assistant.url(), "--assistant-concurrency", "3"});
    QUrl url = m_store->baseUrl();
    url.setScheme(QStringLiteral("ws"));
    url.setPath(QStringLiteral("/websocket"));

    constexpr int staying = 6;
    constexpr int leaving = 6;
    constexpr int prompts = 8; // as many as one socket may have waiting
    std::vector<std::unique_ptr<Chat>> chats;
    for (int i = 0; i < staying + leaving; ++i)
        chats.push_back(std::make_unique<Chat>(url, anonymous()));
    for (const auto& chat : chats)
        WAIT_FOR(chat->socket.state() == QAbstractSocket::ConnectedState);
    for (int p = 0; p < prompts; ++p)
        for (std::size_t c = 0; c < chats.size(); ++c) {
            chats[c]->socket.sendTextMessage(QStringLiteral(R"({"messageId":"M%1-%2","prompt":"q"})").arg(c).arg(p));
            chats[c]->socket.sendTextMessage(R"({"messageId":"P","ping":true})");
        }
    // Half go away with prompts in flight or waiting.
    for (int i = 0; i < leaving; ++i)
        chats[std::size_t(staying + i)]->socket.abort();
    for (int i = 0; i < staying; ++i) {
        WAIT_EQ(chats[std::size_t(i)]->answers, prompts);
        WAIT_EQ(chats[std::size_t(i)]->pongs, prompts);
    }
    // A newcomer is served as before.
    Chat late(url, anonymous());
    WAIT_FOR(late.socket.state() == QAbstractSocket::ConnectedState);
    late.socket.sendTextMessage(R"({"messageId":"L","prompt":"q"})");
    WAIT_EQ(late.answers, 1);
    EXPECT_TRUE(m_store->isRunning());
}

INSTANTIATE_TEST_SUITE_P(SQLite, ChatSocketConcurrencyTest, ::testing::Values(StoreEngine::sqlite), engineName);
