#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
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
    // Sends one byte per interval until the store closes the connection or
    // all is sent; answers how many bytes went out.
    std::size_t trickle(const std::string& bytes, std::chrono::milliseconds interval);
    // Ends the sending side only (a half-close); replies can still be read.
    void finishSending();
    void close();
    // Bytes sent on this connection that the store has not read yet (its
    // socket's receive queue), or -1 when it cannot be told.
    long unreadByPeer() const;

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
    int closeCodeWithin(std::chrono::seconds limit);

private:
    boost::asio::io_context m_io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> m_socket;
    boost::beast::flat_buffer m_buffer;
};

} // namespace quillmarsh::test
