#include "service/WebSocketSession.h"

#include <algorithm>

namespace quillmarsh {

using namespace transport;

namespace {

// A close frame has room for 123 bytes of reason: longer ones are cut at a
// character boundary (Beast throws on them).
beast::string_view closeReasonText(const QByteArray& reason)
{
    constexpr qsizetype room = 123;
    qsizetype size = std::min(reason.size(), room);
    if (size < reason.size())
        while (size > 0 && (uchar(reason.at(size)) & 0xC0) == 0x80)
            --size;
    return {reason.constData(), std::size_t(size)};
}

constexpr const char* receivingTooMuch = "messages being received hold too much of the store's memory";
constexpr const char* unreadTooMuch = "replies not read hold too much of the store's memory";

} // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream&& stream, const TransportLimits& limits, AddressSlots::Slot slot,
                                   std::shared_ptr<MessageBudget> budget, std::shared_ptr<MessageBudget> unread)
    : m_socket(std::move(stream)),
      m_limits(limits),
      m_slot(std::move(slot)),
      m_budget(std::move(budget)),
      m_unread(std::move(unread)),
      m_writeDeadline(m_socket.get_executor()),
      m_messageDeadline(m_socket.get_executor())
{
}

WebSocketSession::~WebSocketSession()
{
    for (const Outgoing& frame : m_outgoing)
        if (frame.written)
            frame.written(false);
    if (m_budgetId)
        m_budget->leave(m_budgetId);
    if (m_unreadId)
        m_unread->leave(m_unreadId);
}

void WebSocketSession::start(Request upgrade, const StoreServer::WebSocketRoute& route, const WebSocketRequest& info)
{
    // The socket's own time-outs take over from the stream's.
    beast::get_lowest_layer(m_socket).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = m_limits.headerTimeout;
    timeout.idle_timeout = std::max(m_limits.idleTimeout, std::chrono::milliseconds(30000));
    timeout.keep_alive_pings = true;
    m_socket.set_option(timeout);
    m_socket.read_message_max(m_limits.webSocketMessageBytes);
    const auto givingWay = [weak = weak_from_this()](const char* reason) {
        return [weak, reason] {
            if (const auto self = weak.lock())
                net::dispatch(self->m_socket.get_executor(), [self, reason] { self->giveWay(reason); });
        };
    };
    const QString network = clientNetwork(info.clientAddress);
    m_budgetId = m_budget->join(network, givingWay(receivingTooMuch));
    m_unreadId = m_unread->join(network, givingWay(unreadTooMuch));
    auto request = std::make_shared<Request>(std::move(upgrade));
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

// A message is read a piece at a time, so that a client cannot keep one
// unfinished for ever.
void WebSocketSession::read()
{
    m_socket.async_read_some(net::buffer(m_piece),
                             [self = shared_from_this()](const beast::error_code& error, std::size_t bytes) {
                                 if (error)
                                     return self->ended();
                                 self->pieceRead(bytes);
                             });
}

void WebSocketSession::pieceRead(std::size_t bytes)
{
    // After a close is queued, frames are read (the client's close among them) and dropped.
    if (!m_listener || m_closeQueued) {
        dropArriving();
        return read();
    }
    const bool done = m_socket.is_message_done();
    // Only text is handed on.
    if (m_socket.got_text() && !keep(bytes, done)) {
        giveWay(receivingTooMuch);
        return read();
    }
    if (!done) {
        if (!std::exchange(m_messageTimed, true)) {
            closeAfter(m_messageDeadline, m_limits.bodyTimeout);
        }
        return read();
    }
    m_messageTimed = false;
    m_messageDeadline.cancel();
    if (!m_socket.got_text())
        return read();
    // What the message holds stays counted until the listener is done with it.
    QByteArray text = std::exchange(m_message, {});
    const std::size_t held = std::exchange(m_messageBytes, 0);
    ++m_unhandledFrames;
    m_listener->received(std::move(text), [self = shared_from_this(), held] {
        net::dispatch(self->m_socket.get_executor(), [self, held] { self->handled(held); });
    });
    if (m_unhandledFrames >= maximumUnhandledFrames) {
        m_readPaused = true;
        return;
    }
    read();
}

bool WebSocketSession::keep(std::size_t bytes, bool last)
{
    const std::size_t size = std::size_t(m_message.size()) + bytes;
    if (size > m_messageBytes) {
        // A growing message gets room ahead, twice what it has (up to the
        // message limit), so it is copied a few times only; a whole one just its size.
        const std::size_t room
            = last ? size : std::max(size, std::min(2 * m_messageBytes, m_limits.webSocketMessageBytes));
        if (!m_budget->grow(m_budgetId, room - m_messageBytes))
            return false;
        m_messageBytes = room;
        m_message.reserve(qsizetype(room));
    }
    m_message.append(m_piece.data(), qsizetype(bytes));
    return true;
}

void WebSocketSession::giveWay(const char* reason)
{
    dropArriving();
    closeOver(websocket::close_code::policy_error, reason);
}

void WebSocketSession::closeAfter(net::steady_timer& deadline, std::chrono::milliseconds time)
{
    deadline.expires_after(time);
    deadline.async_wait([weak = weak_from_this()](const beast::error_code& error) {
        if (error)
            return;
        if (const auto self = weak.lock())
            beast::get_lowest_layer(self->m_socket).close();
    });
}

void WebSocketSession::dropArriving()
{
    if (m_messageBytes > 0)
        m_budget->shrink(m_budgetId, std::exchange(m_messageBytes, 0));
    m_message = QByteArray();
}

void WebSocketSession::handled(std::size_t bytes)
{
    m_budget->shrink(m_budgetId, bytes);
    --m_unhandledFrames;
    if (m_readPaused && m_unhandledFrames < maximumUnhandledFrames) {
        m_readPaused = false;
        read();
    }
}

void WebSocketSession::ended()
{
    if (m_ended)
        return;
    m_ended = true;
    m_messageDeadline.cancel();
    dropArriving();
    dropQueued();
    if (m_listener)
        std::exchange(m_listener, nullptr)->closed();
}

// Both run at once when called on a transport thread and the socket's strand
// is free (the relay's replies), and are queued on it otherwise.
void WebSocketSession::send(QByteArray text, std::function<void(bool)> written)
{
    net::dispatch(m_socket.get_executor(),
                  [self = shared_from_this(), text = std::move(text), written = std::move(written)]() mutable {
                      self->enqueue(Outgoing{std::move(text), false, 0, std::move(written)});
                  });
}

void WebSocketSession::close(int code, QByteArray reason)
{
    net::dispatch(m_socket.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
        self->enqueue(Outgoing{std::move(reason), true, code, {}});
    });
}

