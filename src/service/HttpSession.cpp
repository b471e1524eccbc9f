#include "service/HttpSession.h"

#include "service/StoreServer.h"
#include "service/WebSocketSession.h"

#include <QUrl>
#include <QUrlQuery>

namespace quillmarsh {

using namespace transport;

namespace {

// Room past the header limit, so a long header is reported as such rather
// than as a full read buffer.
constexpr std::size_t bufferSlack = 8 * 1024;
// How long a refused client may go on sending (bytes thrown away) before the
// connection is dropped: long enough for it to read its refusal.
constexpr std::chrono::seconds lingerTime{5};

QString sizeText(std::size_t bytes)
{
    if (bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

bool isDisconnect(const beast::error_code& error)
{
    return error == http::error::end_of_stream || error == net::error::eof || error == net::error::connection_reset
        || error == net::error::operation_aborted || error == beast::error::timeout;
}

} // namespace

HttpSession::HttpSession(tcp::socket&& socket, StoreServer& server, BufferBudget& budget, AddressSlots::Slot slot)
    : m_stream(std::move(socket)),
      m_buffer(server.limits().headerBytes + bufferSlack),
      m_server(server),
      m_budget(budget),
      m_slot(std::move(slot))
{
    beast::error_code error;
    const tcp::endpoint remote = m_stream.socket().remote_endpoint(error);
    if (!error)
        m_clientAddress = QString::fromStdString(remote.address().to_string());
}

HttpSession::~HttpSession()
{
    releaseReservation();
}

void HttpSession::run()
{
    net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
}

void HttpSession::awaitRequest()
{
    m_parser.emplace();
    m_parser->header_limit(std::uint32_t(std::min<std::size_t>(m_server.limits().headerBytes, UINT32_MAX)));
    m_parser->body_limit(m_server.limits().bodyBytes);
    if (m_buffer.size() > 0) // pipelined: the next request is here already
        return readHeader();
    if (m_readEnded)
        return end();
    m_stream.expires_after(m_server.limits().idleTimeout);
    const std::size_t room = std::min<std::size_t>(16 * 1024, m_buffer.max_size());
    m_stream.async_read_some(m_buffer.prepare(room),
                             [self = shared_from_this()](const beast::error_code& error, std::size_t bytes) {
                                 if (error)
                                     return self->end();
                                 self->m_buffer.commit(bytes);
                                 self->readHeader();
                             });
}

void HttpSession::readHeader()
{
    // From the first byte on, the whole header block has one deadline: a
    // client trickling bytes cannot stretch it.
    m_stream.expires_after(m_server.limits().headerTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                                self->headerRead(error);
                            });
}

void HttpSession::headerRead(const beast::error_code& error)
{
    const TransportLimits& limits = m_server.limits();
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return refuse(431, QStringLiteral("the request's header is larger than %1").arg(sizeText(limits.headerBytes)));
    if (error == http::error::body_limit)
        return refuse(413, QStringLiteral("the body is larger than %1").arg(sizeText(limits.bodyBytes)));
    if (isDisconnect(error))
        return end();
    if (error)
        return refuse(400, QStringLiteral("the request is not valid HTTP"));
    m_version = m_parser->get().version();
    if (m_parser->is_done())
        return handle();
    const auto expect = m_parser->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
        static const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
        m_stream.expires_after(limits.writeTimeout);
        return net::async_write(m_stream, net::buffer(proceed),
                                [self = shared_from_this()](const beast::error_code& writeError, std::size_t) {
                                    if (writeError)
                                        return self->end();
                                    self->readBody();
                                });
    }
    readBody();
}

// Holds the body's bytes against the process-wide cap as they arrive: a
// declared length costs nothing until its bytes come.
bool HttpSession::reserveBody()
{
    const std::size_t wanted = m_parser->get().body().size();
    if (wanted <= m_reserved)
        return true;
    if (!m_budget.reserve(wanted - m_reserved)) {
        refuse(503, QStringLiteral("the store is busy; try again later"));
        return false;
    }
    m_reserved = wanted;
    return true;
}

void HttpSession::readBody()
{
    // One deadline for the whole body, however it trickles in.
    m_stream.expires_after(m_server.limits().bodyTimeout);
    readBodyPiece();
}

// A piece at a time, so that the reservation follows the body.
void HttpSession::readBodyPiece()
{
    http::async_read_some(m_stream, m_buffer, *m_parser,
                          [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                              if (error)
                                  return self->bodyFailed(error);
                              if (!self->reserveBody())
                                  return;
                              if (self->m_parser->is_done())
                                  return self->handle();
                              self->readBodyPiece();
                          });
}

void HttpSession::bodyFailed(const beast::error_code& error)
{
    if (error == http::error::body_limit)
        return refuse(413, QStringLiteral("the body is larger than %1").arg(sizeText(m_server.limits().bodyBytes)));
    if (isDisconnect(error))
        return end();
    refuse(400, QStringLiteral("the request is not valid HTTP"));
}

void HttpSession::handle()
{
    m_stream.expires_never();
    auto& request = m_parser->get();
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t question = target.find('?');
    QByteArray path = QByteArray::fromRawData(target.data(), qsizetype(target.substr(0, question).size()));
    path = path.contains('%') ? QUrl::fromPercentEncoding(path).toUtf8() : QByteArray(path.constData(), path.size());

    if (websocket::is_upgrade(request) && m_server.webSocketRoute(path))
        return upgrade(&m_server, path);

    StoreRequest copy;
    copy.authorization = QByteArray(request[http::field::authorization].data(),
                                    qsizetype(request[http::field::authorization].size()));
    if (question != std::string_view::npos)
        copy.query = QUrlQuery(QString::fromUtf8(target.data() + question + 1, qsizetype(target.size() - question - 1)));
    copy.body = QByteArray(request.body().data(), qsizetype(request.body().size()));
    copy.clientAddress = m_clientAddress;
    m_caller = copy.caller;
    const bool keepAlive = request.keep_alive();
    const http::verb verb = request.method();
    m_parser.reset(); // the body lives on in the copy only

    if (verb != http::verb::get && verb != http::verb::post)
        return reply(StoreReply::failure(404, QStringLiteral("no such path")), keepAlive);
    auto answer = m_server.dispatch(
        verb == http::verb::get ? StoreServer::Method::get : StoreServer::Method::post, path, std::move(copy),
        [self = shared_from_this(), keepAlive](StoreReply answer) {
            net::post(self->m_stream.get_executor(), [self, keepAlive, answer = std::move(answer)]() mutable {
                self->answered(std::move(answer), keepAlive);
            });
        });
    if (answer)
        return reply(std::move(*answer), keepAlive);
    // Runs before `answered`, which is posted to this connection's strand.
    watchCaller();
}

// While a request is handled the connection is read on: the end of the
// stream marks its caller gone (slow work for it is skipped), and bytes of
// pipelined requests wait in the buffer, up to its size.
void HttpSession::watchCaller()
{
    const std::size_t room = m_buffer.max_size() - m_buffer.size();
    if (room == 0)
        return;
    m_watching = true;
    m_stream.async_read_some(m_buffer.prepare(std::min<std::size_t>(16 * 1024, room)),
                             [self = shared_from_this()](const beast::error_code& error, std::size_t bytes) {
                                 self->watched(error, bytes);
                             });
}

void HttpSession::watched(const beast::error_code& error, std::size_t bytes)
{
    m_watching = false;
    if (!error)
        m_buffer.commit(bytes);
    else if (error != net::error::operation_aborted) {
        // The client sent all it will (or went): the reply may still reach it.
        m_caller.markGone();
        m_readEnded = true;
    }
    if (m_pending)
        return reply(std::move(m_pending->first), m_pending->second);
    if (!error)
        watchCaller();
}

void HttpSession::answered(StoreReply answer, bool keepAlive)
{
    if (!m_watching)
        return reply(std::move(answer), keepAlive);
    // The reply goes out once the watching read has stopped: reads follow one another.
    m_pending.emplace(std::move(answer), keepAlive);
    m_stream.cancel();
}

void HttpSession::upgrade(const StoreServer* server, const QByteArray& path)
{
    releaseReservation();
    auto request = m_parser->release();
    const WebSocketRequest info{
        QByteArray(request[http::field::authorization].data(), qsizetype(request[http::field::authorization].size())),
        m_clientAddress};
    std::make_shared<WebSocketSession>(std::move(m_stream), server->limits(), m_budget, std::move(m_slot))
        ->start(std::move(request), *server->webSocketRoute(path), info);
}

void HttpSession::reply(StoreReply answer, bool keepAlive)
{
    m_pending.reset();
    releaseReservation();
    m_replyBody = std::move(answer.body);
    m_response.emplace(http::status(answer.httpStatus), m_version);
    m_response->body() = Response::body_type::value_type(m_replyBody.constData(), std::size_t(m_replyBody.size()));
    if (!answer.contentType.isEmpty())
        m_response->set(http::field::content_type,
                        beast::string_view(answer.contentType.constData(), std::size_t(answer.contentType.size())));
    for (const auto& [name, value] : answer.headers)
        m_response->set(beast::string_view(name.constData(), std::size_t(name.size())),
                        beast::string_view(value.constData(), std::size_t(value.size())));
    m_response->keep_alive(keepAlive);
    m_response->prepare_payload();
    m_stream.expires_after(m_server.limits().writeTimeout);
    http::async_write(m_stream, *m_response,
                      [self = shared_from_this(), keepAlive](const beast::error_code& error, std::size_t) {
                          self->written(error, keepAlive);
                      });
}

void HttpSession::written(const beast::error_code& error, bool keepAlive)
{
    m_response.reset();
    m_replyBody.clear();
    if (error)
        return end();
    if (!keepAlive) {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // One deadline for the whole wait: a client dribbling bytes cannot stretch it.
        m_stream.expires_after(lingerTime);
        return linger();
    }
    awaitRequest();
}

void HttpSession::refuse(int status, const QString& message)
{
    releaseReservation();
    m_parser.reset();
    const StoreReply envelope = StoreReply::failure(status, message);
    m_replyBody = envelope.body;
    m_response.emplace(http::status(status), m_version);
    m_response->body() = Response::body_type::value_type(m_replyBody.constData(), std::size_t(m_replyBody.size()));
    m_response->set(http::field::content_type, "application/json");
    m_response->keep_alive(false);
    m_response->prepare_payload();
    m_stream.expires_after(m_server.limits().writeTimeout);
    http::async_write(m_stream, *m_response, [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        self->written(error, false);
    });
}

// After the last reply: the client may still be sending (a body refused
// before it was read). Its bytes are read and thrown away for a short while,
// so that closing does not reset the connection before it has read the reply.
void HttpSession::linger()
{
    if (m_readEnded)
        return end();
    m_buffer.clear();
    m_stream.async_read_some(m_buffer.prepare(std::min<std::size_t>(16 * 1024, m_buffer.max_size())),
                             [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                                 if (error)
                                     return self->end();
                                 self->linger();
                             });
}

void HttpSession::end()
{
    m_caller.markGone();
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
    releaseReservation();
}

void HttpSession::releaseReservation()
{
    if (m_reserved > 0)
        m_budget.release(std::exchange(m_reserved, 0));
}

} // namespace quillmarsh
