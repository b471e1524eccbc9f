#include "service/AssistantClient.h"

#include "service/Transport.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <vector>

namespace quillmarsh {

using namespace transport;
namespace ssl = net::ssl;

namespace {

using Strand = net::strand<net::io_context::executor_type>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection to the endpoint, kept between requests while the server
// allows it. Everything on it runs on its strand.
template<class Stream>
struct Connection {
    template<class... Args>
    explicit Connection(const Strand& strand, Args&&... streamArguments)
        : strand(strand), stream(strand, std::forward<Args>(streamArguments)...), idle(strand)
    {
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream); }
    void close()
    {
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    Strand strand;
    Stream stream;
    net::steady_timer idle; // closes it once it has waited idle too long
    // Whose prompts it carries: it is never used for anyone else's, so a
    // reply the server sends late or twice cannot reach another caller.
    QString owner;
    // Counts the times it was kept: a watch of an earlier idle spell is stale.
    std::uint64_t keptCount = 0;
};

// The endpoint and its idle connections, shared by the client and its exchanges.
struct Endpoint : std::enable_shared_from_this<Endpoint> {
    Endpoint(QUrl url, std::chrono::milliseconds timeout, std::size_t keptAtMost, net::io_context& io)
        : url(std::move(url)), timeout(timeout), keptAtMost(keptAtMost), io(io)
    {
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
    }

    template<class Stream>
    std::vector<std::shared_ptr<Connection<Stream>>>& idle()
    {
        if constexpr (std::is_same_v<Stream, TlsStream>)
            return idleTls;
        else
            return idlePlain;
    }

    // The owner's idle connection used last (the least likely to have been
    // closed by the server), or null.
    template<class Stream>
    std::shared_ptr<Connection<Stream>> take(const QString& owner)
    {
        std::lock_guard lock(mutex);
        auto& connections = idle<Stream>();
        const auto mine = std::find_if(connections.rbegin(), connections.rend(),
                                       [&](const auto& connection) { return connection->owner == owner; });
        if (mine == connections.rend())
            return nullptr;
        auto connection = std::move(*mine);
        connections.erase(std::next(mine).base());
        return connection;
    }

    // Keeps a connection whose exchange went well, in place of the one kept
    // longest once as many are kept as requests may run at once. It is closed
    // after `idleLimit` unused, and as soon as anything arrives on it: a reply
    // nobody asked for, or the server's close.
    template<class Stream>
    void keep(const std::shared_ptr<Connection<Stream>>& connection)
    {
        std::shared_ptr<Connection<Stream>> oldest;
        std::uint64_t kept = 0;
        {
            std::lock_guard lock(mutex);
            auto& connections = idle<Stream>();
            if (connections.size() >= keptAtMost) {
                oldest = std::move(connections.front());
                connections.erase(connections.begin());
            }
            connections.push_back(connection);
            kept = ++connection->keptCount;
        }
        if (oldest)
            net::post(oldest->strand, [oldest] { oldest->close(); });
        const auto discard = [weak = weak_from_this(), connection, kept](const beast::error_code& error) {
            if (error == net::error::operation_aborted)
                return; // taken for a request, or closed
            // Unless a request took it after this wait ended.
            if (const auto endpoint = weak.lock()) {
                std::lock_guard lock(endpoint->mutex);
                auto& connections = endpoint->idle<Stream>();
                const auto found = std::find(connections.begin(), connections.end(), connection);
                if (found == connections.end() || connection->keptCount != kept)
                    return;
                connections.erase(found);
            }
            connection->close();
        };
        connection->idle.expires_after(AssistantClient::idleLimit);
        connection->idle.async_wait(discard);
        connection->lowest().socket().async_wait(tcp::socket::wait_read, discard);
    }

