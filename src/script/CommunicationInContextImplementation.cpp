/*
 * Carries out the native side of the bridge script's calls: local storage in an SQLite key_value
 * table, done() results sent to the host over ScriptWire, context-variable lookups turned into
 * ReturnPayload JSON, http(s) fetches, and URL opening. Storage calls need setUpLocalStorage
 * first, which opens `db` and clears the cached read statement. Reads share short transaction
 * snapshots that every write, and a queued call at the turn's end, commits. Each fetch is tracked
 * in `m_transfers` with a shared `settled` flag, so that exactly one of the size check, the
 * finished handler or stopTransfers settles it. The URL opener is process-wide state behind a
 * mutex.
 */
#include "script/CommunicationInContextImplementation.h"

#include "core/CommonUtility.h"
#include "core/EvaluationError.h"
#include "core/EvaluatorContext.h"
#include "core/JsonCoding.h"
#include "core/Logger.h"
#include "core/Post.h"
#include "core/ProgramFolder.h"
#include "script/JavascriptContext.h"
#include "script/PendingScriptRun.h"
#include "script/ScriptHost.h"
#include "script/ScriptText.h"
#include "script/SqliteDatabase.h"

#include <QDesktopServices>
#include <QDir>
#include <QJSEngine>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QScopeGuard>
#include <algorithm>
#include <climits>
#include <mutex>
#include <variant>
#include <zlib.h>

namespace quillmarsh {

namespace {

const LogMetadata showInConsole{{QStringLiteral("showInConsole"), QStringLiteral("true")}};
// Error text handed to a script whose context is retired, so a stopped run gets a failure value
// and not a result.
const QString stoppedMessage = QStringLiteral("the run was stopped");
// Sixty seconds, used whenever QUILLMARSH_FETCH_TIMEOUT_MS is unset, unparsable or not positive.
constexpr int defaultFetchTimeoutMilliseconds = 60000;
// 64 MiB, the body limit used whenever QUILLMARSH_FETCH_MAX_BYTES is unset, unparsable or not
// positive.
constexpr qint64 defaultFetchBodyLimit = qint64(64) << 20;

// Guards `customOpener`, which any thread may set or read through setUrlOpener and urlOpener.
std::mutex openerMutex;
CommunicationInContextImplementation::UrlOpener customOpener;

// A URL as scripts give it; none for an empty text or one that does not parse.
std::optional<QUrl> parseScriptUrl(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    // StrictMode makes malformed text fail isValid() instead of being silently corrected by QUrl.
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// Shared by the streaming check in fetch and by decodedBody, so both limits fail with the same
// wording.
QString tooLargeMessage(qint64 limit) {
    return QStringLiteral("the response is larger than %1 bytes").arg(limit);
}

// The error Qt gives a 4xx or 5xx status, which it reports only once the
// body has arrived whole.
QNetworkReply::NetworkError statusError(int status) {
    switch (status) {
    case 400: case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    // Statuses not listed above: 502 gives UnknownServerError, 422 gives UnknownContentError, and
    // 2xx or 3xx give NoError.
    default:
        if (status > 500)
            return QNetworkReply::UnknownServerError;
        return status >= 400 ? QNetworkReply::UnknownContentError : QNetworkReply::NoError;
    }
}

// Why a finished reply brought no whole response: none came, or it was cut
// off, timed out or could not be decoded after its headers.
std::optional<QString> transferFailure(const QNetworkReply& reply) {
    const QNetworkReply::NetworkError error = reply.error();
    // A reply whose error only mirrors its HTTP status still brought its body. For example, a 404
    // carrying ContentNotFoundError counts as no failure, and its body goes to the script.
    if (error == QNetworkReply::NoError ||
        error == statusError(reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()))
        return std::nullopt;
    // A stopped transfer is never answered, so a cancelled one ran out of time.
    if (error == QNetworkReply::OperationCanceledError)
        return QStringLiteral("The request timed out.");
    // Some descriptions end in an empty detail ("Decompression failed: ").
    QString description = reply.errorString().trimmed();
    // For example, "Decompression failed: " is trimmed to "Decompression failed:" and then loses
    // the colon.
    if (description.endsWith(QLatin1Char(':')))
        description.chop(1);
    return description;
}

// How a body with a content coding ended up.
enum class Decoding { whole, broken, tooLarge };

// The zlib or the gzip header, whichever the body starts with.
constexpr int wrappedDeflate = MAX_WBITS + 32;
// A deflate stream with no header nor checksum, as some servers send "deflate".
constexpr int bareDeflate = -MAX_WBITS;

// Undoes one gzip or deflate coding, into at most `limit` bytes. Broken when
// the data does not inflate to its end; gzip members may follow one another.
Decoding inflateWhole(const QByteArray& in, qint64 limit, QByteArray& out, int windowBits = wrappedDeflate) {
    // Zero-initialised, so zlib uses its default allocators and the stream starts with no input.
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK)
        return Decoding::broken;
    // Frees zlib's state on every return path, including the early ones inside the loop.
    const auto end = qScopeGuard([&] { inflateEnd(&stream); });
    // Output grows by at most 64 KiB per inflate call.
    constexpr qint64 step = 1 << 16;
    qint64 fed = 0;
    out.clear();
    for (;;) {
        // A new piece is fed only after zlib has consumed the previous one. Pieces stop at
        // UINT_MAX because avail_in is a uInt, so bodies over 4 GiB are fed in several pieces.
        if (stream.avail_in == 0 && fed < in.size()) {
            const qint64 piece = qMin<qint64>(in.size() - fed, UINT_MAX);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData() + fed));
            stream.avail_in = uInt(piece);
            fed += piece;
        }
        const qint64 left = limit - out.size();
        if (left < 0)
            return Decoding::tooLarge;
        // One byte past the limit tells a body that is too large from one that just fits.
        const qint64 room = left >= step ? step : left + 1;
        const qsizetype before = out.size();
        out.resize(before + room);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        stream.avail_out = uInt(room);
        const int result = inflate(&stream, Z_NO_FLUSH);
        // Drops the part of the reserved room that inflate did not write.
        out.resize(out.size() - stream.avail_out);
        // A stream end with input still left means another gzip member follows. inflateReset keeps
        // the window bits and continues into the same output.
        if (result == Z_STREAM_END) {
            if (stream.avail_in == 0 && fed == in.size())
                return out.size() > limit ? Decoding::tooLarge : Decoding::whole;
            if (inflateReset(&stream) != Z_OK)
                return Decoding::broken;
        } else if (result != Z_OK) { // Z_BUF_ERROR included: the stream stops short
            // This also covers a truncated body: with all input fed and room to spare, inflate can
            // make no progress and returns Z_BUF_ERROR, so the loop never spins forever.
            return Decoding::broken;
        }
    }
}

