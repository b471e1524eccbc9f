#include "service/HttpSession.h"

#include "service/ClientIdentity.h"
#include "service/StoreError.h"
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
QString sizeText(std::size_t bytes)
{
    if (bytes % (1024 * 1024) == 0)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
    if (bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// The path of a request target, percent-decoded, without its query.
QByteArray targetPath(std::string_view target)
{
    const std::string_view path = target.substr(0, target.find('?'));
    const QByteArray raw = QByteArray::fromRawData(path.data(), qsizetype(path.size()));
    return raw.contains('%') ? QUrl::fromPercentEncoding(raw).toUtf8() : QByteArray(raw.constData(), raw.size());
}

QByteArray headerValue(const Request::header_type& header, http::field field)
{
    const auto value = header[field];
    return QByteArray(value.data(), qsizetype(value.size()));
}

// A reply's header as the handler made it, whether its body goes out whole or in pieces.
template<class Message>
void prepareHeader(Message& message, const StoreReply& answer, unsigned version, bool keepAlive)
{
    message.result(http::status(answer.httpStatus));
    message.version(version);
    if (!answer.contentType.isEmpty())
        message.set(http::field::content_type,
                    beast::string_view(answer.contentType.constData(), std::size_t(answer.contentType.size())));
    for (const auto& [name, value] : answer.headers)
        message.set(beast::string_view(name.constData(), std::size_t(name.size())),
                    beast::string_view(value.constData(), std::size_t(value.size())));
    message.keep_alive(keepAlive);
}

bool isDisconnect(const beast::error_code& error)
{
    return error == http::error::end_of_stream || error == net::error::eof || error == net::error::connection_reset
        || error == net::error::operation_aborted || error == beast::error::timeout;
}

} // namespace

HttpSession::HttpSession(tcp::socket&& socket, StoreServer& server, AddressSlots::Slot slot)
    : m_stream(std::move(socket)),
      m_buffer(server.limits().headerBytes + bufferSlack),
      m_server(server),
      m_slot(std::move(slot)),
      m_bodyClock(m_stream.get_executor()),
      m_replies(server.replyBudget())
{
    beast::error_code error;
    const tcp::endpoint remote = m_stream.socket().remote_endpoint(error);
    if (!error)
        m_peer = remote.address();
    m_fromProxy = m_server.trustedProxies().contains(m_peer);
    m_client = clientGroup(m_peer);
    m_clientKey = clientKey(m_client);
}

net::ip::address HttpSession::clientOf(const Request::header_type& header) const
{
    if (!m_fromProxy)
        return clientGroup(m_peer);
    std::string forwarded;
    const auto [first, last] = header.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) {
        if (!forwarded.empty())
            forwarded += ',';
        forwarded.append(field->value().data(), field->value().size());
    }
    return clientGroup(m_server.trustedProxies().client(m_peer, forwarded));
}

HttpSession::~HttpSession()
{
    releaseReply();
}

void HttpSession::run()
{
    net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
}

