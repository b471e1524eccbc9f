#include "online/RequestRoutines.h"

#include "core/EvaluationError.h"
#include "core/StandardOutput.h"
#include "online/AuthenticationViewModel.h"
#include "online/OnlineSettings.h"
#include "online/SignedOutRequestToken.h"

#include <QCoreApplication>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>

namespace quillmarsh {

namespace {

QNetworkAccessManager* sharedManager = nullptr;

// The manager's HTTP thread delivers events through the application object:
// it must end while the application still exists, not when the application's
// children are deleted after it is gone.
void dropSharedManager() {
    delete sharedManager;
    sharedManager = nullptr;
}

} // namespace

QNetworkAccessManager& RequestRoutines::networkManager() {
    Q_ASSERT(QThread::currentThread() == qApp->thread());
    if (!sharedManager) {
        sharedManager = new QNetworkAccessManager;
        qAddPostRoutine(dropSharedManager);
    }
    return *sharedManager;
}

QUrl RequestRoutines::parseUrl(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty() || parsed.host().isEmpty())
        throw EvaluationError::invalidExpression(QStringLiteral("url is not valid"));
    return parsed;
}

void RequestRoutines::authorizeRequest(QNetworkRequest& request) {
    if (const auto session = AuthenticationViewModel::shared().session()) {
        request.setRawHeader("Authorization", session->token.toUtf8());
        return;
    }
    const QByteArray token = SignedOutRequestToken::make();
    StandardOutput::printLine(QStringLiteral("generated jwe: %1 characters").arg(token.size()));
    request.setRawHeader("Authorization", token);
}

QFuture<HttpAnswer> RequestRoutines::exchange(const QString& url, const QByteArray& method,
                                              const std::optional<QByteArray>& body,
                                              const std::optional<QString>& contentType,
                                              const QString& receivedPrefix, qint64 maxBytes) {
    QNetworkRequest request;
    try {
        request.setUrl(parseUrl(url));
        if (contentType)
            request.setHeader(QNetworkRequest::ContentTypeHeader, *contentType);
        authorizeRequest(request);
    } catch (...) {
        return failedFuture<HttpAnswer>(std::current_exception());
    }
    return send(request, method, body, OnlineSettings::jsonTimeoutMs(), maxBytes).then([receivedPrefix](const HttpAnswer& answer) {
        StandardOutput::printLine(receivedPrefix + printableBody(answer.body));
        return answer;
    });
}

QFuture<HttpAnswer> RequestRoutines::send(QNetworkRequest request, const QByteArray& method,
                                          const std::optional<QByteArray>& body, int timeoutMs, qint64 maxBytes) {
    request.setTransferTimeout(timeoutMs);
    // Redirects are not followed: a reply is the answer of the address asked.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (body) {
        // With the length given, Qt sends the body from the array itself
        // instead of first copying it into a buffer of its own.
        request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    }
    QNetworkReply* reply = body ? networkManager().sendCustomRequest(request, method, *body)
                                : networkManager().sendCustomRequest(request, method);
    // While this thread is busy the socket fills no more than this, so that a
    // fast server cannot pile a body past the bound into the reply unread.
    reply->setReadBufferSize(1 << 20);
    SharedPromise<HttpAnswer> promise;
    // The body is gathered as it arrives, so that a reply past its bound is
    // cut then, not once the server has sent all it likes.
    struct Received {
        QByteArray body;
        bool tooLarge = false;
    };
    auto received = std::make_shared<Received>();
    const auto take = [reply, received, maxBytes] {
        if (received->tooLarge)
            return;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const qint64 available = reply->bytesAvailable();
        if (announced > maxBytes || received->body.size() + available > maxBytes) {
            received->tooLarge = true;
            received->body = QByteArray();
            reply->abort();
            return;
        }
        if (available > 0) {
            if (received->body.isEmpty() && announced > 0)
                received->body.reserve(announced);
            received->body.append(reply->readAll());
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, take);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, promise, received, take, maxBytes] {
        reply->deleteLater();
        take();
        if (received->tooLarge) {
            promise.reject(std::make_exception_ptr(tooLarge(maxBytes)));
            return;
        }
        const auto error = reply->error();
        // An HTTP answer of any status is an answer; only a transfer that
        // failed (no answer, or one cut off) is a failure.
        const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        const bool transportFailure =
            error != QNetworkReply::NoError && (!answered || error < QNetworkReply::ContentAccessDenied);
        if (transportFailure) {
            const QString text = error == QNetworkReply::OperationCanceledError
                                     ? QStringLiteral("The request timed out.")
                                     : reply->errorString();
            promise.reject(std::make_exception_ptr(EvaluationError::networkFailure(text)));
            return;
        }
        promise.resolve(HttpAnswer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                   reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                                   std::exchange(received->body, QByteArray())});
    });
    return promise.future();
}

EvaluationError RequestRoutines::tooLarge(qint64 maxBytes) {
    return EvaluationError::networkFailure(QStringLiteral("the reply is larger than %1 MiB").arg(maxBytes >> 20));
}

QJsonValue RequestRoutines::storeJson(const HttpAnswer& answer) {
    try {
        return parseReplyJson(answer.body);
    } catch (const DecodingError&) {
        const bool success = answer.status >= 200 && answer.status <= 299;
        throw EvaluationError::networkFailure(QStringLiteral("the server answered ") +
                                              statusInWords(answer.status, answer.reason) +
                                              (success ? QStringLiteral(" without a store reply") : QString()));
    }
}

QString RequestRoutines::statusInWords(int status, const QString& reason) {
    // What a server says is shown, within reason: printable and short.
    QString said;
    for (const QChar c : reason.trimmed().left(80)) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F)
            said += c;
    }
    if (said.isEmpty()) {
        static const QHash<int, const char*> standard{
            {200, "OK"}, {201, "Created"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
            {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
            {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
            {408, "Request Timeout"}, {409, "Conflict"}, {411, "Length Required"}, {413, "Content Too Large"},
            {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {429, "Too Many Requests"},
            {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
            {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
            {507, "Insufficient Storage"}};
        said = QString::fromLatin1(standard.value(status, ""));
    }
    const QString number = QString::number(status);
    return said.isEmpty() ? number : number + QLatin1Char(' ') + said;
}

QString RequestRoutines::printableBody(const QByteArray& body) {
    // A token cut off by the end of what is printed is hidden as well.
    static const QRegularExpression token(QStringLiteral(R"re(("token"\s*:\s*)"(?:[^"\\]|\\.)*(?:"|\\?$))re"));
    const bool whole = body.size() <= kPrintedBodyBytes;
    qsizetype cut = std::min(body.size(), kPrintedBodyBytes);
    while (!whole && cut > 0 && (uchar(body.at(cut)) & 0xC0) == 0x80) // not inside a character
        --cut;
    QString text = QString::fromUtf8(body.constData(), cut);
    text.replace(token, QStringLiteral(R"(\1"<redacted>")"));
    return whole ? text : text + QStringLiteral("… (%1 bytes in all)").arg(body.size());
}

void RequestRoutines::sessionRejected() { AuthenticationViewModel::shared().signOut(); }

} // namespace quillmarsh
