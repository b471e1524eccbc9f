#pragma once

#include "service/StoreServer.h"
#include "service/Transport.h"

#include <deque>

namespace quillmarsh {

// One WebSocket of the store: text frames up to the message limit go to the
// route's listener one at a time; frames to send queue up (to a bound: a
// client that reads nothing is dropped) and go out in order. Time-outs: the
// handshake, and an idle socket is pinged and dropped when it stops answering.
class WebSocketSession : public WebSocketPeer, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(transport::beast::tcp_stream&& stream, const TransportLimits& limits,
                     transport::AddressSlots::Slot slot);

    void start(transport::http::request<transport::http::string_body> upgrade,
               const StoreServer::WebSocketRoute& route, const WebSocketRequest& info);

    void send(QByteArray text) override;
    void close(int code, QByteArray reason) override;

private:
    struct Outgoing {
        QByteArray text;
        bool isClose = false;
        int code = 0;
    };

    void accepted(const transport::beast::error_code& error, const StoreServer::WebSocketRoute& route,
                  const WebSocketRequest& info);
    void read();
    void enqueue(Outgoing outgoing);
    void writeNext();
    void ended();

    transport::websocket::stream<transport::beast::tcp_stream> m_socket;
    transport::beast::flat_buffer m_buffer;
    const TransportLimits& m_limits;
    transport::AddressSlots::Slot m_slot;
    std::shared_ptr<WebSocketListener> m_listener;
    std::deque<Outgoing> m_outgoing;
    std::size_t m_outgoingBytes = 0;
    bool m_writing = false;
    bool m_closing = false;
    bool m_ended = false;
};

} // namespace quillmarsh
