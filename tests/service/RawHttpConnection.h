#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace quillmarsh::test {

// A TCP connection to 127.0.0.1 that sends exactly the bytes a test gives it
// (partial, pipelined, malformed) and reads replies with Beast's parser.
// Every wait has a deadline.
class RawHttpConnection {
public:
    struct Reply {
        int status = 0; // 0: the connection ended or timed out first
        std::string body;
        std::map<std::string, std::string> headers;
    };

    // Connects from `from`, an address of 127.0.0.0/8: another client as the store counts them.
    explicit RawHttpConnection(unsigned short port, const std::string& from = "127.0.0.1");

    bool send(const std::string& bytes, std::chrono::seconds limit = std::chrono::seconds(30));
    Reply read(std::chrono::seconds limit = std::chrono::seconds(30));
    // The reply to a HEAD request: its header only (a reply has no body).
    Reply readHeadReply(std::chrono::seconds limit = std::chrono::seconds(30));
    // As read(), past interim (1xx) replies.
    Reply readFinal(std::chrono::seconds limit = std::chrono::seconds(30));
    // Reads only the status line and header of a reply, leaving most of its
    // body unread; answers the status (0: none came within the limit).
    int readStatus(std::chrono::seconds limit = std::chrono::seconds(30));
    // Reads (and drops) until the store closes the connection: true when it did within the limit.
    bool closedWithin(std::chrono::seconds limit);
    // Waits until the store has ended its sending side, leaving what it sent
    // unread; false when it has not within the limit.
    bool peerFinishedSendingWithin(std::chrono::seconds limit);
    // Sends one byte per interval until the store closes the connection or
    // all is sent; answers how many bytes went out.
    std::size_t trickle(const std::string& bytes, std::chrono::milliseconds interval);
    // Ends the sending side only (a half-close); replies can still be read.
    void finishSending();
    void close();
    // Bytes sent on this connection that the store has not read yet (its
    // socket's receive queue), or -1 when it cannot be told.
    long unreadByPeer() const;
    // Whether the store has read every byte sent so far: none waits in this
    // socket's send queue or in the store's receive queue.
    bool allReadByPeer() const;

private:
    Reply readReply(std::chrono::seconds limit, bool toHead);

    boost::asio::io_context m_io;
    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
};

// A chat socket (to /websocket) that sends the first frames of a message and never its last one.
class UnfinishedChatMessage {
public:
    // From `from`, an address of 127.0.0.0/8; `forwardedFor`: the X-Forwarded-For a proxy would send.
    UnfinishedChatMessage(unsigned short port, const std::string& authorization, const std::string& from = "127.0.0.1",
                      const std::string& forwardedFor = {});
    // Sends `bytes` as frames of a message left unfinished; false when the socket is closed.
    bool sendPart(std::size_t bytes);
    // Waits up to `limit` for the store to end the socket; answers its close code
    // (-1: still open, 0: ended without a close frame).
    int closeCodeWithin(std::chrono::milliseconds limit);

private:
    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_socket;
    boost::beast::flat_buffer m_buffer;
};

// A download read at the pace a test sets, through a small receive buffer so
// that the reply cannot wait whole in the kernel's buffers of the reader.
class PacedDownload {
public:
    // Connects from `from` and sends `method target`; `receiveBuffer` bytes of socket buffer.
    PacedDownload(unsigned short port, const std::string& target, const std::string& from = "127.0.0.1",
                  int receiveBuffer = 16 * 1024, const std::string& method = "GET");
    ~PacedDownload();
    PacedDownload(const PacedDownload&) = delete;
    PacedDownload& operator=(const PacedDownload&) = delete;

    // Reads the status line and header; answers the status (0: none within the limit).
    int readHeader(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The reply's Content-Length (-1: none).
    long long contentLength() const { return m_length; }
    // Reads up to `bytes` of the body, waiting at most `limit` for each piece;
    // false once the connection has ended (or the wait ran out).
    bool readSome(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Reads `bytes`, then pauses `pause`, until the body is whole or the connection
    // ends; answers whether the body came whole.
    bool readAll(std::size_t bytes, std::chrono::milliseconds pause);
    // Reads whatever comes until the store ends the connection; true when it did within the limit.
    bool readToEnd(std::chrono::seconds limit);
    const std::string& body() const { return m_body; }
    bool whole() const { return m_length >= 0 && (long long)m_body.size() == m_length; }
    void close();

private:
    // One recv of at most `bytes` within `limit` into `into`; false at the end or on time-out.
    bool receive(std::string& into, std::size_t bytes, std::chrono::milliseconds limit);

    int m_fd = -1;
    std::string m_header;
    std::string m_body;
    long long m_length = -1;
    bool m_ended = false;
};

} // namespace quillmarsh::test