// The body with its content codings (the Content-Encoding header, applied in
// order) undone, or why it could not be.
std::variant<QByteArray, QString> decodedBody(QByteArray body, const QByteArray& contentEncoding, qint64 limit) {
    // An empty body (204, 304, HEAD) has nothing to decode.
    if (body.isEmpty())
        return body;
    // The header names codings in the order they were applied, so they are undone from last to
    // first. For example, "gzip, deflate" inflates the deflate layer first and then the gzip one.
    QList<QByteArray> codings = contentEncoding.toLower().split(',');
    std::reverse(codings.begin(), codings.end());
    for (QByteArray coding : codings) {
        coding = coding.trimmed();
        // Empty entries, such as those from a trailing comma, and "identity" leave the body
        // unchanged.
        if (coding.isEmpty() || coding == "identity")
            continue;
        // Any other coding, "br" for example, fails the whole body instead of passing compressed
        // bytes to the script.
        if (coding != "gzip" && coding != "x-gzip" && coding != "deflate")
            return QStringLiteral("unsupported content encoding %1").arg(QString::fromLatin1(coding));
        QByteArray decoded;
        Decoding decoding = inflateWhole(body, limit, decoded);
        // A "deflate" body that fails with a zlib or gzip header is tried again as a bare stream.
        if (decoding == Decoding::broken && coding == "deflate")
            decoding = inflateWhole(body, limit, decoded, bareDeflate);
        // Each layer is held to the same limit, so an inner layer that inflates past it fails even
        // if the outer one fitted.
        switch (decoding) {
        case Decoding::whole:
            body = std::move(decoded);
            break;
        case Decoding::broken:
            return QStringLiteral("Decompression failed");
        case Decoding::tooLarge:
            return tooLargeMessage(limit);
        }
    }
    return body;
}

