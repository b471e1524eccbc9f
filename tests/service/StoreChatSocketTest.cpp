// The chat host's socket side: frames, limits and waiting prompts, over real WebSockets.
#include "StoreTestSupport.h"
#include "support/GtestWait.h"
#include "support/Sanitizers.h"

#include "service/WebSocketSession.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

using namespace quillmarsh;
using namespace quillmarsh::test;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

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

// An assistant that answers every request with a reply `replyCharacters`
// long (or the request's prompt), on as many requests per connection as `then`
// allows, and keeps the header block of the last request it read.
class AnsweringAssistant {
public:
    // What it does with a connection once it has answered on it.
    enum class Then {
        sayClose,      // the reply says "Connection: close" and the store closes it
        keepOpen,      // it stays open for further requests
        closeSilently, // closed without a word, as a server closes an idle connection
        cutNextReply,  // stays open, and the next reply on it breaks off halfway
        interimFirst,  // stays open, and each reply follows a 100 Continue
        // Stays open; echoes each prompt 300 ms after it came, and sends that
        // reply once more, unasked, 200 ms later: an upstream bug.
        repeatLater,
    };

    explicit AnsweringAssistant(int replyCharacters = 5, Then then = Then::sayClose)
        : reply(replyWith(QString(replyCharacters, 'a'), then == Then::sayClose))
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this, then] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++accepted;
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    ++ended;
                    socket->deleteLater();
                });
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, then] {
                    QByteArray& read = requests[socket];
                    read += socket->readAll();
                    for (;;) {
                        const qsizetype headEnd = read.indexOf("\r\n\r\n");
                        if (headEnd < 0)
                            return;
                        const QByteArray head = read.left(headEnd);
                        const qsizetype lengthAt = head.toLower().indexOf("content-length:");
                        const qsizetype length = lengthAt < 0 ? 0 : head.mid(lengthAt + 15, head.indexOf('\r', lengthAt) - lengthAt - 15).trimmed().toLongLong();
                        if (read.size() < headEnd + 4 + length)
                            return;
                        const QByteArray body = read.mid(headEnd + 4, length);
                        read.remove(0, headEnd + 4 + length);
                        lastHead = head;
                        ++answered;
                        if (then == Then::repeatLater) {
                            const QString prompt = QJsonDocument::fromJson(body)["messages"].toArray().last()["content"].toString();
                            const QByteArray echo = replyWith(prompt, false);
                            QTimer::singleShot(300, socket, [socket, echo] {
                                socket->write(echo);
                                QTimer::singleShot(200, socket, [socket, echo] { socket->write(echo); });
                            });
                            continue;
                        }
                        if (then == Then::cutNextReply && socket->property("answered").toBool()) {
                            socket->write(reply.left(reply.size() / 2));
                            socket->disconnectFromHost();
                            return;
                        }
                        socket->setProperty("answered", true);
                        if (then == Then::interimFirst)
                            socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                        if (answered <= answerTogether) {
                            held.push_back(socket);
                            if (answered == answerTogether)
                                for (const QPointer<QTcpSocket>& waiting : std::exchange(held, {}))
                                    if (waiting)
                                        waiting->write(reply);
                            continue;
                        }
                        socket->write(reply);
                        if (then == Then::closeSilently) {
                            socket->disconnectFromHost();
                            return;
                        }
                    }
                });
            }
        });
    }
    static QByteArray replyWith(const QString& content, bool sayClose)
    {
        const QByteArray body = QJsonDocument(QJsonObject{
            {"choices", QJsonArray{QJsonObject{{"message", QJsonObject{{"role", "assistant"}, {"content", content}}}}}}})
                                    .toJson(QJsonDocument::Compact);
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            + QByteArray(sayClose ? "Connection: close\r\n" : "") + "Content-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    }
    QString url(const QString& userInfo = {}) const
    {
        const QString credentials = userInfo.isEmpty() ? QString() : userInfo + QLatin1Char('@');
        return QStringLiteral("http://") + credentials + QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
    }
    // A header of the last request, or empty.
    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : lastHead.split('\n'))
            if (line.toLower().startsWith(name.toLower() + ':'))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }

    QTcpServer server;
    QByteArray reply;
    QHash<QTcpSocket*, QByteArray> requests;
    QByteArray lastHead;
    // The first this many requests are answered together, once the last of
    // them has come.
    int answerTogether = 0;
    QList<QPointer<QTcpSocket>> held;
    int accepted = 0; // connections the store opened
    int answered = 0; // requests read whole
    int ended = 0;    // connections closed, by either side
};