void HttpSession::awaitRequest()
{
    m_head = false;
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
    ++m_request;
    const auto& request = m_parser->get();
    m_version = request.version();
    m_head = request.method() == http::verb::head;
    // From here on, what the request holds counts for the client its header names.
    if (m_fromProxy) {
        m_client = clientOf(request);
        m_clientKey = clientKey(m_client);
    }
    if (m_parser->is_done())
        return handle();
    // Before any of the body is read: only for a request a route answers, only
    // as much of it as the route takes, and only from a caller it would answer.
    const http::verb verb = request.method();
    const QByteArray path = targetPath(std::string_view(request.target().data(), request.target().size()));
    const std::optional<StoreServer::Admission> routed = verb == http::verb::post ? m_server.admission(StoreServer::Method::post, path)
        : verb == http::verb::get || verb == http::verb::head ? m_server.admission(StoreServer::Method::get, path)
                                                              : std::nullopt;
    if (!routed)
        return refuse(m_server.noRoute(path));
    const StoreServer::Admission& admission = *routed;
    m_bodyLimit = std::min(admission.bodyBytes > 0 ? admission.bodyBytes : limits.smallBodyBytes, limits.bodyBytes);
    if (const auto declared = m_parser->content_length(); declared && *declared > m_bodyLimit)
        return refuse(413, QStringLiteral("the body is larger than %1").arg(sizeText(m_bodyLimit)));
    m_parser->body_limit(m_bodyLimit);
    if (admission.token == StoreServer::Token::none)
        return admitted(std::nullopt, {});
    m_server.admit(admission.token, headerValue(request, http::field::authorization), m_clientKey,
                   [self = shared_from_this()](std::optional<StoreReply> refusal, QString account) {
                       net::post(self->m_stream.get_executor(),
                                 [self, refusal = std::move(refusal), account = std::move(account)]() mutable {
                                     self->admitted(std::move(refusal), std::move(account));
                                 });
                   });
}

void HttpSession::admitted(std::optional<StoreReply> refusal, QString account)
{
    if (refusal)
        return refuse(*refusal);
    // Past a small buffer the body of a route that takes one goes to a file as
    // it arrives, counted for its client and its account.
    if (m_bodyLimit > BodySpool::memoryBytes) {
        auto& body = m_parser->get().body();
        body.spool = &m_server.bodySpool();
        body.client = m_client;
        body.account = std::move(account);
    }
    const auto expect = m_parser->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
        static const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
        m_stream.expires_after(m_server.limits().writeTimeout);
        return net::async_write(m_stream, net::buffer(proceed),
                                [self = shared_from_this()](const beast::error_code& writeError, std::size_t) {
                                    if (writeError)
                                        return self->end();
                                    self->readBody();
                                });
    }
    readBody();
}

void HttpSession::readBody()
{
    m_readingBody = true;
    m_bodyTooSlow = false;
    m_bodyProgress = 0;
    // Time-outs on progress, not on the whole body: a slow client that keeps
    // sending costs a socket and a file, and gets its body through.
    m_stream.expires_never();
    watchBodyProgress();
    readBodyPiece();
}

// Every window, the body must have come on by a byte at least, and by the
// minimum rate over the window; else its read is stopped and answered 408.
void HttpSession::watchBodyProgress()
{
    const TransportLimits& limits = m_server.limits();
    m_bodyClock.expires_after(limits.bodyTimeout);
    m_bodyClock.async_wait([weak = weak_from_this(), request = m_request](const beast::error_code& error) {
        const auto self = weak.lock();
        if (error || !self || self->m_request != request || !self->m_readingBody)
            return;
        const TransportLimits& limits = self->m_server.limits();
        const auto needed = std::max<std::size_t>(1, std::size_t(double(limits.minBodyRate)
                                                                 * double(limits.bodyTimeout.count()) / 1000.0));
        if (self->m_bodyProgress < needed) {
            self->m_bodyTooSlow = true;
            self->m_stream.cancel();
            return;
        }
        self->m_bodyProgress = 0;
        self->watchBodyProgress();
    });
}

void HttpSession::readBodyPiece()
{
    http::async_read_some(m_stream, m_buffer, *m_parser,
                          [self = shared_from_this()](const beast::error_code& error, std::size_t bytes) {
                              if (self->m_bodyTooSlow)
                                  return self->refuse(408, QStringLiteral("the body came too slowly"));
                              if (error)
                                  return self->bodyFailed(error);
                              self->m_bodyProgress += bytes;
                              if (!self->m_parser->is_done())
                                  return self->readBodyPiece();
                              self->m_readingBody = false;
                              self->m_bodyClock.cancel();
                              self->handle();
                          });
}