bool isWebUrl(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

template <typename Payload, typename Observation>
QList<Payload> makePayloads(const ValueList& list, Payload (*make)(const Observation&)) {
    QList<Payload> out;
    out.reserve(list.size());
    for (const Value& v : list)
        out << make(static_cast<const Observation&>(*v.observation()));
    return out;
}

ClassificationObservationPayload classificationPayload(const ClassificationObservation& o) {
    ClassificationObservationPayload p;
    // Observation confidences are widened to double for the payload.
    p.confidence = double(o.confidence);
    p.identifier = o.identifier;
    return p;
}

RecognizedObjectObservationPayload recognizedObjectPayload(const RecognizedObjectObservation& o) {
    RecognizedObjectObservationPayload p;
    p.confidence = double(o.confidence);
    p.boundingBox = o.boundingBox;
    // Each label is converted through the same path as a classification observation.
    for (const auto& label : o.labels)
        p.labels << classificationPayload(*label);
    return p;
}

RecognizedTextObservationPayload textPayload(const RecognizedTextObservation& o) {
    RecognizedTextObservationPayload p;
    p.confidence = double(o.confidence);
    p.bottomLeft = o.bottomLeft;
    p.bottomRight = o.bottomRight;
    p.topLeft = o.topLeft;
    p.topRight = o.topRight;
    // Each candidate from topCandidates(100) becomes a pair of text and confidence.
    for (const RecognizedText& candidate : o.topCandidates(100))
        p.candidates << RecognizedTextPayload{candidate.string, double(candidate.confidence)};
    return p;
}

// True when the value is a list whose elements are all observations of `kind`.
bool isObservationList(const Value& value, std::optional<Observation::Kind> kind) {
    // An empty list passes for every kind, because the loop never rejects it.
    if (!value.isList())
        return false;
    for (const Value& e : value.list()) {
        // Elements that claim to be observations but carry a null pointer are rejected here, so
        // later dereferences in makePayloads see only real objects.
        if (!e.isObservation() || !e.observation())
            return false;
        if (kind && e.observation()->kind() != *kind)
            return false;
    }
    return true;
}

// One element of a done() result as the bridge script encodes it: strings,
// finite numbers, arrays, {"n": non-finite number or -0}, {"s": text}.
Value decodedOutput(const QJsonValue& encoded) {
    // Plain strings and finite numbers arrive as JSON values of their own type.
    if (encoded.isString())
        return encoded.toString();
    if (encoded.isDouble())
        return encoded.toDouble();
    if (encoded.isArray()) {
        ValueList list;
        const QJsonArray elements = encoded.toArray();
        list.reserve(elements.size());
        for (const QJsonValue& element : elements)
            list << decodedOutput(element);
        return list;
    }
    // Any other value becomes an object. A bool or null gives an empty object, which matches
    // neither key below and throws.
    const QJsonObject object = encoded.toObject();
    // A string can also arrive wrapped as {"s": text}, and is unwrapped to the same text value.
    if (const QJsonValue text = object.value(QLatin1String("s")); text.isString())
        return text.toString();
    static const QHash<QString, double> special{{QStringLiteral("NaN"), qQNaN()},
                                                {QStringLiteral("Infinity"), qInf()},
                                                {QStringLiteral("-Infinity"), -qInf()},
                                                {QStringLiteral("-0"), -0.0}};
    // The values JSON cannot hold travel as names under "n". For example, {"n": "-0"} yields
    // negative zero, while an unknown name falls through to the error.
    if (const auto it = special.constFind(object.value(QLatin1String("n")).toString()); it != special.constEnd())
        return *it;
    throw EvaluationError::mismatchInput(QStringLiteral("the output cannot be read"));
}

ReturnPayloadEnum arrayPayload(const TypeAnnotion& annotation, const Value& value) {
    if (!value.isList())
        throw EvaluationError::invalidConversion(QStringLiteral("input val is not [Any]"));
    const ValueList& list = value.list();
    const auto& parameters = annotation.typeParameters;
    // Without an element type there is nothing to convert the elements with.
    if (parameters.isEmpty() || (parameters.size() > 1 && list.isEmpty()))
        throw EvaluationError::mismatchInput(QStringLiteral("type definition is mismatched with value provided"));
    QList<ReturnPayload> elements;
    elements.reserve(list.size());
    for (const Value& element : list)
        elements << CommunicationInContextImplementation::makeReturnPayload(parameters.first(), element);
    return {elements};
}

ReturnPayloadEnum visionPayload(const Value& value) {
    // Mixed kinds pass this first check but match neither branch below, and throw at the end.
    if (!isObservationList(value, std::nullopt))
        throw EvaluationError::invalidConversion(QStringLiteral("input val is not [VNObservation]"));
    // Classification is tested first, so an empty list becomes an empty list of classification
    // payloads. A list of only recognizedText observations matches neither branch and throws.
    if (isObservationList(value, Observation::Kind::classification))
        return {CommunicationInContextImplementation::makeClassificationObservationPayloads(value.list())};
    if (isObservationList(value, Observation::Kind::recognizedObject))
        return {CommunicationInContextImplementation::makeRecognizedObjectObservationPayloads(value.list())};
    throw EvaluationError::invalidConversion(QStringLiteral("input val is not able to be casted"));
}

} // namespace

// Only a reference is kept: the JavascriptContext must outlive this object.
CommunicationInContextImplementation::CommunicationInContextImplementation(JavascriptContext& context)
    : m_context(context) {}

CommunicationInContextImplementation::~CommunicationInContextImplementation() = default;

// ---- local storage ----