// A chat client with a small receive window that reads only when told to: a
// client that stops reading what it asked for.
class StalledChat {
public:
    StalledChat(quint16 port, const QByteArray& authorization, const char* from = "127.0.0.1")
        : m_authorization(authorization.toStdString()), m_socket(m_io)
    {
        auto& tcp = beast::get_lowest_layer(m_socket).socket();
        tcp.open(net::ip::tcp::v4());
        tcp.set_option(net::socket_base::receive_buffer_size(4096));
        tcp.bind({net::ip::make_address(from), 0});
        tcp.connect({net::ip::make_address("127.0.0.1"), port});
        // Captures only a pointer: Beast never destroys what a decorator captures.
        m_socket.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
            request.set(beast::http::field::authorization, m_authorization);
        }));
        m_socket.read_message_max(64 * 1024 * 1024);
        m_socket.handshake("127.0.0.1", "/websocket");
        m_socket.text(true);
    }
    // A ping answered: the socket is authorized.
    void ping()
    {
        send(R"({"messageId":"P","ping":true})");
        m_socket.read(m_buffer);
        m_buffer.consume(m_buffer.size());
    }
    void send(const std::string& text) { m_socket.write(net::buffer(text)); }
    // Reads frames until the store closes the socket, `enough` came or `limit`
    // passes; answers the frames read and the close code (0: no close frame came).
    std::pair<int, int> readToEnd(std::chrono::seconds limit, int enough = std::numeric_limits<int>::max())
    {
        // Reading at last, with room to read fast.
        beast::get_lowest_layer(m_socket).socket().set_option(net::socket_base::receive_buffer_size(1024 * 1024));
        int frames = 0;
        bool ended = false;
        std::function<void()> next = [&] {
            m_socket.async_read(m_buffer, [&](const beast::error_code& error, std::size_t) {
                if (error) {
                    ended = true;
                    return;
                }
                m_buffer.consume(m_buffer.size());
                if (++frames < enough)
                    next();
            });
        };
        next();
        m_io.run_for(limit);
        if (!ended)
            return {frames, 0};
        return {frames, int(m_socket.reason().code)};
    }

private:
    std::string m_authorization;
    net::io_context m_io;
    websocket::stream<beast::tcp_stream> m_socket;
    beast::flat_buffer m_buffer;
};

// A WebSocket client writing the wire format itself, so that it can leave a
// message unfinished and see the store's close code. Frames it sends are
// masked with a zero key, which leaves the payload as it is.
class RawChat {
public:
    // `headers`: more header lines of the upgrade request, each ending in CRLF.
    RawChat(const QUrl& store, const QByteArray& authorization, const QHostAddress& from, const QByteArray& headers = {})
    {
        EXPECT_TRUE(m_socket.bind(from));
        m_socket.connectToHost(QHostAddress::LocalHost, quint16(store.port()));
        EXPECT_TRUE(m_socket.waitForConnected(30000));
        m_socket.write("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + headers
                       + "Authorization: " + authorization + "\r\n\r\n");
        while (!m_read.contains("\r\n\r\n") && m_socket.waitForReadyRead(30000))
            m_read += m_socket.readAll();
        EXPECT_TRUE(m_read.startsWith("HTTP/1.1 101")) << m_read.left(200).toStdString();
        m_read.remove(0, m_read.indexOf("\r\n\r\n") + 4);
    }
    // A text frame starting a message (`final`: the whole message), or
    // continuing the one started.
    void send(const QByteArray& payload, bool final, bool continuation = false)
    {
        frame(char((final ? 0x80 : 0) | (continuation ? 0x0 : 0x1)), payload);
    }
    // Pings and waits for the pong: the store has read everything sent
    // before. False when the store closed the socket instead.
    bool sync()
    {
        frame(char(0x89), {});
        for (;;) {
            const std::optional<std::pair<int, QByteArray>> next = nextFrame(30000);
            if (!next || next->first == 0x8)
                return false;
            if (next->first == 0xA)
                return true;
        }
    }
    // The code of the store's close frame, if one comes within `ms`; 0 otherwise.
    int closeCode(int ms)
    {
        if (m_closeCode == 0)
            while (const auto next = nextFrame(ms))
                if (next->first == 0x8)
                    break;
        return m_closeCode;
    }
    // Ends the message this socket started, and answers the store's reply to
    // it or the code it closed the socket with instead. What the store decided
    // before the message ended comes first either way, so this waits on no clock.
    struct Outcome {
        int closeCode = 0;
        QByteArray reply;
    };
    Outcome finish()
    {
        if (m_closeCode == 0) {
            send("}", true, true);
            while (const auto next = nextFrame(30000)) {
                if (next->first == 0x1)
                    return {0, next->second};
                if (next->first == 0x8)
                    break;
            }
        }
        return {m_closeCode, {}};
    }

private:
    void frame(char head, const QByteArray& payload)
    {
        QByteArray header(1, head);
        const quint64 size = quint64(payload.size());
        if (size < 126) {
            header += char(0x80 | size);
        } else if (size < 65536) {
            header += char(0x80 | 126);
            for (int shift = 8; shift >= 0; shift -= 8)
                header += char((size >> shift) & 0xFF);
        } else {
            header += char(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                header += char((size >> shift) & 0xFF);
        }
        m_socket.write(header + QByteArray(4, '\0') + payload);
        while (m_socket.bytesToWrite() > 0 && m_socket.state() == QAbstractSocket::ConnectedState)
            m_socket.waitForBytesWritten(30000);
    }
    // The next frame from the store (opcode, payload), if one comes within `ms`.
    std::optional<std::pair<int, QByteArray>> nextFrame(int ms)
    {
        for (;;) {
            if (m_read.size() >= 2) {
                const int opcode = m_read.at(0) & 0x0F;
                qsizetype size = m_read.at(1) & 0x7F;
                qsizetype at = 2;
                if (size >= 126) {
                    const int bytes = size == 126 ? 2 : 8;
                    size = 0;
                    for (int i = 0; i < bytes && at + i < m_read.size(); ++i)
                        size = (size << 8) | uchar(m_read.at(at + i));
                    at += bytes;
                }
                if (m_read.size() >= at + size) {
                    const QByteArray payload = m_read.mid(at, size);
                    m_read.remove(0, at + size);
                    if (opcode == 0x8)
                        m_closeCode = payload.size() >= 2 ? (uchar(payload.at(0)) << 8) | uchar(payload.at(1)) : 1005;
                    return std::pair(opcode, payload);
                }
            }
            // Bytes read while a frame was being written wait in the socket.
            if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(ms))
                return std::nullopt;
            m_read += m_socket.readAll();
        }
    }

