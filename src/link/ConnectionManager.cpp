/*
 * Runs the HTTP link to the local code editor extension. connect checks a loopback pairing URL,
 * asks it to create a session and, on a code-200 JSON reply, stores the token and address prefix,
 * bumps the generation and starts the tick timer. Each tick asks /tick whether a compilation
 * result is ready; replies apply only in start order and only for the current generation, and 11
 * failures in a row disconnect. Starting an edition, downloading pack and result into bounded
 * temporary files and deleting the result all build requests from a Session snapshot and finish
 * through whenFinished, which turns the reply into a future's value or exception.
 */
#include "link/ConnectionManager.h"

#include "core/CommonUtility.h"
#include "core/EvaluationError.h"
#include "core/Logger.h"
#include "link/ConnectionError.h"
#include "link/FutureResult.h"
#include "link/MultipartForm.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <memory>
#include <stdexcept>

namespace quillmarsh {

namespace {

// The extension carries the same text; overridable by QUILLMARSH_LINK_SALT.
constexpr auto defaultPairingSalt = "marshlink";

// A transfer that moves no data for one minute is aborted.
constexpr int requestTimeoutMs = 60 * 1000;

// Messages of the notConnected errors raised before any request is made.
const QString forTick = QStringLiteral("not connected for tick");
const QString forEdition = QStringLiteral("not connected for starting edition");

QString tooLargeMessage(const QString& what) {
    // The bound is shown in whole MiB, rounded down by the integer division.
    return QStringLiteral("the %1 from the editor is larger than %2 MiB; it was not taken")
        .arg(what)
        .arg(ConnectionManager::maxDownloadBytes / (1024 * 1024));
}

bool isLoopbackHost(const QString& host) {
    const QString h = host.toLower();
    // Compared lower-cased, so "LOCALHOST" counts, but no other name for this machine does.
    return h == QLatin1String("127.0.0.1") || h == QLatin1String("::1") || h == QLatin1String("localhost");
}

QString render(const QJsonValue& value) {
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // Scalars print as their variant text; objects and arrays print as compact JSON.
    return value.toVariant().toString();
}

bool hasCode200(const QJsonObject& object) {
    const QJsonValue code = object.value(QStringLiteral("code"));
    // JSON numbers are doubles, so 200 and 200.0 both pass, while the string "200" does not.
    return code.isDouble() && code.toDouble() == 200.0;
}

bool isHttpReply(QNetworkReply* reply) {
    // The status attribute is set only when an HTTP response arrived, so a connection failure
    // reads false.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Redirects are followed only to the very address asked (scheme, host and
// port): the link's code and token never leave for another host, and no other
// host's body is taken as the editor's.
void stayOnTheAskedAddress(QNetworkRequest& request) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
}

// Throws when the editor pointed the request elsewhere.
void requireNoRedirectAway(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Returns unless Qt refused a cross-origin redirect or the final status is 3xx. Example: 302
    // with a Location throws; 200 returns.
    if (reply->error() != QNetworkReply::InsecureRedirectError && (status < 300 || status > 399))
        return;
    // Location may be relative, so it is resolved against the reply's URL; user info and query are
    // dropped from the message so no credentials appear in logs.
    const QUrl target = reply->url().resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
    throw ConnectionError::invalidResponse(
        QStringLiteral("the editor redirected %1 to %2; the link only talks to the address it paired with")
            .arg(reply->request().url().path(), target.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
}

// The reply's JSON object. A transport failure and a body that is no JSON pass
// their own error on; JSON that is no object is an invalid response.
QJsonObject jsonObjectOf(QNetworkReply* reply) {
    requireNoRedirectAway(reply);
    if (!isHttpReply(reply))
        throw EvaluationError::networkFailure(reply->errorString());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &error);
    // A parse failure throws a std::runtime_error, which linkErrorText reports through what().
    if (error.error != QJsonParseError::NoError)
        throw std::runtime_error("the reply is not JSON: " + error.errorString().toStdString());
    // Only an object is accepted; any other top level is an invalid response.
    if (!document.isObject())
        throw ConnectionError::invalidResponse(QStringLiteral("the response in invalid, json: ") +
                                               render(QJsonValue(document.array())));
    return document.object();
}

// An already failed future, so early refusals reach callers the same way as network failures.
template <typename T> QFuture<T> failedFuture(std::exception_ptr error) {
    QPromise<T> promise;
    promise.start();
    promise.setException(error);
    promise.finish();
    return promise.future();
}

// Completes a future with what `judge` makes of the finished reply.
template <typename T, typename Judge> QFuture<T> whenFinished(QNetworkReply* reply, QObject* context, Judge judge) {
    // The promise is shared with the slot, so it outlives this call until the reply finishes.
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QObject::connect(reply, &QNetworkReply::finished, context, [reply, promise, judge] {
        try {
            if constexpr (std::is_void_v<T>)
                judge(reply);
            else
                promise->addResult(judge(reply));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        // Reached whether judge returned or threw, so the future always finishes once the reply
        // does; the reply is freed after the slot.
        promise->finish();
        reply->deleteLater();
    });
    return promise->future();
}

} // namespace

// The network manager is a child of this object and is destroyed with it.
ConnectionManager::ConnectionManager(QObject* parent, std::chrono::milliseconds interval)
    : QObject(parent), m_interval(interval), m_network(new QNetworkAccessManager(this)) {
    // The peer is always on this machine: never route through a proxy.
    m_network->setProxy(QNetworkProxy::NoProxy);
}

ConnectionManager::~ConnectionManager() {
    if (m_timer)
        m_timer->stop();
}

ConnectionManager* ConnectionManager::shared() {
    // Created on the first call, without a parent, and never deleted.
    static ConnectionManager* instance = new ConnectionManager;
    return instance;
}

QString ConnectionManager::pairingSalt() {
    const QString salt = qEnvironmentVariable("QUILLMARSH_LINK_SALT");
    // An empty environment value counts as unset.
    return salt.isEmpty() ? QString::fromLatin1(defaultPairingSalt) : salt;
}

QString ConnectionManager::pairingURL(quint16 port) {
    // The token is the hex SHA-256 of the millisecond stamp followed by the salt, or empty if
    // hashing yields nothing; the extension can check the pair against its own copy of the salt.
    const qint64 timestamp = static_cast<qint64>(QDateTime::currentMSecsSinceEpoch());
    const QString stamp = QString::number(timestamp);
    const QString token = CommonUtility::sha256Hex(stamp + pairingSalt()).value_or(QString());
    return QStringLiteral("http://127.0.0.1:%1/createSession?timestamp=%2&token=%3").arg(port).arg(stamp, token);
}

std::optional<QString> ConnectionManager::urlPrefix(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    // A URL without an explicit port has port -1 and is refused.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() || url.port() < 0)
        return std::nullopt;
    const QString host = url.host().contains(QLatin1Char(':')) ? QLatin1Char('[') + url.host() + QLatin1Char(']')
                                                                : url.host();
    return url.scheme() + QStringLiteral("://") + host + QLatin1Char(':') + QString::number(url.port());
}

bool ConnectionManager::isTicking() const {
    return m_timer && m_timer->isActive();
}

QFuture<void> ConnectionManager::connect(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    // Only loopback hosts are accepted, so the link never pairs with another machine.
    if (!url.isValid() || url.scheme().isEmpty() || !isLoopbackHost(url.host()))
        return failedFuture<void>(std::make_exception_ptr(ConnectionError::invalidUrl("invalid Url: " + text)));
    const QMap<QString, QString> items = CommonUtility::queryParameters(url);
    QNetworkRequest request(url);
    request.setTransferTimeout(requestTimeoutMs);
    stayOnTheAskedAddress(request);
    QPointer<ConnectionManager> self(this);
    // The reply is judged before the self check, so a bad reply still fails the future even if the
    // manager is gone.
    return whenFinished<void>(m_network->get(request), this, [self, items, text](QNetworkReply* reply) {
        const QJsonObject object = jsonObjectOf(reply);
        // The pairing URL must carry both token and timestamp, since they form the authorization
        // header used afterwards.
        if (!hasCode200(object) || !items.contains(QStringLiteral("token")) ||
            !items.contains(QStringLiteral("timestamp")))
            throw ConnectionError::invalidResponse(QStringLiteral("the response in invalid, due to error code, json: ") +
                                                   render(object));
        if (!self)
            return;
        // Bumped first so that replies of any earlier session fail their generation checks.
        ++self->m_generation;
        // Example: timestamp=1700 and token=ab give the header "1700:ab".
        self->m_authToken = items.value(QStringLiteral("timestamp")) + QLatin1Char(':') +
                            items.value(QStringLiteral("token"));
        self->m_urlPrefix = urlPrefix(text);
        self->m_tickFailureCount = 0;
        self->setConnected(true);
        // A fresh timer replaces any running one.
        self->startTimer();
    });
}

void ConnectionManager::startTimer() {
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
    }
    m_timer = new QTimer(this);
    m_timer->setInterval(m_interval);
    QObject::connect(m_timer, &QTimer::timeout, this, &ConnectionManager::runTick);
    m_timer->start();
}

void ConnectionManager::runTick() {
    // A snapshot: a failure that finishes after a reconnect belongs to the old session and is
    // dropped.
    const quint64 generation = m_generation;
    onResult(
        tick(), this,
        [this, generation] {
            if (m_generation == generation)
                m_tickFailureCount = 0;
        },
        [this, generation](std::exception_ptr error) {
            if (m_generation != generation)
                return;
            // Counts failures in a row, since a success resets it to 0. Example: ten failures then
            // a success go back to 0; the eleventh failure in a row disconnects.
            ++m_tickFailureCount;
            Logger(QStringLiteral("ConnectionManager"))
                .error("session tick failed: " + linkErrorText(error),
                       {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
            if (m_tickFailureCount >= 11)
                disconnect();
        });
}

std::optional<ConnectionManager::Session> ConnectionManager::session(const QString& path) const {
    // The prefix plus path must also form a valid URL; otherwise callers report not connected.
    if (!m_isConnected || !m_authToken || !m_urlPrefix || !QUrl(*m_urlPrefix + path, QUrl::StrictMode).isValid())
        return std::nullopt;
    // A copy, so requests already built keep their token even if the session changes.
    return Session{*m_authToken, *m_urlPrefix, m_generation};
}

QNetworkRequest ConnectionManager::request(const Session& s, const QString& path) const {
    QNetworkRequest request(QUrl(s.urlPrefix + path, QUrl::StrictMode));
    request.setTransferTimeout(requestTimeoutMs);
    stayOnTheAskedAddress(request);
    request.setRawHeader("authorization", s.authToken.toUtf8());
    return request;
}

QFuture<void> ConnectionManager::tick() {
    const std::optional<Session> s = session(QStringLiteral("/tick"));
    if (!s)
        return failedFuture<void>(std::make_exception_ptr(ConnectionError::notConnected(forTick)));
    QPointer<ConnectionManager> self(this);
    const quint64 generation = s->generation;
    // Numbers are handed out in start order; the poller compares m_startedTicks against the
    // applied one.
    const quint64 number = ++m_startedTicks;
    QNetworkReply* reply = m_network->get(request(*s, QStringLiteral("/tick")));
    return whenFinished<void>(reply, this, [self, generation, number](QNetworkReply* r) {
        const QJsonObject object = jsonObjectOf(r);
        const QJsonValue ready = object.value(QStringLiteral("compilationResultReady"));
        if (!hasCode200(object) || !ready.isBool())
            throw ConnectionError::invalidResponse(QStringLiteral("the response in invalid, json: ") + render(object));
        // A reply from an older session, or one overtaken by a later tick already applied, changes
        // nothing.
        if (!self || self->m_generation != generation || number < self->m_appliedTick)
            return;
        self->m_appliedTick = number;
        self->setCompilationResultReady(ready.toBool());
        const QJsonValue uuid = object.value(QStringLiteral("uuid"));
        // A missing or non-string uuid keeps the previous one.
        if (uuid.isString())
            self->m_compilationUUID = uuid.toString();
    });
}

QFuture<void> ConnectionManager::startEdition(const QString& uuid, const std::optional<QByteArray>& pack) {
    // Percent-encoded so an id holding & or spaces stays one query value.
    const QString path = QStringLiteral("/edition?uuid=") + QString::fromLatin1(QUrl::toPercentEncoding(uuid));
    const std::optional<Session> s = session(path);
    if (!s)
        return failedFuture<void>(std::make_exception_ptr(ConnectionError::notConnected(forEdition)));
    QList<MultipartForm::Part> parts;
    // With no pack the form has no parts at all.
    if (pack)
        parts.append(MultipartForm::Part(QStringLiteral("pack"), *pack, QStringLiteral("pack.zip"),
                                         QStringLiteral("application/zip")));
    // A fresh upper-cased UUID as boundary, so it is unlikely to occur inside the pack bytes.
    const MultipartForm form(parts, QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    QNetworkRequest r = request(*s, path);
    r.setHeader(QNetworkRequest::ContentTypeHeader, form.contentType());
    return whenFinished<void>(m_network->post(r, form.bodyData()), this, [](QNetworkReply* reply) {
        if (!hasCode200(jsonObjectOf(reply)))
            throw ConnectionError::invalidResponse(QStringLiteral("edition failure"));
    });
}

QFuture<QString> ConnectionManager::downloadCodePack() {
    return download(QStringLiteral("/codePack"), QStringLiteral("code pack"));
}

QByteArray ConnectionManager::takeDownload(const QString& path, const QString& what) {
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    // The download held the file to the bound; whatever it holds now, read no more.
    const QByteArray data = opened ? file.read(maxDownloadBytes + 1) : QByteArray();
    // Read before close, so it describes the open or the read.
    const QString error = file.errorString();
    const bool failed = !opened || file.error() != QFileDevice::NoError;
    file.close();
    // The file is removed whether or not the read succeeded, so each download can be taken only
    // once.
    QFile::remove(path);
    if (failed)
        throw ConnectionError::invalidResponse(QStringLiteral("cannot read the %1 at %2: %3").arg(what, path, error));
    // Reading one byte past the bound is what tells an oversized file from one exactly at the
    // bound.
    if (data.size() > maxDownloadBytes)
        throw ConnectionError::invalidResponse(tooLargeMessage(what));
    return data;
}

QFuture<QString> ConnectionManager::downloadCompilationResult() {
    return download(QStringLiteral("/compilationResult"), QStringLiteral("compilation result"));
}

QFuture<QString> ConnectionManager::download(const QString& path, const QString& what) {
    const std::optional<Session> s = session(path);
    if (!s)
        return failedFuture<QString>(std::make_exception_ptr(ConnectionError::notConnected(forEdition)));
    // Refused without a request when the last applied tick did not report a result.
    if (!m_compilationResultReady)
        return failedFuture<QString>(
            std::make_exception_ptr(ConnectionError::compilationNotReady(QStringLiteral("the compilation is not ready"))));
    auto file = std::make_shared<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/quillmarsh-link-XXXXXX"));
    // The file outlives the QTemporaryFile object; the caller removes it once taken.
    file->setAutoRemove(false);
    if (!file->open())
        return failedFuture<QString>(std::make_exception_ptr(
            EvaluationError::cachingFailure("cannot create a temporary file: " + file->errorString())));
    // Why the transfer was given up, when it was: it wins over the abort's own error.
    auto refusal = std::make_shared<std::optional<ConnectionError>>();
    // Bytes written so far, compared with the declared length at the end.
    auto received = std::make_shared<qint64>(0);
    QNetworkReply* reply = m_network->get(request(*s, path));
    // While this thread is busy the socket fills no more than this, so a fast
    // peer cannot pile a body past the bound into the reply between two reads.
    reply->setReadBufferSize(1 << 20);
    // Taken as it arrives and counted: never more than the bound is held or written.
    const auto take = [reply, file, refusal, received, what] {
        // After a refusal the reply is aborted; signals still arriving must write nothing.
        if (*refusal)
            return;
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        const qint64 incoming = reply->bytesAvailable();
        // Checked before reading: either the declared Content-Length alone or the running total
        // plus what waits in the buffer going past the bound refuses the transfer, so the excess
        // is never copied.
        if ((declared.isValid() && declared.toLongLong() > maxDownloadBytes) || *received + incoming > maxDownloadBytes) {
            *refusal = ConnectionError::invalidResponse(tooLargeMessage(what));
            reply->abort();
            return;
        }
        const QByteArray chunk = reply->read(incoming);
        *received += chunk.size();
        if (file->write(chunk) != chunk.size()) {
            *refusal = ConnectionError::invalidResponse(QStringLiteral("cannot write the %1 to %2: %3")
                                                            .arg(what, file->fileName(), file->errorString()));
            reply->abort();
        }
    };
    // metaDataChanged runs take as soon as headers arrive, so an oversized declared length is
    // refused before any body is read.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, this, take);
    QObject::connect(reply, &QNetworkReply::readyRead, this, take);
    return whenFinished<QString>(reply, this, [file, refusal, received, take, what](QNetworkReply* r) {
        // Drains bytes that arrived after the last readyRead.
        if (!*refusal && r->bytesAvailable() > 0)
            take();
        const bool written = !*refusal && file->flush();
        file->close();
        const QString name = file->fileName();
        // Only a whole body is taken: a transfer that ended in an error, or
        // brought other than the bytes it declared, was cut short.
        const QVariant declared = r->header(QNetworkRequest::ContentLengthHeader);
        // With an encoding other than identity, Content-Length counts encoded bytes while received
        // counts decoded ones, so the length comparison is skipped.
        const bool decoded = !r->rawHeader("Content-Encoding").isEmpty() &&
                             r->rawHeader("Content-Encoding").compare("identity", Qt::CaseInsensitive) != 0;
        // Example: declared 1000, received 600 and no error is not whole, and throws "ended after
        // 600 of its 1000 bytes".
        const bool whole = r->error() == QNetworkReply::NoError &&
                           (!declared.isValid() || decoded || declared.toLongLong() == *received);
        if (*refusal || !isHttpReply(r) || r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 ||
            !written || !whole) {
            // A rejected body's file is removed before throwing, so callers only ever get the path
            // of a whole body.
            QFile::remove(name);
            // The refusal wins over the abort's own cancellation error.
            if (*refusal)
                throw **refusal;
            requireNoRedirectAway(r);
            if (!isHttpReply(r))
                throw EvaluationError::networkFailure(r->errorString());
            if (r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200 || !written)
                throw ConnectionError::invalidResponse(QStringLiteral("download failure"));
            if (r->error() != QNetworkReply::NoError)
                throw ConnectionError::invalidResponse(
                    QStringLiteral("the %1 did not arrive whole: %2; it was not taken").arg(what, r->errorString()));
            throw ConnectionError::invalidResponse(QStringLiteral("the %1 ended after %2 of its %3 bytes; it was not taken")
                                                       .arg(what)
                                                       .arg(*received)
                                                       .arg(declared.toLongLong()));
        }
        // The path of a closed file holding exactly the body; the caller takes it from here.
        return name;
    });
}

QFuture<void> ConnectionManager::deleteCompilationResult() {
    const QString path = QStringLiteral("/compilationResult");
    const std::optional<Session> s = session(path);
    if (!s)
        return failedFuture<void>(std::make_exception_ptr(ConnectionError::notConnected(forEdition)));
    if (!m_compilationResultReady)
        return failedFuture<void>(
            std::make_exception_ptr(ConnectionError::compilationNotReady(QStringLiteral("the compilation is not ready"))));
    return whenFinished<void>(m_network->deleteResource(request(*s, path)), this, [](QNetworkReply* reply) {
        if (!hasCode200(jsonObjectOf(reply)))
            throw ConnectionError::invalidResponse(QStringLiteral("deletion failure"));
    });
}

void ConnectionManager::disconnect() {
    // Bumped first so replies still in flight for this session change nothing.
    ++m_generation;
    setConnected(false);
    m_authToken.reset();
    m_urlPrefix.reset();
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
    }
    // Cleared last so listeners see no waiting result once the link is down.
    setCompilationResultReady(false);
}

void ConnectionManager::setConnected(bool connected) {
    m_isConnected = connected;
    // Emitted even when the value did not change, so listeners refresh on every setter call.
    emit isConnectedChanged();
}

void ConnectionManager::setCompilationResultReady(bool ready) {
    m_compilationResultReady = ready;
    emit compilationResultReadyChanged();
}

} // namespace quillmarsh