void CommunicationInContextImplementation::createLocalStorageTable() {
    // Reached only through setUpLocalStorage, which assigns `db` before calling, so this guard
    // covers a failed open.
    if (!db)
        throw EvaluationError::unknownError(QStringLiteral("Db is not initialized"));
    // IF NOT EXISTS keeps data from earlier runs when storage is set up again. The primary key
    // makes each key appear at most once.
    db->execute(QStringLiteral("CREATE TABLE IF NOT EXISTS key_value (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)"));
}

QJSValue CommunicationInContextImplementation::setUpLocalStorage() {
    // Errors come back as script values and are never thrown into the engine.
    if (m_context.isRetired())
        return m_context.makeError(stoppedMessage);
    QString failure;
    try {
        // The folder is the application's to name: it is where the document's cache is.
        ScriptHost& host = m_context.host();
        // The folder comes from the host through a request-and-answer call. When `named` is false,
        // `folder` holds the host's error text instead.
        const quint64 id = host.nextId();
        ScriptWire::Writer ask(ScriptWire::Type::storageFolder);
        ask << id;
        const auto [named, folder] = host.call(id, ask);
        if (!named)
            return m_context.makeError(folder);
        // mkpath succeeds when the folder already exists.
        if (!QDir().mkpath(folder))
            throw EvaluationError::cachingFailure(QStringLiteral("cannot create directory %1").arg(folder));
        // The open snapshot belongs to the old database and must be committed first. The cached
        // statement is bound to that connection too, so it is dropped before the connection is
        // replaced.
        endSnapshot();
        m_read.reset();
        db = SqliteDatabase::open(folder + QStringLiteral("/db.sqlite3"));
        // Snapshots are used only in WAL mode, so readFromSnapshot checks this flag.
        m_walMode = db->useWriteAheadLog();
        createLocalStorageTable();
    } catch (const EvaluationError& e) {
        failure = e.message();
    } catch (const SqliteError& e) {
        failure = e.message();
    }
    // A null `failure` means no catch ran, so success answers undefined.
    return failure.isNull() ? QJSValue() : m_context.makeError(failure);
}

// Shared by get, set and remove. Only SqliteError is turned into an error value; any other
// exception from `step` propagates to the caller.
QJSValue CommunicationInContextImplementation::withDatabase(const std::function<QJSValue(SqliteDatabase&)>& step) {
    // A stopped run's script never writes over what the next run stored.
    if (m_context.isRetired())
        return m_context.makeError(stoppedMessage);
    if (!db)
        return m_context.makeError(QStringLiteral("LocalStorage is not inited"));
    try {
        return step(*db);
    } catch (const SqliteError& e) {
        return m_context.makeError(e.message());
    }
}

QJSValue CommunicationInContextImplementation::getLocalStorage(const QString& k) {
    return withDatabase([&](SqliteDatabase& database) -> QJSValue {
        // Prepared once: scripts read far more often than they write.
        if (!m_read)
            m_read.emplace(database.prepare(QStringLiteral("SELECT value FROM key_value WHERE key = ?")));
        // Joins or starts the read snapshot before the query runs, so reads in one short burst see
        // the same data.
        readFromSnapshot(database);
        SqliteStatement& query = *m_read;
        // Resets the shared statement on every return, so the next read can bind again.
        struct ResetAfter {
            SqliteStatement& statement;
            ~ResetAfter() { statement.reset(); }
        } guard{query};
        query.bind(1, k);
        // No row means the key is absent, which is reported as an error and not as null.
        if (!query.step())
            return m_context.makeError(QStringLiteral("key %1 not found").arg(k));
        // Stored bytes that are not valid UTF-8 read back as null instead of failing.
        const auto text = decodeUtf8Strictly(query.columnBlob(0));
        return text ? QJSValue(*text) : QJSValue(QJSValue::NullValue);
    });
}

QJSValue CommunicationInContextImplementation::setLocalStorage(const QString& k, const QString& value) {
    // Commits any read snapshot first, so the write runs in its own transaction and later reads
    // see it.
    endSnapshot();
    // Encoded before the database check, but the encoding failure is reported only once a database
    // exists.
    const auto bytes = encodeUtf8Strictly(value);
    return withDatabase([&](SqliteDatabase& database) -> QJSValue {
        if (!bytes)
            return m_context.makeError(QStringLiteral("cannot parse value to data"));
        database.transaction([&] {
            // Update first and insert only when no row changed. This gives an upsert that keeps
            // the key unique without failing on the primary key.
            database.prepare(QStringLiteral("UPDATE key_value SET value = ? WHERE key = ?")).bind(1, *bytes).bind(2, k).run();
            if (database.changes() < 1)
                database.prepare(QStringLiteral("INSERT INTO key_value (key, value) VALUES (?, ?)")).bind(1, k).bind(2, *bytes).run();
        });
        return QJSValue();
    });
}

