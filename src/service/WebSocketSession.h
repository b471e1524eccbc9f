#pragma once

#include "service/MessageBudget.h"
#include "service/StoreServer.h"
#include "service/Transport.h"

#include <array>
#include <deque>

namespace quillmarsh {

// One WebSocket of the store: text frames up to the message limit go to the
// route's listener one at a time, and reading pauses while a few wait to be
// handled; frames to send queue up and go out in order. What a socket holds
// is bounded: the message being received (the message limit), a few received
// and not yet handled, and frames it has not read, past which it is closed
// (1008); what messages being received hold, and what frames not read hold,
// each by a budget shared with the other sockets. Time-outs: the
// handshake, each write, a message begun and not finished (the body
// time-out), and an idle socket is pinged and dropped when it stops answering.
class WebSocketSession : public WebSocketPeer, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(transport::beast::tcp_stream&& stream, const TransportLimits& limits,
                     transport::AddressSlots::Slot slot, std::shared_ptr<transport::MessageBudget> budget,
                     std::shared_ptr<transport::MessageBudget> unread);
    ~WebSocketSession() override;

    void start(transport::Request upgrade, const StoreServer::WebSocketRoute& route, const WebSocketRequest& info);

    void send(QByteArray text, std::function<void(bool)> written = {}) override;
    void close(int code, QByteArray reason) override;

    // Frames received and not yet handled before reading pauses.
    static constexpr int maximumUnhandledFrames = 8;

private:
    struct Outgoing {
        QByteArray text;
        bool isClose = false;
        int code = 0;
        std::function<void(bool)> written;
    };

    void accepted(const transport::beast::error_code& error, const StoreServer::WebSocketRoute& route,
                  const WebSocketRequest& info);
    void read();
    void pieceRead(std::size_t bytes);
    // Adds the piece just read to the message, counting the room it takes; false when the budget refuses it.
    bool keep(std::size_t bytes, bool last);
    void dropArriving();
    // Drops what it holds and closes (1008): others need the room.
    void giveWay(const char* reason);
    // Closes the socket when `deadline` passes `time` from now, unless it is cancelled first.
    void closeAfter(transport::net::steady_timer& deadline, std::chrono::milliseconds time);
    // A message handed on, holding `bytes`, has been handled.
    void handled(std::size_t bytes);
    void enqueue(Outgoing outgoing);
    // What a frame sent or dropped held is given back, and its sender told.
    void release(const Outgoing& frame, bool written = false);
    // Drops the frames not yet started.
    void dropQueued();
    // Drops the frames not yet started and closes after the one being written.
    void closeOver(transport::websocket::close_code code, const char* reason);
    void writeNext();
    void written(const transport::beast::error_code& error);
    void ended();

    transport::websocket::stream<transport::beast::tcp_stream> m_socket;
    const TransportLimits& m_limits;
    transport::AddressSlots::Slot m_slot;
    std::shared_ptr<transport::MessageBudget> m_budget;
    transport::MessageBudget::Id m_budgetId = 0;
    std::shared_ptr<transport::MessageBudget> m_unread;
    transport::MessageBudget::Id m_unreadId = 0;
    // Each read lands here, so that the message read so far is never in a
    // pending read's hands and can be dropped at any time.
    std::array<char, 8 * 1024> m_piece;
    QByteArray m_message;
    // Of the budget, for m_message.
    std::size_t m_messageBytes = 0;
    transport::net::steady_timer m_writeDeadline;
    transport::net::steady_timer m_messageDeadline;
    std::shared_ptr<WebSocketListener> m_listener;
    std::deque<Outgoing> m_outgoing;
    // Of frames queued to send; all counted by m_unread.
    std::size_t m_outgoingBytes = 0;
    bool m_messageTimed = false;
    int m_unhandledFrames = 0;
    bool m_readPaused = false;
    bool m_writing = false;
    bool m_closeQueued = false;
    bool m_ended = false;
};

} // namespace quillmarsh
