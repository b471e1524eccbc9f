/*
 * Test helpers that talk to the store over raw sockets from a chosen local address.
 * RawHttpConnection owns one Beast TCP stream on its own io_context. Each call starts a single
 * async operation, then restarts and runs the context until it finishes, so calls block and run
 * one after another, with the stream's expiry as the time limit. m_buffer is kept between reads,
 * so bytes that arrive past one reply are there for the next. UnfinishedChatMessage opens a
 * WebSocket and sends text frames that never end the message; PacedDownload reads an HTTP reply
 * over a plain socket with a small receive window, in chunks and at a pace the test chooses.
 */
#include "RawHttpConnection.h"

#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <limits>
#include <sstream>

namespace quillmarsh::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Binding to `from` with port 0 lets the store see that source address. Each step runs only if the
// one before it succeeded, and nothing here reports an error.
RawHttpConnection::RawHttpConnection(unsigned short port, const std::string& from) : m_stream(m_io)
{
    beast::error_code error;
    m_stream.socket().open(net::ip::tcp::v4(), error);
    if (!error)
        m_stream.socket().bind({net::ip::make_address(from), 0}, error);
    if (!error)
        m_stream.socket().connect({net::ip::make_address("127.0.0.1"), port}, error);
}

// The handler writes into `result` by reference. restart() is needed because the run() of an
// earlier call left the context stopped. The expiry turns a stalled write into an error, and the
// call then answers false.
bool RawHttpConnection::send(const std::string& bytes, std::chrono::seconds limit)
{
    beast::error_code result;
    m_stream.expires_after(limit);
    net::async_write(m_stream, net::buffer(bytes), [&](const beast::error_code& error, std::size_t) { result = error; });
    m_io.restart();
    m_io.run();
    return !result;
}

RawHttpConnection::Reply RawHttpConnection::read(std::chrono::seconds limit)
{
    return readReply(limit, false);
}

RawHttpConnection::Reply RawHttpConnection::readHeadReply(std::chrono::seconds limit)
{
    return readReply(limit, true);
}

// `toHead` makes the parser skip the body, because the reply to a HEAD request announces a length
// but sends nothing. Any read error, including the timeout, answers an empty Reply. Headers go
// into a map, so of repeated fields only the last value is kept.
RawHttpConnection::Reply RawHttpConnection::readReply(std::chrono::seconds limit, bool toHead)
{
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(toHead);
    beast::error_code result;
    m_stream.expires_after(limit);
    http::async_read(m_stream, m_buffer, parser, [&](const beast::error_code& error, std::size_t) { result = error; });
    m_io.restart();
    m_io.run();
    if (result)
        return {};
    Reply reply{int(parser.get().result_int()), parser.get().body(), {}};
    for (const auto& field : parser.get())
        reply.headers[std::string(field.name_string())] = std::string(field.value());
    return reply;
}

// Interim replies such as 100 Continue are read past; each read gets the full limit again.
RawHttpConnection::Reply RawHttpConnection::readFinal(std::chrono::seconds limit)
{
    Reply reply = read(limit);
    while (reply.status >= 100 && reply.status < 200)
        reply = read(limit);
    return reply;
}

// Only the header is parsed, and any body is left for a later read.
int RawHttpConnection::readStatus(std::chrono::seconds limit)
{
    http::response_parser<http::string_body> parser;
    // The body is left unread, whatever its length (Boost 1.74 takes a limit of none as passed by any body).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code result;
    m_stream.expires_after(limit);
    http::async_read_header(m_stream, m_buffer, parser,
                            [&](const beast::error_code& error, std::size_t) { result = error; });
    m_io.restart();
    m_io.run();
    return result ? 0 : int(parser.get().result_int());
}

// The deadline is set once, so the whole loop is bounded by `limit`. Received bytes are thrown
// away. Any error other than the timeout (end of stream, reset) counts as closed.
bool RawHttpConnection::closedWithin(std::chrono::seconds limit)
{
    m_stream.expires_after(limit);
    for (;;) {
        beast::error_code result;
        m_buffer.clear();
        m_stream.async_read_some(m_buffer.prepare(64 * 1024),
                                 [&](const beast::error_code& error, std::size_t) { result = error; });
        m_io.restart();
        m_io.run();
        if (result)
            return result != beast::error::timeout;
    }
}