QJSValue CommunicationInContextImplementation::removeLocalStorage(const QString& k) {
    endSnapshot();
    return withDatabase([&](SqliteDatabase& database) -> QJSValue {
        // Read inside the transaction, right after the DELETE, so the count belongs to that
        // statement.
        int removed = 0;
        database.transaction([&] {
            database.prepare(QStringLiteral("DELETE FROM key_value WHERE key = ?")).bind(1, k).run();
            removed = database.changes();
        });
        // Deleting a missing key is an error, as is reading one.
        if (removed < 1)
            return m_context.makeError(QStringLiteral("key %1 not found").arg(k));
        return QJSValue();
    });
}

void CommunicationInContextImplementation::readFromSnapshot(SqliteDatabase& database) {
    // One millisecond: reads less than 1 ms after the snapshot began reuse it, and later ones
    // start a fresh one, so a long turn still sees recent writes.
    constexpr qint64 snapshotLifeNanoseconds = 1'000'000;
    if (m_inSnapshot && m_snapshotAge.nsecsElapsed() < snapshotLifeNanoseconds)
        return;
    endSnapshot();
    // The turn's end is known only on the thread whose event loop runs it.
    if (!m_walMode || thread() != QThread::currentThread())
        return;
    // If a transaction is still open because endSnapshot could neither commit nor roll back, reads
    // go on inside it instead of starting a nested BEGIN.
    if (!database.inTransaction()) // else one that could not be ended: read within it
        database.execute(QStringLiteral("BEGIN"));
    m_inSnapshot = true;
    m_snapshotAge.start();
    // At most one end is queued at a time. For example, three reads in one turn issue one BEGIN
    // and queue one endSnapshot, which runs after the turn returns to the event loop.
    if (!m_snapshotEndQueued) {
        m_snapshotEndQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_snapshotEndQueued = false;
                endSnapshot();
            },
            Qt::QueuedConnection);
    }
}

void CommunicationInContextImplementation::endSnapshot() {
    if (!m_inSnapshot)
        return;
    // The flag is cleared before the commit, so a failing COMMIT does not leave a snapshot marked
    // as open.
    m_inSnapshot = false;
    if (!db || !db->inTransaction())
        return;
    // A failed COMMIT falls back to ROLLBACK. If that fails too, the error is swallowed and the
    // transaction may stay open, as readFromSnapshot allows for.
    try {
        db->execute(QStringLiteral("COMMIT"));
    } catch (const SqliteError&) {
        try {
            db->execute(QStringLiteral("ROLLBACK"));
        } catch (const SqliteError&) {
        }
    }
}

// ---- done ----

ValueList CommunicationInContextImplementation::decodeOutputs(const QJsonArray& encoded, const EvaluatorContext* context) {
    ValueList outputs;
    outputs.reserve(encoded.size());
    for (const QJsonValue& element : encoded) {
        // Elements of the form {"ref": name} stand for a variable in the evaluator's pool and are
        // replaced by its value. All other elements are decoded as literals.
        const QJsonValue reference = element.toObject().value(QLatin1String("ref"));
        if (!reference.isString()) {
            outputs << decodedOutput(element);
            continue;
        }
        const QString name = reference.toString();
        std::optional<Variable> variable;
        // Without a context, every reference counts as not found.
        if (context)
            variable = context->variablePool.get(name);
        if (!variable)
            throw EvaluationError::notFoundInContext(QStringLiteral("cannot find var %1 in context").arg(name));
        outputs << variable->value;
    }
    return outputs;
}

std::variant<ValueList, CommunicationInContextImplementation::Refusal>
CommunicationInContextImplementation::decodeResult(const QString& result, const EvaluatorContext* context) {
    // An empty result text stands for a script that returned undefined, which yields no outputs.
    if (result.isEmpty()) // undefined
        return ValueList{};
    const QJsonDocument encoded = QJsonDocument::fromJson(result.toUtf8());
    // Text that is not JSON gives a null document whose object is empty, so it skips this branch
    // and ends in the default message below.
    if (encoded.object().value(QLatin1String("notArray")).toBool())
        return Refusal{EvaluationError::mismatchInput(QStringLiteral("the return not an array or undefined")),
                       QStringLiteral("the input is not an array or undefined")};
    QString failure;
    if (encoded.isArray()) {
        try {
            return decodeOutputs(encoded.array(), context);
        } catch (const EvaluationError& e) {
            // A decoding failure, such as a missing variable, becomes a refusal whose message goes
            // both into the error and to the script.
            failure = e.message();
        }
    } else {
        // Objects carry a "refused" reason. Without one, the generic message is used.
        failure = encoded.object().value(QLatin1String("refused")).toString(QStringLiteral("the output cannot be read"));
    }
    return Refusal{EvaluationError::mismatchInput(failure), failure};
}