void WebSocketSession::enqueue(Outgoing outgoing)
{
    const auto refuse = [&outgoing] {
        if (outgoing.written)
            outgoing.written(false);
    };
    if (m_ended || m_closeQueued)
        return refuse();
    if (outgoing.isClose) {
        m_closeQueued = true;
    } else {
        const std::size_t bytes = std::size_t(outgoing.text.size());
        if (m_outgoingBytes + bytes > m_limits.webSocketPendingBytes) {
            refuse();
            return closeOver(websocket::close_code::policy_error, "the client does not read its replies");
        }
        if (!m_unread->grow(m_unreadId, bytes)) {
            refuse();
            return closeOver(websocket::close_code::policy_error, unreadTooMuch);
        }
        m_outgoingBytes += bytes;
    }
    m_outgoing.push_back(std::move(outgoing));
    if (!m_writing)
        writeNext();
}

void WebSocketSession::release(const Outgoing& frame, bool written)
{
    if (frame.isClose)
        return;
    const std::size_t bytes = std::size_t(frame.text.size());
    m_outgoingBytes -= bytes;
    m_unread->shrink(m_unreadId, bytes);
    if (frame.written)
        frame.written(written);
}

void WebSocketSession::dropQueued()
{
    // A close already queued stays: it is the socket's last frame either way.
    const auto queued = m_outgoing.begin() + (m_writing ? 1 : 0);
    const auto kept
        = std::stable_partition(queued, m_outgoing.end(), [](const Outgoing& frame) { return frame.isClose; });
    std::for_each(kept, m_outgoing.end(), [this](const Outgoing& frame) { release(frame); });
    m_outgoing.erase(kept, m_outgoing.end());
}

void WebSocketSession::closeOver(websocket::close_code code, const char* reason)
{
    dropQueued();
    enqueue(Outgoing{QByteArray(reason), true, int(code), {}});
}

void WebSocketSession::writeNext()
{
    if (m_outgoing.empty() || m_ended) {
        m_writing = false;
        return;
    }
    m_writing = true;
    // A client that reads nothing cannot hold a write (and its buffer) for ever.
    closeAfter(m_writeDeadline, m_limits.writeTimeout);
    Outgoing& next = m_outgoing.front();
    if (next.isClose) {
        const websocket::close_reason reason(websocket::close_code(next.code), closeReasonText(next.text));
        // The read loop sees the end of the socket and finishes the session.
        m_socket.async_close(reason, [self = shared_from_this()](const beast::error_code&) {
            self->m_writeDeadline.cancel();
        });
        return;
    }
    m_socket.text(true);
    m_socket.async_write(net::buffer(next.text.constData(), std::size_t(next.text.size())),
                         [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                             self->written(error);
                         });
}

void WebSocketSession::written(const beast::error_code& error)
{
    m_writeDeadline.cancel();
    if (error) {
        // The socket is done for: the frame is given back now, the others as the session ends.
        m_writing = false;
        release(m_outgoing.front());
        m_outgoing.pop_front();
        return;
    }
    release(m_outgoing.front(), true);
    m_outgoing.pop_front();
    writeNext();
}

} // namespace quillmarsh