    QTcpSocket m_socket;
    QByteArray m_read;
    int m_closeCode = 0;
};

// Resident memory of a process, in bytes.
qint64 residentBytes(qint64 pid)
{
    const qint64 kib = processStatusKiB(pid, "VmRSS");
    return kib < 0 ? -1 : kib * 1024;
}

struct ChatSocket {
    // `forwardedFor`: the X-Forwarded-For of the upgrade request, if any.
    ChatSocket(const QUrl& url, const QByteArray& authorization, const QByteArray& forwardedFor = {})
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { frames << QJsonDocument::fromJson(text.toUtf8()).object(); });
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", authorization);
        if (!forwardedFor.isEmpty())
            request.setRawHeader("X-Forwarded-For", forwardedFor);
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
    // A prompt is answered once its sender is known, so the answers may come
    // in another order than the frames.
    QStringList errors;
    for (const QJsonObject& frame : chat.frames)
        if (frame.contains("error"))
            errors << frame.value("error").toString();
    errors.sort();
    EXPECT_EQ(errors, QStringList({"no assistant is configured on this store", "the frame is not a JSON object"}));
    EXPECT_EQ(chat.count("pong"), 1);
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

TEST_P(StoreChatSocketTest, RepliesWaitingForAClientThatDoesNotReadAreBoundedByItsSocket)
{
    // 32 replies of 1 MiB to one client that reads nothing: twice what one
    // socket may have waiting. A small buffer cap takes no part in it.
    // The replies come once the store has read every prompt: a socket closed
    // over its replies reads no further prompts.
    // The client sends nothing after its prompts and reads nothing until the
    // store has all 32 MiB of replies, which on a slow machine takes longer
    // than the store lets a silent client or a stalled write be: those
    // time-outs are out of the way, and the wait for the replies is long.
    constexpr int prompts = 32;
    AnsweringAssistant assistant(1024 * 1024);
    assistant.answerTogether = prompts;
    restartWith({"--assistant-url", assistant.url(), "--assistant-concurrency", "32", "--header-timeout", "60",
                 "--idle-timeout", "3600", "--write-timeout", "600"});
    StalledChat chat(quint16(m_store->baseUrl().port()), anonymous());
    chat.ping();
    for (int i = 0; i < prompts; ++i)
        chat.send(QStringLiteral(R"({"messageId":"M%1","prompt":"q"})").arg(i).toStdString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return assistant.ended == prompts; }, 600000)) << assistant.ended;
    const auto [frames, closeCode] = chat.readToEnd(60s);
    EXPECT_LT(frames, prompts);
    EXPECT_EQ(closeCode, int(websocket::close_code::policy_error));
    // The store goes on serving others.
    ChatSocket other(chatUrl(), anonymous());
    WAIT_FOR(other.socket.state() == QAbstractSocket::ConnectedState);
    other.socket.sendTextMessage(R"({"messageId":"P","ping":true})");
    WAIT_EQ(other.frames.size(), 1);
}

// A re-send of an answered prompt is answered from the database: the frame
// counts to its socket until that answer is sent, so the socket is read no
// further while a few wait, however many a client sends (any ticket will do).
TEST_P(StoreChatSocketTest, ResendsOfAnAnsweredPromptAreReadNoFasterThanTheyAreAnswered)
{
    AnsweringAssistant assistant;
    restartWith({"--assistant-url", assistant.url()});
    ChatSocket chat(chatUrl(), anonymous());
    WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
    chat.socket.sendTextMessage(R"({"messageId":"M1","prompt":"q","ticket":7})");
    WAIT_EQ(chat.count("payload"), 1);

    constexpr int resends = 200;
    for (int i = 0; i < resends; ++i)
        chat.socket.sendTextMessage(QStringLiteral(R"({"messageId":"R%1","prompt":"q","ticket":7})").arg(i));
    chat.socket.sendTextMessage(R"({"messageId":"P","ping":true})");
    WAIT_EQ(chat.count("pong"), 1);
    // The ping was read once all but the last few re-sends before it were answered.
    const auto pong = std::find_if(chat.frames.begin(), chat.frames.end(), [](const QJsonObject& f) { return f.contains("pong"); });
    const auto repliedFirst = std::count_if(chat.frames.begin(), pong, [](const QJsonObject& f) { return f.contains("payload"); });
    EXPECT_GE(repliedFirst, 1 + resends - WebSocketSession::maximumUnhandledFrames);
    WAIT_EQ(chat.count("payload"), 1 + resends);
    EXPECT_EQ(chat.count("error"), 0);
    EXPECT_EQ(assistant.answered, 1);
}

