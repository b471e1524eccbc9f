#pragma once

#include "core/EvaluationError.h"
#include "online/FutureCallbacks.h"
#include "online/QuillMarshHttpResponsePayload.h"

#include <QByteArray>
#include <QFuture>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

namespace quillmarsh {

// An HTTP answer as it arrived: its status, the server's reason phrase (empty
// when it sent none) and its body.
struct HttpAnswer {
    int status = 0;
    QString reason;
    QByteArray body;
};

// Bytes a reply of each kind may have, refused as they arrive past it. The
// store ends a page of a listing (a feed, search results) before 4 MiB and
// takes documents of up to 16 MiB; twice that leaves room for a store set up
// more generously. Every other reply is one small record.
struct ReplyBytes {
    static constexpr qint64 record = 1 << 20;
    static constexpr qint64 listing = 8 << 20;
    static constexpr qint64 document = 32 << 20;
};

// The JSON request routines of the store and account services and the step
// that authorizes every request. GUI thread only: the exchanges run
// asynchronously on the GUI thread's network manager and the returned
// futures end there.
class RequestRoutines {
public:
    RequestRoutines() = delete;

    // Parses a complete URL text; throws EvaluationError invalidExpression
    // "url is not valid" when it does not parse or has no scheme and host.
    static QUrl parseUrl(const QString& url);

    // Sets "Authorization": the session token when signed in, otherwise a
    // fresh signed-out token ("generated jwe:" and its length are printed).
    // Throws when the token cannot be made; the header is then not set.
    static void authorizeRequest(QNetworkRequest& request);

    // A request without body; the reply, of at most `maxBytes`, decoded as R (R::fromData).
    template <typename R>
    static QFuture<R> getJSON(const QString& url, const QString& method, qint64 maxBytes = ReplyBytes::record) {
        return decode<R>(
            exchange(url, method.toUtf8(), std::nullopt, std::nullopt, QStringLiteral("received: "), maxBytes));
    }

    // A request with the payload's JSON as body (none when absent) and the
    // Content-Type header in any case.
    template <typename R, typename P>
    static QFuture<R> sendJSON(const QString& url, const QString& method, const std::optional<P>& payload,
                               const QString& contentType, qint64 maxBytes = ReplyBytes::record) {
        std::optional<QByteArray> body;
        if (payload)
            body = compactJson(payload->toJson());
        return decode<R>(exchange(url, method.toUtf8(), body, contentType, QStringLiteral("received:  "), maxBytes));
    }

    // Parses, authorizes and sends; prints the "received:" line (prefix given)
    // and answers whatever the HTTP status.
    static QFuture<HttpAnswer> exchange(const QString& url, const QByteArray& method,
                                        const std::optional<QByteArray>& body,
                                        const std::optional<QString>& contentType, const QString& receivedPrefix,
                                        qint64 maxBytes);

    // Sends a prepared request and answers whatever the HTTP status; fails
    // with EvaluationError networkFailure when the transfer fails or stalls
    // for `timeoutMs`, or as soon as the body announces or passes `maxBytes`.
    static QFuture<HttpAnswer> send(QNetworkRequest request, const QByteArray& method,
                                    const std::optional<QByteArray>& body, int timeoutMs, qint64 maxBytes);

    // The failure of a reply past its bound: "the reply is larger than 8 MiB".
    static EvaluationError tooLarge(qint64 maxBytes);

    // The answer's body as JSON, for its record to decode. A body that is no
    // JSON did not come from the store (a proxy's error page, an empty 502):
    // EvaluationError networkFailure naming the status in words, such as
    // "the server answered 413 Request Entity Too Large".
    static QJsonValue storeJson(const HttpAnswer& answer);

    // "413 Request Entity Too Large": the status and the server's reason
    // phrase, or the standard one when it sent none.
    static QString statusInWords(int status, const QString& reason);

    // The body as printable text: invalid UTF-8 replaced, the value of every
    // "token" member replaced by "<redacted>". A long body is cut after
    // kPrintedBodyBytes and its size said instead.
    static QString printableBody(const QByteArray& body);
    static constexpr qsizetype kPrintedBodyBytes = 4096;

    static QNetworkAccessManager& networkManager();

private:
    // Starts the sign-out of the shared account after a rejected session.
    static void sessionRejected();

    template <typename R>
    static QFuture<R> decode(QFuture<HttpAnswer> answer) {
        return answer.then([](const HttpAnswer& received) {
            R reply = R::fromJson(storeJson(received));
            if (reply.code == kSessionRejectedCode)
                sessionRejected();
            return reply;
        });
    }
};

} // namespace quillmarsh
