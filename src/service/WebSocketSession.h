#pragma once

#include "service/StoreServer.h"
#include "service/Transport.h"

#include <deque>

namespace quillmarsh {

// One WebSocket of the store: text frames up to the message limit go to the
// route's listener one at a time, and reading pauses while a few wait to be
// handled; frames to send queue up and go out in order. Bytes of messages
// received and not yet handled (counted as they arrive, before the message
// is whole), and of frames not yet sent, count against the store's buffer
// cap; a client that reads too little of what it asked for is closed ("try
// again later" when the store's cap is reached first). What it holds counts
// for its client (the one its upgrade request named), and the budget may take
// an unfinished message or unsent frames back for another client: the socket
// is then closed. Time-outs: the
// handshake, each write, a message begun and not finished (the body
// time-out), and an idle socket is pinged and dropped when it stops answering.
class WebSocketSession : public WebSocketPeer, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(transport::beast::tcp_stream&& stream, const TransportLimits& limits,
                     transport::BufferBudget& budget, const transport::net::ip::address& client,
                     transport::AddressSlots::Slot slot);
    ~WebSocketSession() override;

    void start(transport::Request upgrade, const StoreServer::WebSocketRoute& route, const WebSocketRequest& info);

    void send(QByteArray text) override;
    void close(int code, QByteArray reason) override;

    // Frames received and not yet handled before reading pauses.
    static constexpr int maximumUnhandledFrames = 8;

private:
    struct Outgoing {
        QByteArray text;
        bool isClose = false;
        int code = 0;
    };

    void accepted(const transport::beast::error_code& error, const StoreServer::WebSocketRoute& route,
                  const WebSocketRequest& info);
    void read();
    void pieceRead();
    void arrivingRoomGranted(std::size_t bytes);
    void arrived();
    void evicted();
    void dropArriving();
    // Closes the socket when `deadline` passes `time` from now, unless it is cancelled first.
    void closeAfter(transport::net::steady_timer& deadline, std::chrono::milliseconds time);
    void handled(std::size_t bytes);
    void enqueue(Outgoing outgoing);
    // Drops the frames not yet started and closes after the one being written.
    void closeOver(transport::websocket::close_code code, const char* reason);
    void writeNext();
    void written(const transport::beast::error_code& error);
    void ended();

    transport::websocket::stream<transport::beast::tcp_stream> m_socket;
    transport::beast::flat_buffer m_buffer;
    const TransportLimits& m_limits;
    transport::BufferBudget& m_budget;
    // Of the message being received; of messages received and not yet
    // handled (their handler has them: never taken back); of frames to send.
    transport::BufferHold m_arriving;
    transport::BufferHold m_unhandled;
    transport::BufferHold m_sending;
    transport::AddressSlots::Slot m_slot;
    transport::net::steady_timer m_writeDeadline;
    transport::net::steady_timer m_messageDeadline;
    std::shared_ptr<WebSocketListener> m_listener;
    std::deque<Outgoing> m_outgoing;
    // Of frames queued to send, and of frames received and not yet handled; all held in the budget.
    std::size_t m_outgoingBytes = 0;
    std::size_t m_unhandledBytes = 0;
    // Of the message being received, held in the budget as its bytes arrive.
    std::size_t m_arrivingBytes = 0;
    bool m_messageTimed = false;
    // The message's next bytes wait for room the budget is freeing.
    bool m_waitingForRoom = false;
    transport::net::steady_timer m_roomDeadline;
    int m_unhandledFrames = 0;
    bool m_readPaused = false;
    bool m_writing = false;
    bool m_closeQueued = false;
    bool m_ended = false;
};

} // namespace quillmarsh
