#include "service/WebSocketSession.h"

namespace quillmarsh {

using namespace transport;

WebSocketSession::WebSocketSession(beast::tcp_stream&& stream, const TransportLimits& limits, AddressSlots::Slot slot)
    : m_socket(std::move(stream)), m_limits(limits), m_slot(std::move(slot))
{
}

void WebSocketSession::start(http::request<http::string_body> upgrade, const StoreServer::WebSocketRoute& route,
                             const WebSocketRequest& info)
{
    // The socket's own time-outs take over from the stream's.
    beast::get_lowest_layer(m_socket).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = m_limits.headerTimeout;
    timeout.idle_timeout = std::max(m_limits.idleTimeout, std::chrono::milliseconds(30000));
    timeout.keep_alive_pings = true;
    m_socket.set_option(timeout);
    m_socket.read_message_max(m_limits.webSocketMessageBytes);
    auto request = std::make_shared<http::request<http::string_body>>(std::move(upgrade));
    m_socket.async_accept(*request, [self = shared_from_this(), request, &route, info](const beast::error_code& error) {
        self->accepted(error, route, info);
    });
}

void WebSocketSession::accepted(const beast::error_code& error, const StoreServer::WebSocketRoute& route,
                                const WebSocketRequest& info)
{
    if (error)
        return;
    m_listener = route(shared_from_this(), info);
    read();
}

void WebSocketSession::read()
{
    m_socket.async_read(m_buffer, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        if (error)
            return self->ended();
        if (self->m_socket.got_text() && self->m_listener) {
            const auto data = self->m_buffer.cdata();
            self->m_listener->received(
                QByteArray(static_cast<const char*>(data.data()), qsizetype(data.size())));
        }
        self->m_buffer.consume(self->m_buffer.size());
        self->read();
    });
}

void WebSocketSession::ended()
{
    if (m_ended)
        return;
    m_ended = true;
    if (m_listener)
        std::exchange(m_listener, nullptr)->closed();
}

void WebSocketSession::send(QByteArray text)
{
    net::post(m_socket.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
        self->enqueue(Outgoing{std::move(text)});
    });
}

void WebSocketSession::close(int code, QByteArray reason)
{
    net::post(m_socket.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
        self->enqueue(Outgoing{std::move(reason), true, code});
    });
}

void WebSocketSession::enqueue(Outgoing outgoing)
{
    if (m_ended || m_closing)
        return;
    m_outgoingBytes += std::size_t(outgoing.text.size());
    m_outgoing.push_back(std::move(outgoing));
    if (m_outgoingBytes > m_limits.webSocketPendingBytes) {
        // The client reads nothing of what it asked for: drop it.
        beast::get_lowest_layer(m_socket).close();
        return;
    }
    if (!m_writing)
        writeNext();
}

void WebSocketSession::writeNext()
{
    if (m_outgoing.empty() || m_ended) {
        m_writing = false;
        return;
    }
    m_writing = true;
    Outgoing& next = m_outgoing.front();
    if (next.isClose) {
        m_closing = true;
        websocket::close_reason reason(websocket::close_code(next.code),
                                       beast::string_view(next.text.constData(), std::size_t(next.text.size())));
        // The read loop sees the end of the socket and finishes the session.
        m_socket.async_close(reason, [self = shared_from_this()](const beast::error_code&) {});
        return;
    }
    m_socket.text(true);
    m_socket.async_write(net::buffer(next.text.constData(), std::size_t(next.text.size())),
                         [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                             if (error) {
                                 self->m_writing = false;
                                 return;
                             }
                             self->m_outgoingBytes -= std::size_t(self->m_outgoing.front().text.size());
                             self->m_outgoing.pop_front();
                             self->writeNext();
                         });
}

} // namespace quillmarsh