    const QUrl url;
    const std::chrono::milliseconds timeout;
    const std::size_t keptAtMost;
    net::io_context& io;
    ssl::context tls{ssl::context::tls_client};
    std::mutex mutex;
    std::vector<std::shared_ptr<Connection<beast::tcp_stream>>> idlePlain;
    std::vector<std::shared_ptr<Connection<TlsStream>>> idleTls;
};

QString failureText(const beast::error_code& error)
{
    if (error == beast::error::timeout)
        return QStringLiteral("the request timed out");
    return QString::fromStdString(error.message());
}

// How a server's close of an idle connection shows on the next request.
bool closedByPeer(const beast::error_code& error)
{
    return error == http::error::end_of_stream || error == net::error::eof || error == net::error::connection_reset
        || error == net::error::broken_pipe || error == net::error::connection_aborted
        || error == ssl::error::stream_truncated;
}

// Whether a kept connection is still open with nothing to read: a server
// that closed it, or sends unasked, makes it unusable.
bool quietAndOpen(tcp::socket& socket)
{
    char byte;
    const ssize_t received = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// One request: on a kept connection, or on a new one (resolve, connect, TLS
// handshake), then write, read the reply, finish. One deadline covers the
// whole exchange, the name's resolution included (the resolver runs apart
// from the stream's timer).
template<class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
public:
    // Every part of one exchange runs on the strand of its connection.
    Exchange(std::shared_ptr<Endpoint> endpoint, QString owner, std::shared_ptr<Connection<Stream>> kept,
             AssistantClient::Done done)
        : m_endpoint(std::move(endpoint)), m_owner(std::move(owner)),
          m_strand(kept ? kept->strand : net::make_strand(m_endpoint->io)), m_resolver(m_strand), m_deadline(m_strand),
          m_connection(std::move(kept)), m_reused(m_connection != nullptr), m_done(std::move(done))
    {
    }

    const Strand& strand() const { return m_strand; }

    void start(const QByteArray& body)
    {
        const QUrl& url = m_endpoint->url;
        m_request.method(http::verb::post);
        m_request.target(url.path(QUrl::FullyEncoded).toStdString()
                         + (url.hasQuery() ? "?" + url.query(QUrl::FullyEncoded).toStdString() : std::string()));
        // Credentials in the address go as Basic authorization, never in the Host header.
        m_request.set(http::field::host, url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toStdString());
        if (!url.userInfo().isEmpty())
            m_request.set(http::field::authorization,
                          "Basic "
                              + (url.userName(QUrl::FullyDecoded) + QLatin1Char(':') + url.password(QUrl::FullyDecoded))
                                    .toUtf8()
                                    .toBase64()
                                    .toStdString());
        m_request.set(http::field::content_type, "application/json");
        m_request.body() = body.toStdString();
        m_request.prepare_payload();
        m_deadlineAt = std::chrono::steady_clock::now() + m_endpoint->timeout;
        if (m_connection) {
            m_connection->idle.cancel();
            beast::error_code ignored;
            m_connection->lowest().socket().cancel(ignored);
            // Closed by the server while it waited (or sending what nobody
            // asked for): not used, so the prompt goes out once, on a new one.
            if (!quietAndOpen(m_connection->lowest().socket())) {
                m_connection->close();
                m_connection.reset();
                m_reused = false;
            }
        }
        if (!m_connection)
            return open();
        write();
    }

private:
    static constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

    beast::tcp_stream& lowest() { return m_connection->lowest(); }

    void open()
    {
        if constexpr (isTls)
            m_connection = std::make_shared<Connection<Stream>>(m_strand, m_endpoint->tls);
        else
            m_connection = std::make_shared<Connection<Stream>>(m_strand);
        m_connection->owner = m_owner;
        const QUrl& url = m_endpoint->url;
        const std::string host = url.host().toStdString();
        if constexpr (isTls) {
            SSL_set_tlsext_host_name(m_connection->stream.native_handle(), host.c_str());
            m_connection->stream.set_verify_callback(ssl::host_name_verification(host));
        }
        lowest().expires_at(m_deadlineAt);
        const unsigned short port = static_cast<unsigned short>(url.port(isTls ? 443 : 80));
        beast::error_code notAnAddress;
        const net::ip::address address = net::ip::make_address(host, notAnAddress);
        if (!notAnAddress) {
            connect(std::vector<tcp::endpoint>{tcp::endpoint(address, port)});
            return;
        }
        m_deadline.expires_at(m_deadlineAt);
        m_deadline.async_wait([weak = this->weak_from_this()](const beast::error_code& error) {
            if (const auto self = weak.lock(); self && !error && !self->m_finished)
                self->finish(beast::error::timeout);
        });
        m_resolver.async_resolve(host, std::to_string(port),
                                 [self = this->shared_from_this()](const beast::error_code& error,
                                                                   const tcp::resolver::results_type& results) {
                                     self->m_deadline.cancel();
                                     if (self->m_finished)
                                         return;
                                     if (error)
                                         return self->finish(error);
                                     self->connect(results);
                                 });
    }

    template<class Endpoints>
    void connect(const Endpoints& endpoints)
    {
        lowest().async_connect(endpoints, [self = this->shared_from_this()](const beast::error_code& error,
                                                                            const tcp::endpoint&) {
            if (error)
                return self->finish(error);
            if constexpr (isTls)
                self->m_connection->stream.async_handshake(ssl::stream_base::client,
                                                           [self](const beast::error_code& handshakeError) {
                                                               if (handshakeError)
                                                                   return self->finish(handshakeError);
                                                               self->write();
                                                           });
            else
                self->write();
        });
    }

    void write()
    {
        lowest().expires_at(m_deadlineAt);
        m_buffer.clear();
        newParser();
        http::async_write(m_connection->stream, m_request, [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
            if (error)
                return self->failed(error);
            self->readReply();
        });
    }

    void newParser()
    {
        m_parser.emplace();
        m_parser->body_limit(AssistantClient::maximumReplyBytes);
    }

    void readReply()
    {
        http::async_read(m_connection->stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
                             if (error)
                                 return self->failed(error);
                             // An interim reply (100 Continue, 103 Early Hints) comes before the
                             // real one, which must be read here: left on a kept connection it
                             // would answer the next prompt.
                             const int status = self->m_parser->get().result_int();
                             if (status / 100 == 1 && status != 101 && ++self->m_interimReplies <= maximumInterimReplies) {
                                 self->newParser();
                                 return self->readReply();
                             }
                             self->finish({});
                         });
    }