void HttpSession::bodyFailed(const beast::error_code& error)
{
    m_readingBody = false;
    m_bodyClock.cancel();
    if (error == http::error::body_limit)
        return refuse(413, QStringLiteral("the body is larger than %1").arg(sizeText(m_bodyLimit)));
    if (isDisconnect(error))
        return end();
    switch (m_parser->get().body().refusal) {
    case BodySpool::Refusal::none:
        break;
    case BodySpool::Refusal::client:
        return refuse(429, QStringLiteral("too many unfinished uploads from this address; try again later"));
    case BodySpool::Refusal::account:
        return refuse(429, QStringLiteral("too many unfinished uploads from this account; try again later"));
    case BodySpool::Refusal::total:
    case BodySpool::Refusal::disk:
        return refuse(507, QStringLiteral("the store has no room left for this; try again later"));
    case BodySpool::Refusal::descriptors:
        return refuse(503, QStringLiteral("the store is too busy for this; try again later"));
    }
    refuse(400, QStringLiteral("the request is not valid HTTP"));
}

void HttpSession::handle()
{
    m_stream.expires_never();
    auto& request = m_parser->get();
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t question = target.find('?');
    const QByteArray path = targetPath(target);

    if (websocket::is_upgrade(request) && m_server.webSocketRoute(path))
        return upgrade(&m_server, path);

    StoreRequest copy;
    copy.authorization = headerValue(request, http::field::authorization);
    if (question != std::string_view::npos)
        copy.query = QUrlQuery(QString::fromUtf8(target.data() + question + 1, qsizetype(target.size() - question - 1)));
    auto& body = request.body();
    if (body.file)
        copy.bodyFile = std::move(body.file);
    else
        copy.body = QByteArray(body.memory.data(), qsizetype(body.memory.size()));
    copy.clientAddress = m_clientKey;
    m_caller = copy.caller;
    const bool keepAlive = request.keep_alive();
    const http::verb verb = request.method();
    m_parser.reset(); // the body lives on in the copy only, its file with the handler's work

    if (verb != http::verb::get && verb != http::verb::post && verb != http::verb::head)
        return reply(m_server.noRoute(path), keepAlive);
    auto answer = m_server.dispatch(
        verb == http::verb::post ? StoreServer::Method::post : StoreServer::Method::get, path, std::move(copy),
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
        // The client sent all it will, or went: the reply may still reach it.
        m_readEnded = true;
        if (error == net::error::eof && !m_pending && m_version >= 11) {
            return askWhetherCallerIsThere();
        } else if (error == net::error::eof && !m_pending && !m_fromProxy) {
            // HTTP/1.0 has no interim reply to ask with: its caller is taken
            // to be there, and only the reply's write tells otherwise. A proxy
            // speaking 1.0 ends its side only when its own client has gone.
        } else {
            m_caller.markGone();
        }
    }
    if (m_pending)
        return reply(std::move(m_pending->first), m_pending->second);
    if (!error)
        watchCaller();
}

// A client that ended only its sending side (legal in HTTP/1.1) still reads
// the reply; one that closed its socket looks the same until something is
// sent to it. An interim 100 reply, which HTTP/1.1 clients skip, tells them
// apart: a closed socket answers it with a reset, and the caller is marked gone.
void HttpSession::askWhetherCallerIsThere()
{
    static const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    m_asking = true;
    m_stream.expires_after(m_server.limits().writeTimeout);
    net::async_write(m_stream, net::buffer(interim), [self = shared_from_this()](const beast::error_code& error, std::size_t) {
        self->m_asking = false;
        if (error)
            self->m_caller.markGone();
        else
            self->m_stream.socket().async_wait(tcp::socket::wait_error, [self](const beast::error_code& waitError) {
                if (!waitError)
                    self->m_caller.markGone();
            });
        if (self->m_pending)
            self->reply(std::move(self->m_pending->first), self->m_pending->second);
    });
}

void HttpSession::answered(StoreReply answer, bool keepAlive)
{
    if (!m_watching && !m_asking)
        return reply(std::move(answer), keepAlive);
    // The reply goes out once the watching read has stopped (reads follow one
    // another), or after the interim reply.
    m_pending.emplace(std::move(answer), keepAlive);
    if (m_watching)
        m_stream.cancel();
}