TEST_P(StoreChatSocketTest, RepliesNotReadHoldNoMoreMemoryThanTheirBoundPerNetworkAndInAll)
{
    // 16 sockets from four addresses ask for 20 replies of 512 KiB each and
    // read none: 10 MiB each, below what one socket may have waiting, of which
    // the kernel's send buffer takes at most 4 MiB; 96 MiB or more in all
    // without the bound.
    AnsweringAssistant assistant(512 * 1024);
    // The sockets that keep their replies send nothing more after the last round
    // until all are read: the idle time-out is out of the way.
    restartWith({"--assistant-url", assistant.url(), "--assistant-concurrency", "16", "--header-timeout", "60",
                 "--write-timeout", "600", "--idle-timeout", "3600", "--websocket-unread-bytes", "16M",
                 "--websocket-unread-bytes-per-network", "8M"});
    constexpr int addresses = 4;
    constexpr int perAddress = 4;
    constexpr int rounds = 20;
    std::vector<std::unique_ptr<StalledChat>> chats;
    for (int i = 0; i < addresses * perAddress; ++i) {
        const std::string from = "127.0.0." + std::to_string(10 + i % addresses);
        chats.push_back(std::make_unique<StalledChat>(quint16(m_store->baseUrl().port()), anonymous(), from.c_str()));
        chats.back()->ping();
    }
    // A client that reads what it asks for.
    ChatSocket reader(chatUrl(), anonymous());
    WAIT_FOR(reader.socket.state() == QAbstractSocket::ConnectedState);
    const qint64 before = residentBytes(m_store->processId());
    ASSERT_GT(before, 0);
    qint64 most = before;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& chat : chats)
            chat->send(QStringLiteral(R"({"messageId":"M%1","prompt":"q"})").arg(round).toStdString());
        // Prompts of sockets that gave way are dropped unread: wait until the assistant is quiet.
        for (int seen = -1; seen != assistant.answered || assistant.ended != assistant.answered;) {
            seen = assistant.answered;
            QTest::qWait(500);
        }
        most = std::max(most, residentBytes(m_store->processId()));
        reader.socket.sendTextMessage(R"({"messageId":"P","ping":true})");
        WAIT_EQ(reader.count(QStringLiteral("pong")), round + 1);
    }
    RecordProperty("residentGrowthKiB", int((most - before) / 1024));
#ifndef QUILLMARSH_UNDER_ASAN // its quarantine keeps what the store frees
    // 16 MiB of replies kept, a frame being written per socket, and 16
    // replies parsed at once (their bodies, JSON and frames); without the
    // bound the store grows by 160 MiB.
    EXPECT_LT(most - before, 80 * 1024 * 1024) << "the store grew from " << before / 1024 << " KiB";
#endif
    // Those that gave way read part of their replies and the close; the others all of them.
    int refused = 0;
    for (const auto& chat : chats) {
        const auto [frames, closeCode] = chat->readToEnd(60s, rounds);
        if (closeCode == int(websocket::close_code::policy_error)) {
            ++refused;
            EXPECT_LT(frames, rounds);
        } else {
            EXPECT_EQ(closeCode, 0);
            EXPECT_EQ(frames, rounds);
        }
    }
    // A socket that keeps all its replies holds 6 MiB or more of the 16 MiB.
    EXPECT_GE(refused, int(chats.size()) - 2);
    EXPECT_EQ(reader.socket.state(), QAbstractSocket::ConnectedState);
}

TEST_P(StoreChatSocketTest, CredentialsInTheAssistantAddressGoAsBasicAuthorization)
{
    AnsweringAssistant assistant;
    restartWith({"--assistant-url", assistant.url(QStringLiteral("relay:s%3Acret")), "--assistant-concurrency", "1"});
    ChatSocket chat(chatUrl(), anonymous());
    WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
    chat.socket.sendTextMessage(R"({"messageId":"M1","prompt":"hello?"})");
    WAIT_EQ(chat.frames.size(), 1);
    EXPECT_EQ(chat.frames[0].value("payload").toObject().value("text").toString(), "aaaaa");
    EXPECT_EQ(assistant.header("Host"), QStringLiteral("127.0.0.1:%1").arg(assistant.server.serverPort()).toUtf8());
    EXPECT_EQ(assistant.header("Authorization"), "Basic " + QByteArray("relay:s:cret").toBase64());
}