void CommunicationInContextImplementation::sendDone(ScriptWire::Writer& message, quint64 id, int callback) {
    ScriptHost& host = m_context.host();
    // Id 0 means the script passed no callback: the message goes out one way and nothing is
    // answered.
    if (id == 0) {
        host.send(message);
        return;
    }
    const auto [ok, refusal] = host.call(id, message);
    // An accepted result answers the callback with undefined, that is with no error.
    if (ok) {
        m_context.answer(callback, {QJSValue()});
        return;
    }
    m_context.answer(callback, {m_context.makeError(refusal)});
    // A refused result fails its run once the script has heard why.
    ScriptWire::Writer answered(ScriptWire::Type::doneAnswered);
    answered << id;
    host.send(answered);
}

// A result the wire cannot carry fails its block as a refused one does,
// saying why, instead of ending the process with a message past the bound.
bool CommunicationInContextImplementation::refuseLargeResult(qint64 bytes, int callback) {
    // The message's length, type and fields besides the result.
    constexpr qint64 besides = 64;
    // Sizes at or under the wire's bound, minus 64 bytes for the other fields, go through
    // unchanged.
    if (bytes <= qint64(ScriptWire::maximumBytes) - besides)
        return false;
    // The bound is shown in whole MiB, shifted down by 20 bits.
    const QString refusal = QStringLiteral("the result is larger than the %1 MiB a block may hand over")
                                .arg(ScriptWire::maximumBytes >> 20);
    const quint64 id = callback > 0 ? m_context.host().nextId() : 0;
    ScriptWire::Writer message(ScriptWire::Type::done);
    // Sent as a non-text done message whose JSON is {"refused": reason}, the shape decodeResult
    // reads as a refusal.
    message << id << m_context.turn() << false
            << QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("refused"), refusal}}).toJson(QJsonDocument::Compact));
    sendDone(message, id, callback);
    return true;
}

void CommunicationInContextImplementation::doneWithTexts(const QStringList& texts, int callback) {
    if (m_context.isRetired())
        return;
    // The wire size is the sum of textBytes for each text, plus 4.
    qint64 bytes = 4;
    for (const QString& text : texts)
        bytes += ScriptWire::textBytes(text.size());
    if (refuseLargeResult(bytes, callback))
        return;
    const quint64 id = callback > 0 ? m_context.host().nextId() : 0;
    ScriptWire::Writer message(ScriptWire::Type::done);
    // The true flag marks a list of texts, where done sends false with a single JSON result.
    message << id << m_context.turn() << true << texts;
    sendDone(message, id, callback);
}

void CommunicationInContextImplementation::done(const QString& result, int callback) {
    if (m_context.isRetired())
        return;
    // `result` is the JSON text the bridge script encoded, checked against the wire bound before
    // sending.
    if (refuseLargeResult(ScriptWire::textBytes(result.size()), callback))
        return;
    const quint64 id = callback > 0 ? m_context.host().nextId() : 0;
    ScriptWire::Writer message(ScriptWire::Type::done);
    message << id << m_context.turn() << false << result;
    sendDone(message, id, callback);
}

// ---- context values ----

ReturnPayload CommunicationInContextImplementation::makeReturnPayload(const TypeAnnotion& annotation,
                                                                      const Value& value) {
    ReturnPayload result;
    // The payload's type is copied from the annotation before the value is checked, and every case
    // below throws when the value's kind does not match.
    result.type = annotation.dataType;
    switch (annotation.dataType) {
    case DataType::any:
    case DataType::image:
        throw EvaluationError::invalidConversion(
            QStringLiteral("type %1 is not supported using in Javascript runtime currently").arg(toString(annotation.dataType)));
    case DataType::string:
        if (!value.isText())
            throw EvaluationError::invalidConversion(QStringLiteral("input val is not String"));
        result.payload = {value.text()};
        break;
    case DataType::number:
        if (!value.isNumber())
            throw EvaluationError::invalidConversion(QStringLiteral("input val cannot cast as Double"));
        result.payload = {value.number()};
        break;
    case DataType::data:
        if (!value.isBytes())
            throw EvaluationError::invalidConversion(QStringLiteral("input val is not Data"));
        result.payload = {value.bytes()};
        break;
    case DataType::visionObservation:
        result.payload = visionPayload(value);
        break;
    case DataType::textObservation:
        if (!isObservationList(value, Observation::Kind::recognizedText))
            throw EvaluationError::invalidConversion(QStringLiteral("input val is not [VNRecognizedTextObservation]"));
        result.payload = {makeTextObservationPayloads(value.list())};
        break;
    case DataType::array:
        result.payload = arrayPayload(annotation, value);
        break;
    }
    return result;
}