void HttpSession::upgrade(const StoreServer* server, const QByteArray& path)
{
    auto request = m_parser->release();
    const WebSocketRequest info{headerValue(request, http::field::authorization), m_clientKey};
    std::make_shared<WebSocketSession>(std::move(m_stream), server->limits(), std::move(m_slot), server->messageBudget(),
                                       server->unreadBudget())
        ->start(std::move(request), *server->webSocketRoute(path), info);
}

void HttpSession::reply(StoreReply answer, bool keepAlive)
{
    m_pending.reset();
    m_replyBody = std::move(answer.body);
    m_keptBody = std::move(answer.kept);
    if (!answer.source && m_replyBody.size() > replyPieceBytes && !holdReply(std::size_t(m_replyBody.size()))) {
        dropReplyBody();
        return refuse(StoreError::busy, QStringLiteral("replies not read hold too much of the store's memory;"
                                                       " try again later"));
    }
    if (answer.source || m_replyBody.size() > replyPieceBytes)
        return stream(answer, keepAlive);
    write(answer, keepAlive);
}

void HttpSession::write(const StoreReply& answer, bool keepAlive)
{
    m_response.emplace();
    prepareHeader(*m_response, answer, m_version, keepAlive);
    m_response->body() = Response::body_type::value_type(m_replyBody.constData(), std::size_t(m_replyBody.size()));
    m_response->prepare_payload();
    // A HEAD reply: the GET's header, its Content-Length included, and no body.
    if (m_head)
        m_response->body() = Response::body_type::value_type();
    // At most one piece: the write time-out is one piece's.
    m_stream.expires_after(m_server.limits().writeTimeout);
    http::async_write(m_stream, *m_response,
                      [self = shared_from_this(), keepAlive](const beast::error_code& error, std::size_t) {
                          self->written(error, keepAlive);
                      });
}

void HttpSession::stream(const StoreReply& answer, bool keepAlive)
{
    m_streamed = std::make_unique<Streamed>();
    Streamed& streamed = *m_streamed;
    streamed.source = answer.source;
    streamed.size = answer.source ? answer.source->size() : m_replyBody.size();
    streamed.keepAlive = keepAlive;
    auto& header = streamed.header;
    prepareHeader(header, answer, m_version, keepAlive);
    header.content_length(std::uint64_t(streamed.size));
    streamed.serializer.emplace(header);
    // The body's first piece is read while the header goes out.
    streamed.busy = true;
    m_stream.expires_after(m_server.limits().writeTimeout);
    http::async_write_header(m_stream, *streamed.serializer,
                             [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                                 self->pieceWritten(error);
                             });
    if (m_head)
        streamed.readTo = streamed.size;
    readPiece();
}

// The next piece, unless one is read or waits already: from memory at once,
// from a source on the read pool.
void HttpSession::readPiece()
{
    Streamed& streamed = *m_streamed;
    if (streamed.reading || streamed.ahead || streamed.readTo >= streamed.size)
        return;
    const qint64 from = streamed.readTo;
    const qint64 bytes = std::min(replyPieceBytes, streamed.size - from);
    if (!streamed.source) {
        streamed.ahead = QByteArray::fromRawData(m_replyBody.constData() + from, bytes);
        streamed.readTo += bytes;
        return;
    }
    streamed.reading = true;
    // The read holds the connection (no socket operation may be under way
    // meanwhile); `ended` skips it for a reader that has gone.
    m_server.run(StoreServer::Pool::reads, [self = shared_from_this(), executor = m_stream.get_executor(),
                                            source = streamed.source, ended = streamed.ended, from, bytes]() mutable {
        std::optional<QByteArray> piece;
        if (!ended->load()) {
            try {
                piece = source->read(from, bytes);
            } catch (const std::exception&) {
            }
        }
        net::post(executor, [self = std::move(self), source = std::move(source), piece = std::move(piece)]() mutable {
            self->pieceRead(source.get(), std::move(piece));
        });
    }, m_clientKey);
}