TEST_P(StoreChatSocketTest, EachPromptReachesTheAssistantOnceWhateverItDoesWithItsConnections)
{
    using Then = AnsweringAssistant::Then;
    struct Case {
        Then then;
        int connections; // the assistant sees for three prompts one after another
        int errors;
    };
    for (const Case& c : {Case{Then::keepOpen, 1, 0}, Case{Then::sayClose, 3, 0},
                          // A kept connection found closed: the prompt goes again on a new one.
                          Case{Then::closeSilently, 3, 0},
                          // A reply broken off has the prompt with the assistant: an error, never sent again.
                          Case{Then::cutNextReply, 2, 1},
                          // The final reply after an interim one is read, never left for the next prompt.
                          Case{Then::interimFirst, 1, 0}}) {
        SCOPED_TRACE(int(c.then));
        AnsweringAssistant assistant(5, c.then);
        restartWith({"--assistant-url", assistant.url()});
        ChatSocket chat(chatUrl(), anonymous());
        WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
        constexpr int prompts = 3;
        for (int i = 0; i < prompts; ++i) {
            chat.socket.sendTextMessage(QStringLiteral(R"({"messageId":"M%1","prompt":"q"})").arg(i));
            WAIT_EQ(chat.frames.size(), i + 1);
        }
        QTest::qWait(100);
        EXPECT_EQ(chat.frames.size(), prompts);
        EXPECT_EQ(chat.count("error"), c.errors);
        EXPECT_EQ(chat.count("payload"), prompts - c.errors);
        EXPECT_EQ(assistant.answered, prompts);
        EXPECT_EQ(assistant.accepted, c.connections);
    }
}

TEST_P(StoreChatSocketTest, AnIdleAssistantConnectionIsClosedAfterAWhile)
{
    AnsweringAssistant assistant(5, AnsweringAssistant::Then::keepOpen);
    restartWith({"--assistant-url", assistant.url()});
    ChatSocket chat(chatUrl(), anonymous());
    WAIT_FOR(chat.socket.state() == QAbstractSocket::ConnectedState);
    chat.socket.sendTextMessage(R"({"messageId":"M1","prompt":"q"})");
    WAIT_EQ(chat.count("payload"), 1);
    EXPECT_EQ(assistant.ended, 0);
    WAIT_EQ(assistant.ended, 1);
    chat.socket.sendTextMessage(R"({"messageId":"M2","prompt":"q"})");
    WAIT_EQ(chat.count("payload"), 2);
    EXPECT_EQ(assistant.accepted, 2);
    EXPECT_EQ(assistant.answered, 2);
}

TEST_P(StoreChatSocketTest, ChatsAtOnceOpenNoMoreAssistantConnectionsThanTheConcurrency)
{
    AnsweringAssistant assistant(5, AnsweringAssistant::Then::keepOpen);
    restartWith({"--assistant-url", assistant.url(), "--assistant-concurrency", "2"});
    // 16 prompts: as many as one account may have waiting, less those in flight.
    // One signed-in account: its sockets may share kept connections.
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    constexpr int chats = 4;
    constexpr int prompts = 4;
    std::vector<std::unique_ptr<ChatSocket>> sockets;
    for (int c = 0; c < chats; ++c) {
        sockets.push_back(std::make_unique<ChatSocket>(chatUrl(), token));
        WAIT_FOR(sockets.back()->socket.state() == QAbstractSocket::ConnectedState);
    }
    for (int p = 0; p < prompts; ++p)
        for (int c = 0; c < chats; ++c)
            sockets[std::size_t(c)]->socket.sendTextMessage(QStringLiteral(R"({"messageId":"M%1-%2","prompt":"q"})").arg(c).arg(p));
    for (const auto& chat : sockets)
        WAIT_EQ(chat->count("payload"), prompts);
    EXPECT_EQ(assistant.answered, chats * prompts);
    EXPECT_LE(assistant.accepted, 2);
}


TEST_P(StoreChatSocketTest, WaitingPromptsHaveAByteCapAndAClosedSocketGivesItsShareBack)
{
    SilentAssistant assistant;
    // One client may fill the whole queue here: the cap over all is what is looked at.
    restartWith({"--assistant-url", assistant.url(), "--assistant-concurrency", "1", "--chat-queue-bytes", "64K",
                 "--chat-queue-bytes-per-client", "64K"});
    ChatSocket busy(chatUrl(), anonymous());
    WAIT_FOR(busy.socket.state() == QAbstractSocket::ConnectedState);
    busy.socket.sendTextMessage(R"({"messageId":"busy","prompt":"takes the assistant"})");
    WAIT_EQ(assistant.requests, 1);
    // Prompts of 12,000 bytes: five fit in 64 KiB, a sixth does not. A socket
    // asks for more, is refused past the cap, and closes: its prompts must
    // have left, or the next socket gets no place.
    const QString prompt(12000, QLatin1Char('x'));
    auto ticketsOfOneSocket = [&]() -> int {
        ChatSocket chat(chatUrl(), anonymous());
        if (!QTest::qWaitFor([&] { return chat.socket.state() == QAbstractSocket::ConnectedState; }, 30000))
            return -1;
        constexpr int perSocket = 8; // as many as one socket may have waiting
        for (int i = 0; i < perSocket; ++i)
            chat.socket.sendTextMessage(
                QJsonDocument(QJsonObject{{"messageId", QStringLiteral("M%1").arg(i)}, {"prompt", prompt}})
                    .toJson(QJsonDocument::Compact));
        if (!QTest::qWaitFor([&] { return chat.frames.size() == perSocket; }, 30000))
            return -1;
        for (const QJsonObject& frame : chat.frames) {
            if (frame.contains("error")) {
                EXPECT_EQ(frame.value("error").toString(), "too many prompts are waiting; try again later");
            }
        }
        chat.socket.close();
        if (!QTest::qWaitFor([&] { return chat.socket.state() == QAbstractSocket::UnconnectedState; }, 30000))
            return -1;
        return chat.count("ticket");
    };
    EXPECT_EQ(ticketsOfOneSocket(), 5);
    // The store hears of a close a moment after the client: the next socket may try again.
    for (int round = 1; round < 4; ++round)
        WAIT_FOR(ticketsOfOneSocket() == 5);
    EXPECT_EQ(assistant.requests, 1);
}