QList<ClassificationObservationPayload>
CommunicationInContextImplementation::makeClassificationObservationPayloads(const ValueList& list) {
    return makePayloads(list, &classificationPayload);
}

QList<RecognizedObjectObservationPayload>
CommunicationInContextImplementation::makeRecognizedObjectObservationPayloads(const ValueList& list) {
    return makePayloads(list, &recognizedObjectPayload);
}

QList<RecognizedTextObservationPayload>
CommunicationInContextImplementation::makeTextObservationPayloads(const ValueList& list) {
    return makePayloads(list, &textPayload);
}

std::pair<bool, QString> CommunicationInContextImplementation::contextValue(const EvaluatorContext* context,
                                                                           const QString& name) {
    if (!context)
        return {false, QStringLiteral("evaluatorContext is nil")};
    const std::optional<Variable> variable = context->variablePool.get(name);
    if (!variable)
        return {false, QStringLiteral("variableName %1 deos not exist in context").arg(name)};
    QByteArray bytes;
    try {
        // Conversion errors and JSON encoding errors both end up as failure text, not exceptions.
        bytes = json::toCompactJson(makeReturnPayload(variable->annotation, variable->value).toJson());
    } catch (const EvaluationError& e) {
        return {false, e.fullDescription()};
    } catch (const EncodingError& e) {
        return {false, QString::fromUtf8(e.what())};
    }
    const auto text = decodeUtf8Strictly(bytes);
    if (!text)
        return {false, QStringLiteral("cannot cast variable payload to str")};
    return {true, *text};
}

void CommunicationInContextImplementation::getContextValue(const QString& name, int callback) {
    // Callback 0 means the script gave no function, so the host is not asked at all.
    if (callback == 0 || m_context.isRetired())
        return;
    ScriptHost& host = m_context.host();
    const quint64 id = host.nextId();
    ScriptWire::Writer ask(ScriptWire::Type::contextValue);
    ask << id << name;
    const auto [ok, text] = host.call(id, ask);
    // The callback follows the error-first convention: undefined and then the value's text, or the
    // error alone.
    if (ok)
        m_context.answer(callback, {QJSValue(), QJSValue(text)});
    else
        m_context.answer(callback, {m_context.makeError(text)});
}

// ---- fetch and URL opening ----

bool CommunicationInContextImplementation::isOpenableUrl(const QUrl& url) {
    // QUrl keeps the scheme in lower case; an empty one would be taken as a path.
    const QString scheme = url.scheme();
    // Rejects invalid URLs, URLs without a scheme, "file" URLs and anything QUrl sees as a local
    // file.
    return url.isValid() && !scheme.isEmpty() && scheme != QLatin1String("file") && !url.isLocalFile();
}

void CommunicationInContextImplementation::openUrlSchema(const QString& url, int callback) {
    if (callback == 0 || m_context.isRetired())
        return;
    const auto target = parseScriptUrl(url);
    if (!target) {
        m_context.answer(callback, {m_context.makeError(QStringLiteral("url is not in the right format"))});
        return;
    }
    // Opened by the application, on its GUI thread.
    ScriptHost& host = m_context.host();
    const quint64 id = host.nextId();
    ScriptWire::Writer ask(ScriptWire::Type::openUrl);
    ask << id << target->toString(QUrl::FullyEncoded);
    host.request(id, ask,
                 [owner = m_context.shared_from_this(), later = m_context.answerLater(callback)](bool opened,
                                                                                                const QString&) {
                     if (opened)
                         owner->answer(later, {QJSValue()});
                     else
                         owner->answer(later, {owner->makeError(QStringLiteral("cannot open url"))});
                 });
}

bool CommunicationInContextImplementation::openUrl(const QUrl& target) {
    // Local files are never opened on a script's behalf.
    if (!isOpenableUrl(target))
        return false;
    // Uses the opener set through setUrlOpener, or QDesktopServices when none is set.
    const UrlOpener opener = urlOpener();
    return opener && opener(target);
}

qint64 CommunicationInContextImplementation::fetchBodyLimit() {
    bool ok = false;
    const qint64 limit = qEnvironmentVariable("QUILLMARSH_FETCH_MAX_BYTES").toLongLong(&ok);
    // For example, "abc", "0" or "-5" all fall back to the 64 MiB default.
    return ok && limit > 0 ? limit : defaultFetchBodyLimit;
}

int CommunicationInContextImplementation::fetchTimeoutMilliseconds() {
    bool ok = false;
    const int timeout = qEnvironmentVariable("QUILLMARSH_FETCH_TIMEOUT_MS").toInt(&ok);
    // The same rule as fetchBodyLimit, with a default of sixty seconds.
    return ok && timeout > 0 ? timeout : defaultFetchTimeoutMilliseconds;
}

