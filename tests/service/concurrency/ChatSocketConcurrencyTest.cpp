// Many chat sockets at once through the store's relay: frames cross between
// the transport's threads and the relay's, sockets come and go mid-stream,
// replies queue behind a slow reader. Every prompt gets exactly one answer
// frame and the store lives on.
#include "../RawHttpConnection.h"
#include "../StoreTestSupport.h"
#include "core/Program.h"
#include "support/GtestWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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

class ChatSocketConcurrencyTest : public StoreFixture {
protected:
    // The store serves on: a client that comes now gets its pong.
    void expectANewClientGetsItsPong()
    {
        QUrl chatUrl = m_store->baseUrl();
        chatUrl.setScheme(QStringLiteral("ws"));
        chatUrl.setPath(QStringLiteral("/websocket"));
        Chat late(chatUrl, anonymous());
        WAIT_FOR(late.socket.state() == QAbstractSocket::ConnectedState);
        late.socket.sendTextMessage(R"({"messageId":"P","ping":true})");
        WAIT_EQ(late.pongs, 1);
    }
};

using ChatStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// A chat socket from `from` (an address of 127/8), open and ready for text;
// `receiveBuffer`: the room its kernel keeps for frames not read, if not 0.
std::unique_ptr<ChatStream> openChat(boost::asio::io_context& io, quint16 port, const std::string& from,
                                     const std::string& authorization, int receiveBuffer = 0)
{
    namespace net = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto socket = std::make_unique<ChatStream>(io);
    auto& tcp = beast::get_lowest_layer(*socket);
    tcp.expires_never();
    tcp.socket().open(net::ip::tcp::v4());
    if (receiveBuffer > 0)
        tcp.socket().set_option(net::socket_base::receive_buffer_size(receiveBuffer));
    tcp.socket().bind({net::ip::make_address(from), 0});
    tcp.socket().connect({net::ip::make_address("127.0.0.1"), port});
    // Captures only a reference: Beast never destroys what a decorator captures.
    socket->set_option(websocket::stream_base::decorator([&authorization](websocket::request_type& r) {
        r.set(beast::http::field::authorization, authorization);
    }));
    socket->handshake("127.0.0.1", "/websocket");
    socket->text(true);
    return socket;
}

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