TEST_P(StoreChatSocketTest, AReplyTheAssistantSendsUnaskedNeverReachesAnotherUser)
{
    const QStringList users = {QStringLiteral("ada"), QStringLiteral("bob")};
    // Signed in as two accounts, or two signed-out users on one address (as
    // every signed-out user behind a proxy is).
    for (const bool signedIn : {true, false}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        AnsweringAssistant assistant(0, AnsweringAssistant::Then::repeatLater);
        restartWith({"--assistant-url", assistant.url(), "--assistant-concurrency", "2"});
        std::vector<std::unique_ptr<ChatSocket>> sockets;
        for (const QString& user : users) {
            sockets.push_back(std::make_unique<ChatSocket>(
                chatUrl(), signedIn ? signedInUser(user + QStringLiteral("@example.org")) : anonymous()));
            WAIT_FOR(sockets.back()->socket.state() == QAbstractSocket::ConnectedState);
        }
        // The users take turns, each asking as soon as the other has its answer:
        // while one's prompt is with the assistant, the copy of the other's last
        // reply arrives.
        constexpr int rounds = 3;
        for (int round = 0; round < rounds; ++round)
            for (std::size_t u = 0; u < sockets.size(); ++u) {
                sockets[u]->socket.sendTextMessage(
                    QJsonDocument(QJsonObject{{"messageId", QStringLiteral("M%1").arg(round)},
                                              {"prompt", QStringLiteral("%1 asks question %2").arg(users[qsizetype(u)]).arg(round)}})
                        .toJson(QJsonDocument::Compact));
                WAIT_EQ(sockets[u]->frames.size(), round + 1);
            }
        QTest::qWait(300);
        for (std::size_t u = 0; u < sockets.size(); ++u) {
            SCOPED_TRACE(users[qsizetype(u)].toStdString());
            EXPECT_EQ(sockets[u]->frames.size(), rounds);
            for (const QJsonObject& frame : sockets[u]->frames) {
                // An error frame is an answer too; an assistant's text must be an answer to this user.
                if (frame.contains("error"))
                    continue;
                const QString text = frame.value("payload").toObject().value("text").toString();
                EXPECT_TRUE(text.startsWith(users[qsizetype(u)] + QStringLiteral(" asks"))) << text.toStdString();
            }
        }
    }
}

TEST_P(StoreChatSocketTest, OneClientAndTheAccountsSignedInFromItHoldOnlyTheirShareOfTheQueue)
{
    SilentAssistant assistant;
    // A share of 16 KiB: four of these prompts. The sockets come through a proxy
    // that names their clients.
    restartWith({"--assistant-url", assistant.url(), "--assistant-concurrency", "1", "--chat-queue-bytes", "64K",
                 "--trusted-proxy", "127.0.0.1"});
    ChatSocket busy(chatUrl(), anonymous(), "2001:db8:9::1");
    WAIT_FOR(busy.socket.state() == QAbstractSocket::ConnectedState);
    busy.socket.sendTextMessage(R"({"messageId":"busy","prompt":"takes the assistant"})");
    WAIT_EQ(assistant.requests, 1);

    // One client, from three addresses of its /64: signed out, and as two accounts
    // of its own. Together they would ask for more than the whole queue.
    const QByteArray tokens[] = {anonymous(), signedInUser(QStringLiteral("eve1@example.org")),
                                 signedInUser(QStringLiteral("eve2@example.org"))};
    const QString prompt(3000, QLatin1Char('x'));
    std::vector<std::unique_ptr<ChatSocket>> sockets;
    for (const QByteArray& token : tokens) {
        sockets.push_back(std::make_unique<ChatSocket>(
            chatUrl(), token, QByteArray("2001:db8:1:2::") + QByteArray::number(sockets.size() + 1)));
        WAIT_FOR(sockets.back()->socket.state() == QAbstractSocket::ConnectedState);
    }
    constexpr int perSocket = 8; // as many as one socket may have waiting
    int tickets = 0;
    for (const auto& chat : sockets) {
        for (int i = 0; i < perSocket; ++i)
            chat->socket.sendTextMessage(QJsonDocument(QJsonObject{{"messageId", QStringLiteral("E%1").arg(i)}, {"prompt", prompt}})
                                             .toJson(QJsonDocument::Compact));
        WAIT_EQ(chat->frames.size(), perSocket);
        tickets += chat->count("ticket");
    }
    EXPECT_GE(tickets, 1);
    EXPECT_LE(tickets, 4);

    // Another user still gets a place.
    ChatSocket other(chatUrl(), anonymous(), "2001:db8:7::1");
    WAIT_FOR(other.socket.state() == QAbstractSocket::ConnectedState);
    other.socket.sendTextMessage(QJsonDocument(QJsonObject{{"messageId", "O"}, {"prompt", prompt}}).toJson(QJsonDocument::Compact));
    WAIT_EQ(other.frames.size(), 1);
    EXPECT_TRUE(other.frames[0].contains("ticket")) << QJsonDocument(other.frames[0]).toJson().toStdString();
}