    void failed(const beast::error_code& error)
    {
        // A kept connection that the server closed while it waited: the
        // request goes once more, on a new connection. Once any of the reply
        // has come, the server has the prompt, and it is not sent again.
        if (std::exchange(m_reused, false) && closedByPeer(error) && !m_parser->got_some() && m_buffer.size() == 0) {
            m_connection->close();
            return open();
        }
        finish(error);
    }

    void finish(const beast::error_code& error)
    {
        // The deadline may pass while the resolver is still at work: the late result is dropped.
        if (std::exchange(m_finished, true))
            return;
        m_resolver.cancel();
        // Kept only after a whole final reply that leaves the connection open, with nothing after it.
        if (!error && m_parser->get().result_int() >= 200 && m_parser->get().keep_alive() && m_buffer.size() == 0)
            m_endpoint->keep(m_connection);
        else if (m_connection)
            m_connection->close();
        if (error)
            return m_done(std::nullopt, failureText(error));
        const auto& reply = m_parser->get();
        if (reply.result_int() / 100 != 2)
            return m_done(std::nullopt, QStringLiteral("HTTP %1").arg(reply.result_int()));
        m_done(QByteArray(reply.body().data(), qsizetype(reply.body().size())), QString());
    }

    std::shared_ptr<Endpoint> m_endpoint;
    const QString m_owner;
    Strand m_strand;
    tcp::resolver m_resolver;
    net::steady_timer m_deadline;
    std::chrono::steady_clock::time_point m_deadlineAt;
    bool m_finished = false;
    std::shared_ptr<Connection<Stream>> m_connection;
    bool m_reused;
    int m_interimReplies = 0;
    static constexpr int maximumInterimReplies = 8;
    AssistantClient::Done m_done;
    http::request<http::string_body> m_request{http::verb::post, "/", 11};
    beast::flat_buffer m_buffer;
    std::optional<http::response_parser<http::string_body>> m_parser;
};

template<class Stream>
void send(const std::shared_ptr<Endpoint>& endpoint, const QString& owner, QByteArray body, AssistantClient::Done done)
{
    const auto exchange =
        std::make_shared<Exchange<Stream>>(endpoint, owner, endpoint->take<Stream>(owner), std::move(done));
    // Started at once when called on a thread of the io_context (the relay's
    // strand) and the connection's strand is free: the request goes out
    // without a hand-over to another thread.
    net::dispatch(exchange->strand(), [exchange, body = std::move(body)] { exchange->start(body); });
}

} // namespace

struct AssistantClient::State {
    std::shared_ptr<Endpoint> endpoint;
};

AssistantClient::AssistantClient(QUrl url, std::chrono::milliseconds timeout, int concurrency, net::io_context& io)
    : m_state(std::make_unique<State>(State{std::make_shared<Endpoint>(
          std::move(url), timeout, std::size_t(std::max(1, concurrency)), io)}))
{
}

AssistantClient::~AssistantClient() = default;

void AssistantClient::post(const QString& owner, QByteArray body, Done done)
{
    if (m_state->endpoint->url.scheme() == QLatin1String("https"))
        send<TlsStream>(m_state->endpoint, owner, std::move(body), std::move(done));
    else
        send<beast::tcp_stream>(m_state->endpoint, owner, std::move(body), std::move(done));
}

} // namespace quillmarsh