// POLLRDHUP is Linux's flag for a peer that has shut down its sending side; poll answers 1 only
// when that event, or another, is ready.
bool RawHttpConnection::peerFinishedSendingWithin(std::chrono::seconds limit)
{
    pollfd watched{m_stream.socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&watched, 1, int(std::chrono::milliseconds(limit).count())) == 1 && (watched.revents & POLLRDHUP);
}

// Sends one byte per `interval` while a read runs at the same time, so the store closing the
// connection is seen at once. Expiry is switched off, so only closing or finishing stops it. The
// answer is how many bytes went out: for 5 bytes and no close it is 5, after about four intervals.
std::size_t RawHttpConnection::trickle(const std::string& bytes, std::chrono::milliseconds interval)
{
    bool closed = false;
    std::size_t sent = 0;
    m_stream.expires_never();
    m_buffer.clear();
    m_stream.async_read_some(m_buffer.prepare(64 * 1024),
                             [&](const beast::error_code& error, std::size_t) { closed = closed || bool(error); });
    net::steady_timer timer(m_io);
    std::function<void()> next = [&] {
        // Cancelling aborts the pending read, which leaves the context without work, so run()
        // returns.
        if (closed || sent == bytes.size())
            return m_stream.socket().cancel();
        net::async_write(m_stream.socket(), net::buffer(bytes.data() + sent, 1),
                         [&](const beast::error_code& error, std::size_t) {
                             if (error) {
                                 closed = true;
                                 return m_stream.socket().cancel();
                             }
                             ++sent;
                             timer.expires_after(interval);
                             timer.async_wait([&](const beast::error_code&) { next(); });
                         });
    };
    next();
    m_io.restart();
    m_io.run();
    return sent;
}

// Half-closes: the store reads end of stream, and this side can still read its reply.
void RawHttpConnection::finishSending()
{
    beast::error_code ignored;
    m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
}

void RawHttpConnection::close()
{
    beast::error_code ignored;
    m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    m_stream.socket().close(ignored);
}

// SIOCOUTQ gives the bytes still in this socket's send queue. Both that and the peer's receive
// queue must be 0. The const_cast only reaches native_handle(), which is not const.
bool RawHttpConnection::allReadByPeer() const
{
    int unsent = -1;
    if (::ioctl(const_cast<RawHttpConnection*>(this)->m_stream.socket().native_handle(), SIOCOUTQ, &unsent) != 0)
        return false;
    return unsent == 0 && unreadByPeer() == 0;
}

// The peer's row in /proc/net/tcp lists our remote end as its local one. Its queues field is
// "tx:rx" in hex, and the part after the colon is what the peer has received but not read. This
// answers -1 when an endpoint can't be read or no row matches; only IPv4 rows are searched.
long RawHttpConnection::unreadByPeer() const
{
    beast::error_code error;
    const auto local = m_stream.socket().local_endpoint(error);
    const auto remote = m_stream.socket().remote_endpoint(error);
    if (error)
        return -1;
    // The peer's end, as /proc/net/tcp writes it: "0100007F:PORT" local, then remote.
    auto hex = [](const net::ip::tcp::endpoint& endpoint) {
        // The address bytes are written last byte first and the port as four upper-case hex
        // digits, to match the table's text exactly.
        const auto bytes = endpoint.address().to_v4().to_bytes();
        char text[24];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X:%04X", unsigned(bytes[3]), unsigned(bytes[2]),
                      unsigned(bytes[1]), unsigned(bytes[0]), unsigned(endpoint.port()));
        return std::string(text);
    };
    const std::string peerLocal = hex(remote);
    const std::string peerRemote = hex(local);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from == peerLocal && to == peerRemote)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// These socket and handshake calls have no error_code, so a failure throws out of the constructor.
// X-Forwarded-For is sent only when it is given.
UnfinishedChatMessage::UnfinishedChatMessage(unsigned short port, const std::string& authorization, const std::string& from,
                                     const std::string& forwardedFor)
    : m_socket(m_io)
{
    auto& socket = beast::get_lowest_layer(m_socket).socket();
    socket.open(net::ip::tcp::v4());
    socket.bind({net::ip::make_address(from), 0});
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    m_socket.set_option(
        websocket::stream_base::decorator([authorization, forwardedFor](websocket::request_type& request) {
            request.set(http::field::authorization, authorization);
            if (!forwardedFor.empty())
                request.set("X-Forwarded-For", forwardedFor);
        }));
    m_socket.handshake("127.0.0.1", "/websocket");
    m_socket.text(true);
}

