#include "service/AssistantClient.h"

#include "service/Transport.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

namespace quillmarsh {

using namespace transport;
namespace ssl = net::ssl;

struct AssistantClient::State {
    State(QUrl url, std::chrono::milliseconds timeout, net::io_context& io)
        : url(std::move(url)), timeout(timeout), io(io)
    {
        tls.set_default_verify_paths();
        tls.set_verify_mode(ssl::verify_peer);
    }

    QUrl url;
    std::chrono::milliseconds timeout;
    net::io_context& io;
    ssl::context tls{ssl::context::tls_client};
};

namespace {

QString failureText(const beast::error_code& error)
{
    if (error == beast::error::timeout)
        return QStringLiteral("the request timed out");
    return QString::fromStdString(error.message());
}

// One request on one connection: resolve, connect, (TLS handshake,) write,
// read the reply, finish. One deadline covers the whole exchange, the name's
// resolution included (the resolver runs apart from the stream's timer).
template<class Stream>
class Exchange : public std::enable_shared_from_this<Exchange<Stream>> {
public:
    // Every part of one exchange runs on one strand.
    template<class... Args>
    Exchange(const net::strand<net::io_context::executor_type>& strand, AssistantClient::Done done,
             Args&&... streamArguments)
        : m_resolver(strand), m_deadline(strand), m_stream(strand, std::forward<Args>(streamArguments)...),
          m_done(std::move(done))
    {
    }

    void start(const QUrl& url, const QByteArray& body, std::chrono::milliseconds timeout)
    {
        const std::string host = url.host().toStdString();
        m_host = host;
        const bool tls = url.scheme() == QLatin1String("https");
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
        m_parser.body_limit(AssistantClient::maximumReplyBytes);
        if constexpr (isTls)
            SSL_set_tlsext_host_name(m_stream.native_handle(), host.c_str());
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        lowest().expires_at(deadline);
        const unsigned short port = static_cast<unsigned short>(url.port(tls ? 443 : 80));
        beast::error_code notAnAddress;
        const net::ip::address address = net::ip::make_address(host, notAnAddress);
        if (!notAnAddress) {
            connect(std::vector<tcp::endpoint>{tcp::endpoint(address, port)});
            return;
        }
        m_deadline.expires_at(deadline);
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

private:
    static constexpr bool isTls = !std::is_same_v<Stream, beast::tcp_stream>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(m_stream); }

    template<class Endpoints>
    void connect(const Endpoints& endpoints)
    {
        lowest().async_connect(endpoints, [self = this->shared_from_this()](const beast::error_code& error,
                                                                            const tcp::endpoint&) {
            if (error)
                return self->finish(error);
            self->handshake();
        });
    }

    void handshake()
    {
        if constexpr (isTls) {
            m_stream.set_verify_callback(ssl::host_name_verification(m_host));
            m_stream.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](const beast::error_code& error) {
                if (error)
                    return self->finish(error);
                self->write();
            });
        } else {
            write();
        }
    }

    void write()
    {
        http::async_write(m_stream, m_request, [self = this->shared_from_this()](const beast::error_code& error, std::size_t) {
            if (error)
                return self->finish(error);
            http::async_read(self->m_stream, self->m_buffer, self->m_parser,
                             [self](const beast::error_code& readError, std::size_t) { self->finish(readError); });
        });
    }

    void finish(const beast::error_code& error)
    {
        // The deadline may pass while the resolver is still at work: the late result is dropped.
        if (std::exchange(m_finished, true))
            return;
        m_resolver.cancel();
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
        if (error)
            return m_done(std::nullopt, failureText(error));
        const auto& reply = m_parser.get();
        if (reply.result_int() / 100 != 2)
            return m_done(std::nullopt, QStringLiteral("HTTP %1").arg(reply.result_int()));
        m_done(QByteArray(reply.body().data(), qsizetype(reply.body().size())), QString());
    }

    tcp::resolver m_resolver;
    net::steady_timer m_deadline;
    bool m_finished = false;
    Stream m_stream;
    AssistantClient::Done m_done;
    std::string m_host;
    http::request<http::string_body> m_request{http::verb::post, "/", 11};
    beast::flat_buffer m_buffer;
    http::response_parser<http::string_body> m_parser;
};

} // namespace

AssistantClient::AssistantClient(QUrl url, std::chrono::milliseconds timeout, net::io_context& io)
    : m_state(std::make_unique<State>(std::move(url), timeout, io))
{
}

AssistantClient::~AssistantClient() = default;

void AssistantClient::post(QByteArray body, Done done)
{
    // Started at once when called on a thread of the io_context (the relay's
    // strand): the request goes out without a hand-over to another thread.
    const auto strand = net::make_strand(m_state->io);
    net::dispatch(strand, [state = m_state.get(), strand, body = std::move(body), done = std::move(done)]() mutable {
        if (state->url.scheme() == QLatin1String("https"))
            std::make_shared<Exchange<beast::ssl_stream<beast::tcp_stream>>>(strand, std::move(done), state->tls)
                ->start(state->url, body, state->timeout);
        else
            std::make_shared<Exchange<beast::tcp_stream>>(strand, std::move(done))->start(state->url, body, state->timeout);
    });
}

} // namespace quillmarsh