TEST_P(StoreChatSocketTest, ANewcomerAskingForItsEqualPartOfAFullQueueIsServedAndTheLargestHolderGivesWay)
{
    constexpr qint64 queue = 1024 * 1024;
    struct Case {
        int keys;
        qint64 share; // of one client key: enough for these keys to fill the queue
    };
    for (const Case& c : {Case{4, queue / 4}, Case{16, queue / 16}}) {
        SCOPED_TRACE(c.keys);
        SilentAssistant assistant;
        // The sockets come through a proxy that names their clients.
        restartWith({"--assistant-url", assistant.url(), "--assistant-concurrency", "1", "--chat-queue-bytes", "1M",
                     "--chat-queue-bytes-per-client", QString::number(c.share), "--trusted-proxy", "127.0.0.1"});
        ChatSocket busy(chatUrl(), anonymous(), "2001:db8:ffff::1");
        WAIT_FOR(busy.socket.state() == QAbstractSocket::ConnectedState);
        busy.socket.sendTextMessage(R"({"messageId":"busy","prompt":"takes the assistant"})");
        WAIT_EQ(assistant.requests, 1);

        // Prompts of `size` characters; answers the frame that came for it.
        auto ask = [](ChatSocket& chat, qint64 size) {
            const qsizetype before = chat.frames.size();
            chat.socket.sendTextMessage(QJsonDocument(QJsonObject{{"messageId", QStringLiteral("M%1").arg(before)},
                                                                  {"prompt", QString(size, QLatin1Char('x'))}})
                                            .toJson(QJsonDocument::Compact));
            return QTest::qWaitFor([&] { return chat.frames.size() > before; }, 30000) ? chat.frames.last() : QJsonObject();
        };
        // Each key fills its share: prompts of half of it, then of halves of
        // that as they no longer fit, as many as one socket may have waiting.
        std::vector<std::unique_ptr<ChatSocket>> holders;
        for (int k = 0; k < c.keys; ++k) {
            holders.push_back(std::make_unique<ChatSocket>(chatUrl(), anonymous(),
                                                           QStringLiteral("2001:db8:%1::1").arg(k + 1).toUtf8()));
            ChatSocket& holder = *holders.back();
            WAIT_FOR(holder.socket.state() == QAbstractSocket::ConnectedState);
            for (qint64 size = c.share / 2; size >= 128 && holder.count("ticket") < 8;)
                if (!ask(holder, size).contains("ticket"))
                    size /= 2;
            EXPECT_GE(holder.count("ticket"), 4);
        }
        auto told = [&] {
            return std::accumulate(holders.begin(), holders.end(), 0,
                                   [](int sum, const auto& holder) { return sum + holder->count("error"); });
        };
        const int toldBefore = told();

        ChatSocket newcomer(chatUrl(), anonymous(), "2001:db8:eeee::1");
        WAIT_FOR(newcomer.socket.state() == QAbstractSocket::ConnectedState);
        const qint64 equalPart = queue / (c.keys + 1);
        // More than an equal part, though within its share: refused, and nobody gives way.
        const QJsonObject tooMuch = ask(newcomer, (equalPart + c.share) / 2);
        EXPECT_EQ(tooMuch.value("error").toString(), "too many prompts are waiting; try again later");
        EXPECT_EQ(told(), toldBefore);
        // Far less than an equal part, and more than what is left of the queue.
        const QJsonObject waiting = ask(newcomer, 50000);
        EXPECT_TRUE(waiting.contains("ticket")) << QJsonDocument(waiting).toJson().toStdString();
        // Whoever held most was told its prompt left the queue: it must send it again to wait.
        WAIT_FOR(told() > toldBefore);
        QTest::qWait(100);
        EXPECT_EQ(assistant.requests, 1);
    }
}

TEST_P(StoreChatSocketTest, UnfinishedMessagesHoldNoMoreMemoryThanTheirBoundPerNetworkAndInAll)
{
    // Without the bound, 160 unfinished messages of 960 KiB would hold 150 MiB.
    // The sockets wait, reading nothing, until every one has sent: on a slow
    // machine longer than the store lets a silent client, an unfinished message
    // or an unanswered close be, so those time-outs are out of the way.
    restartWith({"--websocket-receiving-bytes", "8M", "--websocket-receiving-bytes-per-network", "4M",
                 "--idle-timeout", "3600", "--body-timeout", "3600", "--header-timeout", "3600"});
    constexpr int addresses = 4;
    constexpr int perAddress = 40;
    std::vector<std::unique_ptr<RawChat>> chats;
    for (int i = 0; i < addresses * perAddress; ++i)
        chats.push_back(std::make_unique<RawChat>(m_store->baseUrl(), anonymous(),
                                                  QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + i % addresses))));
    const qint64 before = residentBytes(m_store->processId());
    ASSERT_GT(before, 0);
    qint64 most = before;
    for (const auto& chat : chats) {
        chat->send(QByteArray(960 * 1024, 'x'), false);
        chat->sync();
        most = std::max(most, residentBytes(m_store->processId()));
    }
    RecordProperty("residentGrowthKiB", int((most - before) / 1024));