// fin is false, so each call adds a fragment of one text message that is never finished; 'x' keeps
// the payload valid UTF-8.
bool UnfinishedChatMessage::sendPart(std::size_t bytes)
{
    beast::error_code error;
    const std::string part(bytes, 'x');
    m_socket.write_some(false, net::buffer(part), error);
    return !error;
}

// Messages are read and thrown away until a read fails, which is how a close from the store ends
// the loop; reason() then holds its code. run_for bounds the wait, and -1 means the connection had
// not ended by then.
int UnfinishedChatMessage::closeCodeWithin(std::chrono::milliseconds limit)
{
    bool ended = false;
    std::function<void()> next = [&] {
        m_socket.async_read(m_buffer, [&](const beast::error_code& error, std::size_t) {
            m_buffer.consume(m_buffer.size());
            if (error)
                ended = true;
            else
                next();
        });
    };
    next();
    m_io.restart();
    m_io.run_for(limit);
    if (!ended)
        return -1;
    return int(m_socket.reason().code);
}

PacedDownload::PacedDownload(unsigned short port, const std::string& target, const std::string& from,
                             int receiveBuffer, const std::string& method)
{
    // On any failure below, close() leaves m_fd at -1 and m_ended true, so receive() answers false
    // from then on.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    // Before connecting, so that the window the store sees is small from the start.
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close();
        return;
    }
    // Connection: close lets readToEnd() wait for the store to end the connection after the body.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        close();
}

PacedDownload::~PacedDownload()
{
    close();
}

// Safe to call again: the descriptor is closed once and then set to -1.
void PacedDownload::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_ended = true;
}

// Appends up to `bytes` and shrinks `into` back to what arrived. A poll timeout answers false but
// doesn't mark the end; a recv of 0 (orderly close) or an error does.
bool PacedDownload::receive(std::string& into, std::size_t bytes, std::chrono::milliseconds limit)
{
    if (m_fd < 0 || m_ended)
        return false;
    pollfd ready{m_fd, POLLIN, 0};
    if (::poll(&ready, 1, int(limit.count())) <= 0)
        return false;
    const std::size_t before = into.size();
    into.resize(before + bytes);
    const ssize_t got = ::recv(m_fd, into.data() + before, bytes, 0);
    into.resize(before + std::size_t(std::max<ssize_t>(got, 0)));
    if (got <= 0)
        m_ended = true;
    return got > 0;
}

// Reading one byte at a time stops at the blank line, so no body byte ends up in m_header.
// "\r\ncontent-length:" is 17 characters, so the value starts right after it and stoll skips the
// space before it. In "HTTP/1.1 200 OK" the status begins at index 9. A timeout, or a reply that
// doesn't start with "HTTP/", answers 0.
int PacedDownload::readHeader(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = m_header.find("\r\n\r\n")) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !receive(m_header, 1, left))
            return 0;
    }
    std::string lower = m_header.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::size_t field = lower.find("\r\ncontent-length:");
    if (field != std::string::npos)
        m_length = std::stoll(lower.substr(field + 17));
    return m_header.size() > 12 && m_header.compare(0, 5, "HTTP/") == 0 ? std::atoi(m_header.c_str() + 9) : 0;
}

// With a known length, the request is capped at what is left of the body: for a length of 100, 90
// bytes read and 64 asked, only 10 are read. When the body is complete, nothing is read and the
// answer is true.
bool PacedDownload::readSome(std::size_t bytes, std::chrono::milliseconds limit)
{
    std::size_t wanted = bytes;
    if (m_length >= 0)
        wanted = std::min<std::size_t>(wanted, std::size_t(std::max<long long>(0, m_length - (long long)m_body.size())));
    const std::size_t target = m_body.size() + wanted;
    while (m_body.size() < target)
        if (!receive(m_body, target - m_body.size(), limit))
            return false;
    return true;
}

// The pause between chunks keeps the reader slow, so the store's sending is held up by a full
// window.
bool PacedDownload::readAll(std::size_t bytes, std::chrono::milliseconds pause)
{
    while (!whole()) {
        if (!readSome(bytes))
            return false;
        if (!whole())
            std::this_thread::sleep_for(pause);
    }
    return true;
}

// A receive that times out doesn't stop the loop; only the connection ending (true) or the
// deadline passing (false) does.
bool PacedDownload::readToEnd(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        receive(m_body, 64 * 1024, left);
    }
    return true;
}

} // namespace quillmarsh::test
