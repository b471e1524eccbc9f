#pragma once

#include "service/MessageBudget.h"
#include "service/ReplySource.h"
#include "service/StoreReply.h"
#include "service/StoreRequest.h"
#include "service/Transport.h"

#include <chrono>
#include <optional>

namespace quillmarsh {

class StoreServer;

// One HTTP connection of the store: waits for a request (idle time-out), reads
// its header and body within their limits and time-outs, has it handled,
// writes the reply, and only then reads the next request. A body past a small
// buffer is written to a file as it arrives (BodySpool). While a request is
// handled the connection is only watched for the caller's hang-up. A request
// past a limit is refused at once, and the connection is ended after the refusal.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(transport::tcp::socket&& socket, StoreServer& server, transport::AddressSlots::Slot slot);
    ~HttpSession();

    void run();

    // How long a refused client may go on sending (bytes thrown away) before
    // the connection is dropped: long enough for it to read its refusal.
    static constexpr std::chrono::seconds lingerTime{5};

private:
    using Parser = transport::http::request_parser<transport::SpoolingBody>;
    using Response = transport::http::response<transport::http::span_body<const char>>;

    void awaitRequest();
    void readHeader();
    void headerRead(const transport::beast::error_code& error);
    void admitted(std::optional<StoreReply> refusal, QString account);
    void readBody();
    void watchBodyProgress();
    void readBodyPiece();
    void bodyFailed(const transport::beast::error_code& error);
    void handle();
    void upgrade(const StoreServer* server, const QByteArray& path);
    void watchCaller();
    void watched(const transport::beast::error_code& error, std::size_t bytes);
    void askWhetherCallerIsThere();
    void answered(StoreReply answer, bool keepAlive);
    void reply(StoreReply reply, bool keepAlive);
    // A reply of at most one piece, whose body is in m_replyBody; refusals too.
    void write(const StoreReply& answer, bool keepAlive);
    // A body past one piece: its header, then its pieces as the socket takes them.
    void stream(const StoreReply& answer, bool keepAlive);
    void readPiece();
    void pieceRead(const void* source, std::optional<QByteArray> piece);
    void writePiece();
    void pieceWritten(const transport::beast::error_code& error);
    void endStream();
    // Counts a reply body held past one piece against the store's bound
    // for replies not yet read; false when it is the one to give way.
    bool holdReply(std::size_t bytes);
    void dropReplyBody();
    void releaseReply();
    void written(const transport::beast::error_code& error, bool keepAlive);
    // Answers a request the connection cannot go on from, then ends it.
    void refuse(int status, const QString& message);
    void refuse(const StoreReply& envelope);
    void linger();
    void end();
    // The client of a request on this connection (its group: an IPv6 /64).
    transport::net::ip::address clientOf(const transport::Request::header_type& header) const;

    transport::beast::tcp_stream m_stream;
    transport::beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    StoreServer& m_server;
    transport::AddressSlots::Slot m_slot;
    // The connection's peer, and whether it is a trusted proxy.
    transport::net::ip::address m_peer;
    bool m_fromProxy = false;
    // The client of the request being read or answered: what it holds counts for it.
    transport::net::ip::address m_client;
    QString m_clientKey;
    // Counts the requests of the connection, so that a late call meant for one is told from the next.
    unsigned m_request = 0;
    // A HEAD request: answered as a GET, without the body.
    bool m_head = false;
    // The caller of the request being handled, and its reply when it came
    // while the connection was still being read.
    CallerPresence m_caller;
    bool m_watching = false;
    // An interim reply is being written to learn whether a caller that ended
    // its sending side is still there to read (a closed socket answers it with a reset).
    bool m_asking = false;
    // The watching read met the end of the stream: Asio would wait for another
    // edge of the socket that never comes, so nothing is read after it.
    bool m_readEnded = false;
    std::optional<std::pair<StoreReply, bool>> m_pending;
    bool m_readingBody = false;
    // Body bytes read in the current progress window, and whether the window
    // ended with too few (the read is then stopped and answered 408).
    std::size_t m_bodyProgress = 0;
    bool m_bodyTooSlow = false;
    // Ends each progress window of the body being read.
    transport::net::steady_timer m_bodyClock;
    std::size_t m_bodyLimit = 0;
    unsigned m_version = 11;
    // The kept page m_replyBody views, if it is one: held while the body is.
    std::shared_ptr<const QByteArray> m_keptBody;
    QByteArray m_replyBody;
    // A reply sent a piece at a time: from its source (read on the read pool)
    // or from m_replyBody. At most the piece being written and the one read
    // ahead are held: 2 × replyPieceBytes per connection.
    struct Streamed {
        std::shared_ptr<ReplySource> source;
        transport::http::response<transport::http::empty_body> header;
        std::optional<transport::http::response_serializer<transport::http::empty_body>> serializer;
        qint64 size = 0;
        qint64 readTo = 0;
        qint64 sent = 0;
        QByteArray writing;
        std::optional<QByteArray> ahead;
        bool reading = false;
        // The header or a piece is being written.
        bool busy = false;
        bool keepAlive = false;
        // Set once the reply has ended: a read not yet begun is skipped.
        std::shared_ptr<std::atomic_bool> ended = std::make_shared<std::atomic_bool>(false);
    };
    std::unique_ptr<Streamed> m_streamed;
    // The bound on reply bodies held for clients that have not read them,
    // and this connection's place in it while it holds one.
    std::shared_ptr<transport::MessageBudget> m_replies;
    std::uint64_t m_heldReply = 0;
    // A reply written whole (at most one piece), over m_replyBody.
    std::optional<Response> m_response;
};

} // namespace quillmarsh