// Answers go out whatever other clients hold of the store: four addresses
// that hold unfinished uploads, and readers that leave
// large downloads unread, take nothing from a chat socket.
TEST_P(ChatSocketConcurrencyTest, AChatAnswerArrivesWhileOtherClientsFillTheStoreWithUploadsAndDownloads)
{
    QuickAssistant assistant;
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    Program program;
    program.title = QStringLiteral("Large");
    program.description = QString(2 * 1024 * 1024, QLatin1Char('x'));
    const HttpReply stored = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, program.toData(),
                                         "application/octet-stream");
    const std::string key = stored.data().toObject().value("downloadKey").toString().toStdString();
    ASSERT_FALSE(key.empty()) << stored.body.left(300).toStdString();
    constexpr std::size_t held = 4 * 1024 * 1024;
    restartWith({"--assistant-url", assistant.url()});
    const quint16 port = quint16(m_store->baseUrl().port());

    // Each address holds a quarter of it in bodies it does not finish.
    std::vector<std::unique_ptr<RawHttpConnection>> holders;
    for (int address = 0; address < 4; ++address) {
        const std::string from = "127.0.0." + std::to_string(10 + address);
        const std::size_t piece = held / 4 / 2;
        for (int body = 0; body < 2; ++body) {
            holders.push_back(std::make_unique<RawHttpConnection>(port, from));
            ASSERT_TRUE(holders.back()->send("POST /rest/programBinary HTTP/1.1\r\nHost: h\r\nAuthorization: "
                                             + token.toStdString() + "\r\nContent-Length: " + std::to_string(piece)
                                             + "\r\n\r\n" + std::string(piece - 1, ' ')));
            WAIT_FOR(holders.back()->allReadByPeer());
        }
        // And a download it does not read.
        holders.push_back(std::make_unique<RawHttpConnection>(port, from));
        ASSERT_TRUE(holders.back()->send("GET /files/" + key + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_EQ(holders.back()->readStatus(), 200);
    }

    QUrl chatUrl = m_store->baseUrl();
    chatUrl.setScheme(QStringLiteral("ws"));
    chatUrl.setPath(QStringLiteral("/websocket"));
    // Declared before the socket, whose end still tells it.
    bool closed = false;
    Chat chat(chatUrl, anonymous());
    QObject::connect(&chat.socket, &QWebSocket::disconnected, [&closed] { closed = true; });
    WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
    for (int prompt = 0; prompt < 3; ++prompt)
        chat.socket.sendTextMessage(QStringLiteral(R"({"messageId":"M%1","prompt":"q"})").arg(prompt));
    WAIT_FOR(chat.answers == 3 || closed);
    EXPECT_EQ(chat.answers, 3);
    EXPECT_FALSE(closed) << "closed with " << int(chat.socket.closeCode());
}

// Sockets on many threads hold unfinished messages past the bounds of their
// networks and of the store: they give way to one another across the
// transport's threads while others finish theirs. Each message is answered or
// its socket closed with 1008, and the store serves on.
TEST_P(ChatSocketConcurrencyTest, SocketsGiveWayToOneAnotherWhileTheirMessagesArrive)
{
    namespace net = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    restartWith({"--websocket-receiving-bytes", "2M", "--websocket-receiving-bytes-per-network", "1M"});
    const quint16 port = quint16(m_store->baseUrl().port());
    const std::string authorization = anonymous().toStdString();
    constexpr int addresses = 4;
    constexpr int rounds = 3;
    constexpr int socketsPerRound = 6;
    std::atomic<int> answered = 0;
    std::atomic<int> gaveWay = 0;
    std::atomic<int> otherwise = 0;
    std::vector<std::thread> threads;
    for (int address = 0; address < addresses; ++address)
        threads.emplace_back([&, address] {
            net::io_context io;
            for (int round = 0; round < rounds; ++round) {
                std::vector<std::unique_ptr<ChatStream>> sockets;
                for (int i = 0; i < socketsPerRound; ++i)
                    sockets.push_back(openChat(io, port, "127.0.0." + std::to_string(10 + address), authorization));
                const std::string piece(300 * 1024, 'x');
                beast::error_code error;
                for (const auto& socket : sockets)
                    socket->write_some(false, net::buffer(piece), error);
                for (const auto& socket : sockets)
                    socket->write_some(true, net::buffer(std::string("}")), error);
                for (const auto& socket : sockets) {
                    beast::flat_buffer frame;
                    beast::get_lowest_layer(*socket).expires_after(std::chrono::seconds(60));
                    socket->read(frame, error);
                    if (!error && beast::buffers_to_string(frame.data()).find("not a JSON object") != std::string::npos)
                        ++answered;
                    else if (socket->reason().code == websocket::close_code::policy_error)
                        ++gaveWay;
                    else
                        ++otherwise;
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(otherwise, 0);
    EXPECT_EQ(answered + gaveWay, addresses * rounds * socketsPerRound);
    EXPECT_GT(answered, 0);
    EXPECT_GT(gaveWay, 0);

    expectANewClientGetsItsPong();
}

// Sockets on many threads ask for pongs and read none, past the bounds of
// their networks and of the store: they give way to one another across the
// transport's threads. Each gets all its pongs or is closed with 1008, and
// the store serves on.
TEST_P(ChatSocketConcurrencyTest, SocketsThatDoNotReadGiveWayToOneAnother)
{
    namespace net = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    // A socket's pongs wait, unread, while its thread sends all its pings, and
    // its thread then reads tens of thousands of them: on a slow machine longer
    // than the store lets a write stall or a client send nothing, so those
    // time-outs are out of the way, and the reading has as long as it takes.
    restartWith({"--websocket-unread-bytes", "64K", "--websocket-unread-bytes-per-network", "32K", "--write-timeout",
                 "600", "--idle-timeout", "3600"});
    const quint16 port = quint16(m_store->baseUrl().port());
    const std::string authorization = anonymous().toStdString();
    constexpr int addresses = 4;
    constexpr int socketsPerAddress = 3;
    constexpr int pings = 10000;
    std::atomic<int> served = 0;
    std::atomic<int> gaveWay = 0;
    std::atomic<int> otherwise = 0;
    std::vector<std::thread> threads;
    for (int address = 0; address < addresses; ++address)
        threads.emplace_back([&, address] {
            net::io_context io;
            const std::string ping = R"({"messageId":"P","ping":true})";
            std::vector<std::unique_ptr<ChatStream>> sockets;
            beast::error_code error;
            for (int i = 0; i < socketsPerAddress; ++i) {
                auto socket = openChat(io, port, "127.0.0." + std::to_string(10 + address), authorization, 4096);
                // Its first pong: the socket is authorized.
                beast::flat_buffer frame;
                socket->write(net::buffer(ping));
                socket->read(frame);
                sockets.push_back(std::move(socket));
            }
            for (int i = 0; i < pings; ++i)
                for (const auto& socket : sockets)
                    socket->write(net::buffer(ping), error);
            // All read at once, so that none waits idle (and is timed out) while another is read.
            std::vector<int> pongs(sockets.size(), 0);
            std::vector<beast::flat_buffer> frames(sockets.size());
            std::function<void(std::size_t)> next = [&](std::size_t i) {
                sockets[i]->async_read(frames[i], [&, i](const beast::error_code& error, std::size_t) {
                    if (error)
                        return;
                    frames[i].consume(frames[i].size());
                    if (++pongs[i] < pings)
                        next(i);
                });
            };
            for (std::size_t i = 0; i < sockets.size(); ++i)
                next(i);
            io.run_for(std::chrono::seconds(600));
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                if (pongs[i] == pings)
                    ++served;
                else if (sockets[i]->reason().code == websocket::close_code::policy_error)
                    ++gaveWay;
                else
                    ++otherwise;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(otherwise, 0);
    EXPECT_EQ(served + gaveWay, addresses * socketsPerAddress);
    // How many gave way is not asserted: it depends on how far the store
    // had got with the pings when its client began to read, and on how much
    // the kernel's send buffers took meanwhile (up to MiBs on loopback). On
    // a starved machine all were served. That the bounds close sockets is
    // shown where the replies outgrow every kernel buffer.
    RecordProperty("gaveWay", gaveWay.load());

    expectANewClientGetsItsPong();
}

INSTANTIATE_TEST_SUITE_P(SQLite, ChatSocketConcurrencyTest, ::testing::Values(StoreEngine::sqlite), engineName);
