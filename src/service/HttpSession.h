#pragma once

#include "service/StoreReply.h"
#include "service/StoreRequest.h"
#include "service/Transport.h"

#include <optional>

namespace quillmarsh {

class StoreServer;

// One HTTP connection of the store: waits for a request (idle time-out), reads
// its header and body within their limits and time-outs, has it handled,
// writes the reply, and only then reads the next request. While a request is
// handled the connection is only watched for the caller's hang-up. A request
// past a limit is refused at once, and the connection is ended after the refusal.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(transport::tcp::socket&& socket, StoreServer& server, transport::BufferBudget& budget,
                transport::AddressSlots::Slot slot);
    ~HttpSession();

    void run();

private:
    using Parser = transport::http::request_parser<transport::GrowingBody>;
    using Response = transport::http::response<transport::http::span_body<const char>>;

    void awaitRequest();
    void readHeader();
    void headerRead(const transport::beast::error_code& error);
    void readBody();
    void readBodyPiece();
    void bodyFailed(const transport::beast::error_code& error);
    bool reserveBody();
    void handle();
    void upgrade(const StoreServer* server, const QByteArray& path);
    void watchCaller();
    void watched(const transport::beast::error_code& error, std::size_t bytes);
    void answered(StoreReply answer, bool keepAlive);
    void reply(StoreReply reply, bool keepAlive);
    void written(const transport::beast::error_code& error, bool keepAlive);
    // Answers a request the connection cannot go on from, then ends it.
    void refuse(int status, const QString& message);
    void linger();
    void end();
    void releaseReservation();

    transport::beast::tcp_stream m_stream;
    transport::beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    StoreServer& m_server;
    transport::BufferBudget& m_budget;
    transport::AddressSlots::Slot m_slot;
    QString m_clientAddress;
    // The caller of the request being handled, and its reply when it came
    // while the connection was still being read.
    CallerPresence m_caller;
    bool m_watching = false;
    // The watching read met the end of the stream: Asio would wait for another
    // edge of the socket that never comes, so nothing is read after it.
    bool m_readEnded = false;
    std::optional<std::pair<StoreReply, bool>> m_pending;
    std::size_t m_reserved = 0;
    unsigned m_version = 11;
    QByteArray m_replyBody;
    std::optional<Response> m_response;
};

} // namespace quillmarsh