void HttpSession::pieceRead(const void* source, std::optional<QByteArray> piece)
{
    if (!m_streamed || m_streamed->source.get() != source)
        return;
    Streamed& streamed = *m_streamed;
    streamed.reading = false;
    const qint64 bytes = std::min(replyPieceBytes, streamed.size - streamed.readTo);
    // The document changed or could not be read: its reply is cut short
    // (the connection ends before Content-Length bytes), never mixed.
    if (!piece || piece->size() != bytes)
        return end();
    streamed.readTo += bytes;
    streamed.ahead = std::move(*piece);
    if (!streamed.busy)
        writePiece();
}

void HttpSession::writePiece()
{
    Streamed& streamed = *m_streamed;
    if (!streamed.ahead)
        return;
    streamed.writing = std::move(*streamed.ahead);
    streamed.ahead.reset();
    streamed.busy = true;
    readPiece();
    // Each piece within the write time-out: a reader that stops reading, or
    // reads less than a piece in that time, is closed; a slow one is not.
    m_stream.expires_after(m_server.limits().writeTimeout);
    net::async_write(m_stream, net::buffer(streamed.writing.constData(), std::size_t(streamed.writing.size())),
                     [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                         self->pieceWritten(error);
                     });
}

void HttpSession::pieceWritten(const beast::error_code& error)
{
    if (!m_streamed)
        return;
    Streamed& streamed = *m_streamed;
    streamed.busy = false;
    if (streamed.ended->load()) // ended while the write was under way
        return endStream();
    if (error)
        return end();
    streamed.sent += streamed.writing.size();
    streamed.writing = QByteArray();
    if (streamed.sent >= streamed.size || m_head) {
        const bool keepAlive = streamed.keepAlive;
        endStream();
        return written({}, keepAlive);
    }
    writePiece();
}

void HttpSession::endStream()
{
    if (!m_streamed)
        return;
    m_streamed->ended->store(true);
    // A write under way still uses the piece, the serializer and the body:
    // they go when it has ended.
    if (m_streamed->busy)
        return;
    m_streamed.reset();
    dropReplyBody();
    releaseReply();
}

// A body written from memory stays whole until its last byte is sent: a
// client that reads slowly or not at all holds it for as long, so what
// such connections hold is bounded per network and in all.
bool HttpSession::holdReply(std::size_t bytes)
{
    releaseReply();
    const std::uint64_t id = m_replies->join(clientNetwork(m_clientKey), [weak = weak_from_this(), request = m_request] {
        if (const auto self = weak.lock())
            net::dispatch(self->m_stream.get_executor(), [self, request] {
                // Not a later request's reply, which holds nothing or its own.
                if (self->m_request == request && self->m_heldReply != 0)
                    self->end();
            });
    });
    m_heldReply = id;
    if (m_replies->grow(id, bytes))
        return true;
    releaseReply();
    return false;
}

void HttpSession::releaseReply()
{
    if (m_heldReply != 0)
        m_replies->leave(std::exchange(m_heldReply, 0));
}

void HttpSession::dropReplyBody()
{
    m_replyBody.clear();
    m_keptBody.reset();
}

void HttpSession::written(const beast::error_code& error, bool keepAlive)
{
    m_response.reset();
    dropReplyBody();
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
    refuse(StoreReply::failure(status, message));
}

void HttpSession::refuse(const StoreReply& envelope)
{
    m_readingBody = false;
    m_bodyClock.cancel();
    m_parser.reset(); // a body's file goes with it
    dropReplyBody();
    m_replyBody = envelope.body;
    write(envelope, false);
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
    endStream();
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
    m_readingBody = false;
    m_bodyClock.cancel();
}

} // namespace quillmarsh