void CommunicationInContextImplementation::fetch(const QString& url, int callback) {
    if (m_context.isRetired())
        return;
    const auto target = parseScriptUrl(url);
    if (!target) {
        m_context.answer(callback, {m_context.makeError(QStringLiteral("url is not in the right format"))});
        return;
    }
    auto owner = m_context.shared_from_this();
    const auto later = m_context.answerLater(callback);
    // Schemes other than http and https are refused through a posted call, so the script is
    // answered after this call returns, as a network failure would be.
    if (!isWebUrl(*target)) {
        // Answered later, like any failed request.
        post(&m_context.host(), [owner, later] { owner->answer(later, {owner->makeError(QStringLiteral("unsupported URL"))}); });
        return;
    }
    QNetworkRequest request(*target);
    const ScriptRunSettings& settings = m_context.host().settings();
    // A transfer that stalls this long is aborted by Qt with OperationCanceledError, which
    // transferFailure reports as a timeout.
    request.setTransferTimeout(settings.fetchTimeoutMilliseconds);
    // Named here, the codings are left to us: Qt would hand over a body that
    // failed to inflate, or inflated only in part, as a success.
    request.setRawHeader("Accept-Encoding", "gzip, deflate");
    QNetworkReply* reply = m_context.host().get(request);
    // Shared by both handlers and stopTransfers: the first one to set it answers or stops the
    // transfer, and the others then do nothing.
    auto settled = std::make_shared<bool>(false);
    // Before adding, entries whose reply is gone or already settled are dropped, so the list holds
    // only live transfers.
    m_transfers.erase(std::remove_if(m_transfers.begin(), m_transfers.end(),
                                     [](const Transfer& t) { return !t.reply || *t.settled; }),
                      m_transfers.end());
    m_transfers.append({reply, settled});
    // The body is held whole until it is handed over: it stops at the limit,
    // whether the server announces its length or just keeps sending.
    const qint64 limit = settings.fetchBodyLimit;
    // Called on new headers and on every chunk. It trips when the buffered bytes exceed the limit,
    // or when Content-Length announces more. For example, with the 64 MiB limit, a 100 MiB
    // Content-Length is refused as soon as the headers arrive.
    const auto refuseIfTooLong = [reply, owner, later, settled, limit] {
        if (*settled)
            return;
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (reply->bytesAvailable() <= limit && !(announced.isValid() && announced.toLongLong() > limit))
            return;
        *settled = true;
        // Abort makes Qt emit finished, but `settled` is already true, so that handler returns
        // without a second answer.
        reply->abort();
        reply->deleteLater();
        owner->answer(later, {owner->makeError(tooLargeMessage(limit))});
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, refuseIfTooLong);
    connect(reply, &QNetworkReply::readyRead, reply, refuseIfTooLong);
    connect(reply, &QNetworkReply::finished, reply, [reply, owner, later, settled, limit] {
        if (*settled)
            return;
        *settled = true;
        reply->deleteLater();
        // Any HTTP status delivers its body, once that body arrived and
        // decoded whole; a transfer that failed before or after the headers,
        // or a body that does not decode, answers its failure.
        if (const auto failure = transferFailure(*reply)) {
            owner->answer(later, {owner->makeError(*failure)});
            return;
        }
        // The same limit applies after decoding, so a small compressed body cannot inflate past
        // it.
        const auto body = decodedBody(reply->readAll(), reply->rawHeader("Content-Encoding"), limit);
        if (const auto* failure = std::get_if<QString>(&body)) {
            owner->answer(later, {owner->makeError(*failure)});
            return;
        }
        // A body that is not valid UTF-8 is answered with an error instead of text.
        const auto text = decodeUtf8Strictly(std::get<QByteArray>(body));
        if (!text)
            owner->answer(later, {owner->makeError(QStringLiteral("response is empty"))});
        else
            owner->answer(later, {QJSValue(), QJSValue(*text)});
    });
}

void CommunicationInContextImplementation::stopTransfers() {
    // Empties the list first, so handlers that run during the aborts work on a fresh list.
    const QList<Transfer> transfers = std::exchange(m_transfers, {});
    for (const Transfer& transfer : transfers) {
        if (!transfer.reply || *transfer.settled)
            continue;
        *transfer.settled = true;
        transfer.reply->abort();
        transfer.reply->deleteLater();
    }
}

void CommunicationInContextImplementation::setUrlOpener(UrlOpener opener) {
    std::lock_guard lock(openerMutex);
    // Setting an empty function brings back the QDesktopServices default.
    customOpener = std::move(opener);
}

CommunicationInContextImplementation::UrlOpener CommunicationInContextImplementation::urlOpener() {
    std::lock_guard lock(openerMutex);
    // Returns a copy taken under the lock, so the caller runs the opener without holding the
    // mutex.
    if (customOpener)
        return customOpener;
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

} // namespace quillmarsh