#ifndef QUILLMARSH_UNDER_ASAN // its quarantine keeps what the store frees
    EXPECT_LT(most - before, 48 * 1024 * 1024) << "the store grew from " << before / 1024 << " KiB";
#endif
    int kept = 0;
    int refused = 0;
    for (const auto& chat : chats) {
        // A message kept is finished and answered.
        const RawChat::Outcome outcome = chat->finish();
        refused += outcome.closeCode == int(websocket::close_code::policy_error);
        kept += outcome.closeCode == 0;
        if (outcome.closeCode == 0) {
            EXPECT_EQ(QJsonDocument::fromJson(outcome.reply)["error"].toString(), "the frame is not a JSON object");
        }
    }
    EXPECT_EQ(refused, int(chats.size()) - kept);
    // Some hold the room: 8 MiB is eight messages with room for 1 MiB each.
    EXPECT_GE(kept, 4);
    EXPECT_LE(kept, 8);
}

TEST_P(StoreChatSocketTest, TheSocketHoldingMostGivesWayInItsNetworkAndTheNetworkHoldingMostInAll)
{
    restartWith({"--websocket-receiving-bytes", "3M", "--websocket-receiving-bytes-per-network", "2M"});
    const auto chat = [&](const char* from) {
        return std::make_unique<RawChat>(m_store->baseUrl(), anonymous(), QHostAddress(QLatin1String(from)));
    };
    const auto unfinished = [](RawChat& chat, qsizetype kib) {
        chat.send(QByteArray(kib * 1024, 'x'), false);
        return chat.sync();
    };
    const int policy = int(websocket::close_code::policy_error);

    // Its network: a message of 960 KiB (room for 1 MiB) and ten of 100 KiB
    // (128 KiB each) from the same address pass 2 MiB: the large one goes.
    const auto large = chat("127.0.0.10");
    ASSERT_TRUE(unfinished(*large, 960));
    std::vector<std::unique_ptr<RawChat>> small;
    for (int i = 0; i < 10; ++i) {
        small.push_back(chat("127.0.0.10"));
        EXPECT_TRUE(unfinished(*small.back(), 100)) << i;
    }
    EXPECT_EQ(large->closeCode(30000), policy);
    for (const auto& socket : small)
        EXPECT_EQ(socket->finish().closeCode, 0);

    restartStore();

    // In all: 2 MiB from one network, 512 KiB from another, then 1 MiB from a
    // third pass 3 MiB: one of the first network's gives way.
    const std::unique_ptr<RawChat> holdingMost[] = {chat("127.0.0.20"), chat("127.0.0.20")};
    for (const auto& socket : holdingMost)
        ASSERT_TRUE(unfinished(*socket, 960));
    const auto other = chat("127.0.0.21");
    ASSERT_TRUE(unfinished(*other, 500));
    const auto newcomer = chat("127.0.0.22");
    EXPECT_TRUE(unfinished(*newcomer, 600));
    EXPECT_EQ(holdingMost[0]->finish().closeCode + holdingMost[1]->finish().closeCode, policy);
    EXPECT_EQ(other->finish().closeCode, 0);
    const RawChat::Outcome newcomers = newcomer->finish();
    EXPECT_EQ(newcomers.closeCode, 0);
    EXPECT_FALSE(newcomers.reply.isEmpty());
}

TEST_P(StoreChatSocketTest, BehindATrustedProxyMessagesBeingReceivedCountForTheClientItNames)
{
    restartWith({"--websocket-receiving-bytes-per-network", "2M", "--trusted-proxy", "127.0.0.1"});
    const auto viaProxy = [&](const QByteArray& client) {
        auto chat = std::make_unique<RawChat>(m_store->baseUrl(), anonymous(), QHostAddress::LocalHost,
                                              "X-Forwarded-For: " + client + "\r\n");
        chat->send(QByteArray(960 * 1024, 'x'), false);
        chat->sync();
        return chat;
    };
    // Four clients with room for 1 MiB each: twice what one network may hold.
    std::vector<std::unique_ptr<RawChat>> others;
    for (const QByteArray client : {"192.0.2.2", "192.0.2.3", "2001:db8:1:1::1"})
        others.push_back(viaProxy(client));
    std::vector<std::unique_ptr<RawChat>> first;
    for (int i = 0; i < 3; ++i)
        first.push_back(viaProxy("192.0.2.1"));
    // The third message of 192.0.2.1 passes its 2 MiB: one of its sockets gives way.
    int closed = 0;
    for (const auto& chat : first)
        closed += chat->finish().closeCode == int(websocket::close_code::policy_error);
    EXPECT_EQ(closed, 1);
    for (const auto& chat : others)
        EXPECT_EQ(chat->finish().closeCode, 0);
}

INSTANTIATE_TEST_SUITE_P(SQLite, StoreChatSocketTest, ::testing::Values(StoreEngine::sqlite), engineName);
