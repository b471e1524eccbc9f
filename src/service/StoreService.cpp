/*
 * Serves the store's requests: accounts, sessions, program and recommendation listings,
 * publishing, document uploads, file and image downloads, snippet pages, imports and
 * recommendations. Each handler authorizes, turns the body or query into checked values, applies
 * rate limits and quotas, then calls the repository and wraps the result in a StoreReply. Listings
 * are written straight into JSON bytes by ListingWriter, and first pages and searches are cached
 * by listing version under m_pagesMutex. The publish window has its own mutex. Downloads of large
 * documents stay registered with m_downloads until sending ends, so a given-up version can stop a
 * reply partway.
 */
#include "service/StoreService.h"

#include "core/Program.h"
#include "core/ProgramJsonWriter.h"
#include "service/ClientIdentity.h"
#include "service/ReplySource.h"
#include "service/SnippetPage.h"
#include "service/StoreDatabase.h"
#include "service/StoreError.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <tuple>
#include <algorithm>
#include <limits>
#include <sodium.h>

namespace quillmarsh {

namespace {

// A document sent a piece at a time while its download is registered: ended
// early, never mixed, once the version it reads was given up, or once this
// process's lease renewal is late and the version is neither served nor held
// by this process (the other processes may have removed it without waiting
// for this one).
class RegisteredDownload : public ReplySource {
public:
    // Takes ownership of the download's registration, which therefore lasts as long as this source
    // does, that is, as long as the reply that holds it.
    RegisteredDownload(std::shared_ptr<ReplySource> source, std::unique_ptr<OpenDownloads::Download> download,
                       OpenDownloads& downloads, StoreRepository& repository, QString key, QString processId)
        : m_source(std::move(source)),
          m_download(std::move(download)),
          m_downloads(downloads),
          m_repository(repository),
          m_key(std::move(key)),
          m_processId(std::move(processId))
    {
    }
    qint64 size() const override { return m_source->size(); }
    // The check runs before every piece, so a reply that has already sent pieces is cut off with
    // notFound rather than continuing with bytes of another version.
    QByteArray read(qint64 offset, qint64 bytes) override
    {
        // Giving up ends the read at once. A late lease ends it only if the repository neither
        // serves the key nor records this process as holding it, because either of those still
        // keeps the version in place.
        if (m_download->givenUp()
            || (!m_downloads.leaseHeld() && !m_repository.isServed(m_key) && !m_repository.holds(m_processId, m_key)))
            throw StoreError(StoreError::notFound, QStringLiteral("the version being sent was given up"));
        return m_source->read(offset, bytes);
    }

private:
    const std::shared_ptr<ReplySource> m_source;
    const std::unique_ptr<OpenDownloads::Download> m_download;
    OpenDownloads& m_downloads;
    StoreRepository& m_repository;
    const QString m_key;
    const QString m_processId;
};

// Milliseconds since the epoch; every stored time, session expiry and rate window here uses this
// scale.
qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The whole body is parsed at once, so malformed JSON, an array or a bare value all end in the
// same badRequest.
QJsonObject jsonBody(const StoreRequest& request)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.wholeBody(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw StoreError(StoreError::badRequest, QStringLiteral("the body must be a JSON object"));
    return doc.object();
}

// SQLite ends a text at U+0000 and PostgreSQL refuses it: no text parameter holds one.
const QString& withoutNul(const QString& text, const QString& key)
{
    if (text.contains(QChar(u'\0')))
        throw StoreError(StoreError::badRequest, key + QStringLiteral(" must not contain the character U+0000"));
    return text;
}

// A missing key, a null, a number or any other non-string fails here; an empty string passes.
QString requiredText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        throw StoreError(StoreError::badRequest, key + QStringLiteral(" is missing or not a text"));
    return withoutNul(value.toString(), key);
}

// Absent and null both mean "not given". A present empty string is returned as a value, not as
// nullopt.
std::optional<QString> optionalText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw StoreError(StoreError::badRequest, key + QStringLiteral(" is not a text"));
    return withoutNul(value.toString(), key);
}

// Absent gives the fallback; otherwise the value is clamped to `maximum` before narrowing to int.
// For example, with maximum 100, "500" gives 100, "-1" and "abc" throw, and "7" gives 7.
int queryNumber(const StoreRequest& request, const QString& key, int fallback, int maximum)
{
    if (!request.query.hasQueryItem(key))
        return fallback;
    bool ok = false;
    const qlonglong value = request.queryValue(key).toLongLong(&ok);
    if (!ok || value < 0)
        throw StoreError(StoreError::badRequest, key + QStringLiteral(" must be a whole number from 0"));
    return int(std::min<qlonglong>(value, maximum));
}

// A key present with no value gives an empty string rather than nullopt, so callers can tell
// "given empty" from "not given".
std::optional<QString> queryText(const StoreRequest& request, const QString& key)
{
    if (!request.query.hasQueryItem(key))
        return std::nullopt;
    return withoutNul(request.queryValue(key), key);
}

// Absent and empty come out the same here, and callers treat an empty result as "nothing named".
QString queryTextOrEmpty(const StoreRequest& request, const QString& key)
{
    return queryText(request, key).value_or(QString());
}

QString pathKey(const StoreRequest& request)
{
    return withoutNul(request.pathKey, QStringLiteral("the path"));
}

// Writes `"name":"text",`. The name is not escaped, so only fixed literal names are passed in.
void appendMember(QByteArray& out, const char* name, QStringView text)
{
    out.append('"').append(name).append("\":");
    appendJsonString(out, text);
    out.append(',');
}

// Same as the QStringView overload, for text already held as UTF-8 bytes.
void appendMember(QByteArray& out, const char* name, QByteArrayView utf8)
{
    out.append('"').append(name).append("\":");
    appendJsonString(out, utf8);
    out.append(',');
}

// The members every listing row has up to "updateAt", keys in alphabetical order
// (as a JSON tree writes them); each followed by a comma. `Program` is a
// StoredProgram or a ProgramRow.
template <typename Program>
void appendProgramMembers(QByteArray& out, const Program& p, qint64 createdAt)
{
    // The key is spelled "createAt" here, and the listing rows are read under these exact names.
    out.append("\"createAt\":");
    json::appendTime(out, createdAt);
    out.append(',');
    appendMember(out, "programAuthor", p.owner);
    appendMember(out, "programDescription", p.description);
    appendMember(out, "programDownloadKey", p.downloadKey);
    appendMember(out, "programIcon", p.icon);
    appendMember(out, "programTitle", p.title);
    appendMember(out, "programUuid", p.programUuid);
}

// Must come last: it writes the final member and also closes the row's object.
void appendUpdateAt(QByteArray& out, qint64 updatedAt)
{
    out.append("\"updateAt\":");
    json::appendTime(out, updatedAt);
    out.append('}');
}

// A program row is the shared members followed by updateAt, which keeps the keys in alphabetical
// order.
void appendProgramRow(QByteArray& out, const ProgramRow& p)
{
    out.append('{');
    appendProgramMembers(out, p, p.createdAt);
    appendUpdateAt(out, p.updatedAt);
}

// "coverImageKey" sorts before the program members and "recommendationUuid" after them, so this
// order keeps the whole row alphabetical.
void appendRecommendationRow(QByteArray& out, const StoredRecommendation& r)
{
    out.append('{');
    appendMember(out, "coverImageKey", r.coverImageKey);
    appendProgramMembers(out, r.program, r.createdAt);
    appendMember(out, "recommendationUuid", r.recommendationUuid);
    appendUpdateAt(out, r.updatedAt);
}

// A JSON array of rows written straight into one buffer, ended early (after
// at least one row) before it passes `maximumBytes`.
class ListingWriter {
public:
    // The buffer starts as "[" alone, so a size of 1 later means "no row yet".
    explicit ListingWriter(qint64 maximumBytes) : m_maximumBytes(maximumBytes)
    {
        m_out.reserve(16 * 1024);
        m_out.append('[');
    }

    // False once the listing is full (the row left out).
    template <typename Row, typename Append>
    bool add(const Row& row, Append append)
    {
        // The separator and the row are written first and removed again if they do not fit. The
        // first row is always kept, however large it is.
        const qsizetype before = m_out.size();
        if (before > 1)
            m_out.append(',');
        append(m_out, row);
        // The + 1 leaves room for the closing "]". For example, with a maximum of 10 and "[{...}"
        // at 7 bytes, a row that brings the size to 15 gives 16 > 10: the buffer goes back to 7
        // bytes and add returns false.
        if (before > 1 && m_out.size() + 1 > m_maximumBytes) {
            m_out.truncate(before);
            return false;
        }
        return true;
    }

    // Closes the array and hands over the buffer; the writer is not used again afterwards.
    QByteArray take()
    {
        m_out.append(']');
        return std::move(m_out);
    }

private:
    qint64 m_maximumBytes;
    QByteArray m_out;
};

// Counts code points: a surrogate pair counts once and a lone surrogate counts as one. For
// example, "a" followed by one emoji has size 3 and gives 2.
qsizetype characters(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++count) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    return count;
}

// The reply object after sign-in. photoUrl is left out entirely when the user has none, rather
// than sent empty.
QJsonObject signedInUser(const StoredUser& user)
{
    QJsonObject object{{QStringLiteral("localId"), user.localId},
                       {QStringLiteral("email"), user.email},
                       {QStringLiteral("disPlayName"), user.displayName},
                       {QStringLiteral("emailVerified"), user.emailVerified}};
    if (!user.photoUrl.isEmpty())
        object.insert(QStringLiteral("photoUrl"), user.photoUrl);
    return object;
}

// Trimming and case folding make addresses that differ only in surrounding spaces or letter case
// share one account key.
QString emailKey(const QString& email)
{
    return email.trimmed().toCaseFolded();
}

// A loose shape check: exactly one "@", not first, not last, and no space. It does not check the
// domain part further.
bool looksLikeEmail(const QString& email)
{
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    return at > 0 && at < email.size() - 1 && email.count(QLatin1Char('@')) == 1 && !email.contains(QLatin1Char(' '));
}

// localId is 32 random hex characters and userUuid is a random UUID. The stored email is trimmed
// but keeps its case, and the account starts unverified with no photo.
StoredUser newUser(const QString& email, const QString& displayName, const QString& passwordHash)
{
    return StoredUser{StoreService::newKey(), QUuid::createUuid().toString(QUuid::WithoutBraces), email.trimmed(),
                      displayName, QString(), false, passwordHash};
}

} // namespace

// m_processId is random for each service instance; RegisteredDownload uses it to ask whether this
// process still holds a version.
StoreService::StoreService(StoreDatabase& database, QByteArray clientKey, PasswordHashCost hashCost,
                           const StoreLimits& limits)
    : m_limits(limits),
      m_database(database),
      m_readsNeverWait(database.settings().engine == DatabaseSettings::Engine::sqlite),
      m_repository(database), m_authorizer(std::move(clientKey)), m_hasher(hashCost),
      m_signIns(limits), m_publishes(limits.publishesPerAccount, limits.publishWindow),
      m_uploads(limits.uploadBytesPerAddress, limits.uploadWindow),
      m_downloads(limits.keptBytesPerNetwork, limits.keptBytes),
      m_processId(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

StoreService::~StoreService() = default;

// limit falls back to defaultLimit and is clamped to maximumLimit. start has no bound below int's
// maximum. The uuid is read from whichever query key the caller names.
ListingQuery StoreService::listing(const StoreRequest& request, const QString& uuidKey) const
{
    ListingQuery query;
    query.limit = queryNumber(request, QStringLiteral("limit"), defaultLimit, maximumLimit);
    query.start = queryNumber(request, QStringLiteral("start"), 0, std::numeric_limits<int>::max());
    query.uuid = queryText(request, uuidKey);
    query.titleLength = m_limits.titleLength;
    query.descriptionLength = m_limits.descriptionLength;
    query.iconLength = m_limits.iconLength;
    return query;
}

// Lengths are counted in code points, as with characters(), and the first field over its limit is
// the one reported.
void StoreService::checkEntryLengths(const StoredProgram& entry) const
{
    // Each entry pairs a field's wire name with its text and its limit, so the error message names
    // the field as the client sent it.
    const std::tuple<const char*, const QString&, int> fields[] = {
        {"programTitle", entry.title, m_limits.titleLength},
        {"programDescription", entry.description, m_limits.descriptionLength},
        {"programIcon", entry.icon, m_limits.iconLength},
    };
    for (const auto& [key, text, limit] : fields) {
        if (characters(text) > limit)
            throw StoreError(StoreError::badRequest,
                             QStringLiteral("%1 is longer than %2 characters").arg(QLatin1String(key)).arg(limit));
    }
}

// Unlike firstPage, only an exact version match counts here; a page cached at any other version is
// treated as missing.
StoreService::KeptPage StoreService::keptPage(const QHash<QString, CachedPage>& pages, const QString& cacheKey,
                                             qint64 version)
{
    const std::lock_guard lock(m_pagesMutex);
    const auto cached = pages.constFind(cacheKey);
    if (cached != pages.cend() && cached->version == version)
        return cached->json;
    return nullptr;
}

// Makes at most one thread build a given first page while others wait for its result. Pages of a
// newer version than this caller read are also accepted.
StoreService::KeptPage StoreService::firstPage(const QString& cacheKey, const std::function<QByteArray()>& build)
{
    // Read before the listing: a change that lands between the two makes the
    // page look older than it is, never newer.
    const qint64 version = m_repository.listingVersion();
    std::unique_lock lock(m_pagesMutex);
    // ">=" lets a page built by a later caller, after a newer change, serve this one as well.
    const auto current = [&]() -> KeptPage {
        const auto cached = m_pages.constFind(cacheKey);
        return cached != m_pages.cend() && cached->version >= version ? cached->json : nullptr;
    };
    // A few page sizes are asked for; any other is built each time rather than kept.
    constexpr qsizetype keptPages = 8;
    // At most 8 keys are kept. A new key while the map is full is never kept and never waited on.
    // For example, a ninth page size is built on every request.
    const auto keeps = [&] { return m_pages.contains(cacheKey) || m_pages.size() < keptPages; };
    for (bool movedOff = false;;) {
        if (KeptPage kept = current())
            return kept;
        // Build here when nobody is building this key or when it would not be kept anyway;
        // otherwise wait for the builder.
        if (!m_pagesBuilding.contains(cacheKey) || !keeps())
            break;
        if (!movedOff) {
            // A connection's own thread never waits: the request goes to a read thread.
            lock.unlock();
            InlineReads::moveOff();
            lock.lock();
            movedOff = true;
            continue;
        }
        // Woken by notify_all in `finished`. The loop then checks the cache again, since the
        // builder may have failed or the page may be too old.
        m_pageBuilt.wait(lock);
    }
    // Only a page that may be kept marks itself as being built, so waiters never wait on a build
    // whose result is thrown away.
    const bool building = keeps();
    if (building)
        m_pagesBuilding.insert(cacheKey);
    lock.unlock();
    // Under the lock, with the page kept in the same hold: a waiter finds it.
    const auto finished = [&] {
        if (!building)
            return;
        m_pagesBuilding.remove(cacheKey);
        m_pageBuilt.notify_all();
    };
    KeptPage json;
    try {
        json = std::make_shared<const QByteArray>(build());
    } catch (...) {
        lock.lock();
        finished();
        throw;
    }
    lock.lock();
    finished();
    // Checked again because other keys may have filled the map while this page was built.
    if (keeps())
        m_pages.insert(cacheKey, CachedPage{version, json});
    return json;
}

// Unlike firstPage, searches do not wait for each other. Two builds of the same key both run, and
// the later insert replaces the earlier one with its byte count adjusted.
StoreService::KeptPage StoreService::searchPage(const QString& cacheKey, const std::function<QByteArray()>& build)
{
    const qint64 version = m_repository.listingVersion();
    if (KeptPage kept = keptPage(m_searches, cacheKey, version))
        return kept;
    // One step of a search (its index's look-up of a text many long entries
    // hold) can outlast any budget: searches are built off the transport's threads.
    InlineReads::moveOff();
    const KeptPage json = std::make_shared<const QByteArray>(build());
    constexpr qsizetype keptSearches = 256;
    constexpr qint64 keptBytes = 16 * 1024 * 1024;
    // A page over 1 MiB (a sixteenth of the 16 MiB budget) is returned without being kept.
    if (json->size() > keptBytes / 16)
        return json;
    const std::lock_guard lock(m_pagesMutex);
    // An entry for the same key is removed first, so its bytes are not counted twice.
    if (const auto old = m_searches.constFind(cacheKey); old != m_searches.cend()) {
        m_searchBytes -= old->json->size();
        m_searches.erase(old);
    }
    // Eviction runs only when the new page would not fit. Pages of other versions are dropped
    // first, and if that is still not enough, everything is dropped.
    if (m_searches.size() >= keptSearches || m_searchBytes + json->size() > keptBytes) {
        // Pages of an older version are dead weight; past that, start over
        // rather than keep an order of use for each.
        for (auto it = m_searches.begin(); it != m_searches.end();) {
            if (it->version != version) {
                m_searchBytes -= it->json->size();
                it = m_searches.erase(it);
            } else {
                ++it;
            }
        }
        if (m_searches.size() >= keptSearches || m_searchBytes + json->size() > keptBytes) {
            m_searches.clear();
            m_searchBytes = 0;
        }
    }
    m_searches.insert(cacheKey, CachedPage{version, json});
    m_searchBytes += json->size();
    return json;
}

// An older download key of an entry maps to that entry's current key; a key that belongs to no
// entry is returned unchanged.
QString StoreService::currentKey(const QString& downloadKey)
{
    const auto entry = m_repository.programWithAnyKey(downloadKey);
    return entry ? entry->downloadKey : downloadKey;
}

// 16 random bytes from libsodium, written as 32 lowercase hex characters.
QString StoreService::newKey()
{
    QByteArray bytes(16, '\0');
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return QString::fromLatin1(bytes.toHex());
}

// Built in the 8-4-4-4-12 UUID layout from one random key. The third group is fixed text plus hex
// character 15, and characters 12 to 14 are not used.
QString StoreService::newProgramUuid()
{
    const QString hex = newKey();
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QStringLiteral("-032") + hex.mid(15, 1)
        + QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

// With a step hook set, database work goes through it along with its kind and the client's
// address; without one, the step runs inline on this thread.
void StoreService::onDatabase(Step kind, const StoreRequest& request, const std::function<void()>& step) const
{
    if (m_databaseSteps)
        m_databaseSteps(kind, request.clientAddress, step);
    else
        step();
}

StoreReply StoreService::signUp(const StoreRequest& request)
{
    // Authorization goes through the read hook as well, since it consults the repository.
    onDatabase(Step::read, request, [&] { m_authorizer.authorize(request.authorization, m_repository); });
    const QJsonObject body = jsonBody(request);
    const QString email = requiredText(body, QStringLiteral("email"));
    const QString displayName = requiredText(body, QStringLiteral("displayName"));
    const QString password = requiredText(body, QStringLiteral("password"));
    if (!looksLikeEmail(email.trimmed()))
        throw StoreError(StoreError::badRequest, QStringLiteral("INVALID_EMAIL"));
    // toUcs4 counts code points, so the minimum is in characters rather than UTF-16 units.
    if (password.toUcs4().size() < minimumPasswordLength)
        throw StoreError(StoreError::badRequest,
                         QStringLiteral("WEAK_PASSWORD : the password needs at least %1 characters").arg(minimumPasswordLength));
    // Counted before the look-up too: whether an address is registered is not told to anyone without bound.
    m_signIns.admitSignUp(request.clientAddress);
    const QString key = emailKey(email);
    // Wrapped in a lambda because it runs twice: before hashing, and again after a failed insert.
    const auto registered = [&] {
        bool found = false;
        onDatabase(Step::read, request, [&] { found = m_repository.userByEmailKey(key).has_value(); });
        return found;
    };
    if (registered())
        throw StoreError(StoreError::badRequest, QStringLiteral("DOUBLE_SIGNING_UP"));
    // Hashing is as slow as a sign-in's check, on slots of its own.
    const SignInThrottle::Turn turn = m_signIns.signUpTurn(request.clientAddress, request.caller);
    const StoredUser user = newUser(email, displayName, m_hasher.hash(password));
    bool inserted = false;
    onDatabase(Step::write, request, [&] { inserted = m_repository.insertUser(user, key, now()); });
    // A second look-up tells a duplicate address, reported as DOUBLE_SIGNING_UP, apart from any
    // other failure, reported as internal.
    if (!inserted) {
        // Lost a race with a sign-up of the same address, or the database failed.
        if (registered())
            throw StoreError(StoreError::badRequest, QStringLiteral("DOUBLE_SIGNING_UP"));
        throw StoreError(StoreError::internal, QStringLiteral("the account could not be created"));
    }
    return StoreReply::success();
}

StoreReply StoreService::signIn(const StoreRequest& request)
{
    onDatabase(Step::read, request, [&] { m_authorizer.authorize(request.authorization, m_repository); });
    const QJsonObject body = jsonBody(request);
    const QString email = requiredText(body, QStringLiteral("email"));
    const QString password = requiredText(body, QStringLiteral("password"));
    const QString key = emailKey(email);
    // Admission is per address and per email key, and it happens before the look-up and the slow
    // check.
    m_signIns.admitSignIn(request.clientAddress, key, request.caller);
    std::optional<StoredUser> user;
    onDatabase(Step::read, request, [&] { user = m_repository.userByEmailKey(key); });
    // The password check is the slow part: only for callers still waiting, a few at a time.
    const SignInThrottle::Turn turn = m_signIns.awaitTurn(request.clientAddress, request.caller);
    bool matched = false;
    // An unknown address still goes through the hasher by way of verifyNothing, so both paths pass
    // through the same slow step inside the turn.
    if (user)
        matched = m_hasher.verify(password, user->passwordHash);
    else
        m_hasher.verifyNothing(password);
    // Both outcomes are reported, so the throttle sees successes as well as failures for this
    // address and key.
    m_signIns.recordOutcome(request.clientAddress, key, matched);
    if (!matched)
        throw StoreError(StoreError::badRequest, QStringLiteral("Invalid email or password"));

    const QByteArray token = StoreAuthorizer::newSessionToken();
    // Expired sessions are purged on every sign-in. Only the token's hash is stored; the token
    // itself goes back only in this reply.
    onDatabase(Step::write, request, [&] {
        const qint64 time = now();
        m_repository.deleteSessionsExpiredBefore(time);
        m_repository.insertSession(StoreAuthorizer::tokenHash(token), user->localId,
                                   time + StoreAuthorizer::sessionLifetimeMs);
    });
    return StoreReply::success(QJsonObject{{QStringLiteral("token"), QString::fromLatin1(token)},
                                           {QStringLiteral("user"), signedInUser(*user)}});
}

// Chooses caching by query. A uuid is never cached, a search goes to the search cache, a later
// page is built fresh, and a first page is shared by limit. For example, limit=20 with no search
// uses the key "program 20".
StoreReply StoreService::programs(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    ListingQuery query = listing(request, QStringLiteral("programUuid"));
    query.searchText = queryText(request, QStringLiteral("searchText"));
    if (query.searchText && characters(*query.searchText) > maximumSearchLength)
        throw StoreError(StoreError::badRequest,
                         QStringLiteral("searchText is longer than %1 characters").arg(maximumSearchLength));
    const auto build = [&] {
        const ReadsForCaller forCaller(request.caller);
        ListingWriter listing(m_limits.listingBytes);
        const ListingCoverage coverage =
            m_repository.programs(query, [&](const ProgramRow& row) { return listing.add(row, appendProgramRow); });
        // A search that ran out of its budget says so beside its rows (the
        // newest entries it found), which clients that know nothing of it read as before.
        QByteArray json = listing.take();
        // The marker is written after the closing "]", so clients that read only the array still
        // see the rows they did before.
        if (coverage == ListingCoverage::cut)
            json.append(",\"searchCut\":true");
        return json;
    };
    // Pages are kept with their envelope, so a reply of one sends the kept bytes.
    const auto enveloped = [&] { return StoreReply::successWithJson(build()).body; };
    if (query.uuid)
        return StoreReply::successWithJson(build());
    if (query.searchText)
        return StoreReply::keptBody(
            searchPage(QStringLiteral("%1 %2 ").arg(query.limit).arg(query.start) + *query.searchText, enveloped));
    if (query.start != 0)
        return StoreReply::successWithJson(build());
    return StoreReply::keptBody(firstPage(QStringLiteral("program %1").arg(query.limit), enveloped));
}

StoreReply StoreService::recommendations(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    const ListingQuery query = listing(request, QStringLiteral("recommendationUuid"));
    const auto build = [&] {
        ListingWriter listing(m_limits.listingBytes);
        // Rows stop at the first one that does not fit; the rest are not read into the listing.
        for (const StoredRecommendation& row : m_repository.recommendations(query))
            if (!listing.add(row, appendRecommendationRow))
                break;
        return listing.take();
    };
    // Only the first page without a uuid is shared; it is keyed by limit, like program listings.
    if (query.start != 0 || query.uuid)
        return StoreReply::successWithJson(build());
    return StoreReply::keptBody(firstPage(QStringLiteral("recommendation %1").arg(query.limit),
                                          [&] { return StoreReply::successWithJson(build()).body; }));
}

// Owner and update time are always set here. A requested uuid updates that entry only when the
// caller owns it, keeping its uuid and creation time; any other case creates a new entry with a
// fresh uuid.
StoredProgram StoreService::publish(const QString& owner, StoredProgram entry,
                                    const std::optional<QString>& requestedUuid)
{
    entry.owner = owner;
    entry.updatedAt = now();
    if (requestedUuid) {
        const auto existing = m_repository.program(*requestedUuid);
        // Someone else's entry (a downloaded snippet keeps its author's id) is
        // never changed: the caller gets an entry of their own.
        if (existing && existing->owner == owner) {
            entry.programUuid = existing->programUuid;
            entry.createdAt = existing->createdAt;
            // The key is recorded against the uuid before the entry row changes, so lookups by
            // either the old key or the new one find this entry.
            m_repository.recordProgramKey(entry.downloadKey, entry.programUuid);
            m_repository.updateProgram(entry);
            // Links with the old key now lead to this version; the old
            // document goes once the downloads of it under way have ended.
            if (existing->downloadKey != entry.downloadKey)
                m_repository.retireBinaryIfUnpublished(existing->downloadKey);
            return entry;
        }
    }
    entry.programUuid = newProgramUuid();
    entry.createdAt = entry.updatedAt;
    m_repository.recordProgramKey(entry.downloadKey, entry.programUuid);
    m_repository.insertProgram(entry);
    return entry;
}

StoreReply StoreService::postProgram(const StoreRequest& request)
{
    // requireSession yields the caller's localId, which becomes the owner and is compared with the
    // binary's owner below.
    const QString owner = m_authorizer.requireSession(request.authorization, m_repository);
    const QJsonObject body = jsonBody(request);
    StoredProgram entry;
    entry.title = requiredText(body, QStringLiteral("programTitle"));
    entry.description = requiredText(body, QStringLiteral("programDescription"));
    entry.icon = requiredText(body, QStringLiteral("programIcon"));
    entry.downloadKey = requiredText(body, QStringLiteral("programDownloadKey"));
    const std::optional<QString> uuid = optionalText(body, QStringLiteral("programUuid"));
    checkEntryLengths(entry);
    // A key with no binary fails this check too, since its owner does not equal any caller's.
    if (m_repository.binaryOwner(entry.downloadKey) != owner)
        throw StoreError(StoreError::badRequest, QStringLiteral("programDownloadKey is not a document you uploaded"));
    // Measured from the file when the body was spooled to one, otherwise from the body held in
    // memory.
    checkDiskRoom(request.bodyFile ? request.bodyFile->size() : request.body.size());
    {
        // The publish window is shared by all requests, so take runs under its own mutex.
        const std::lock_guard lock(m_publishesMutex);
        if (!m_publishes.take(owner, now()))
            throw StoreError(StoreError::tooManyRequests, QStringLiteral("too many publishes, try again later"));
    }
    const StoredProgram stored = publish(owner, entry, uuid);
    return StoreReply::success(QJsonObject{{QStringLiteral("programUuid"), stored.programUuid},
                                           {QStringLiteral("programDownloadKey"), stored.downloadKey}});
}

StoreReply StoreService::uploadBinary(const StoreRequest& request)
{
    const QString owner = m_authorizer.requireSession(request.authorization, m_repository);
    // Read from its file only here, on a write thread: those threads bound the documents in memory.
    const QByteArray document = request.wholeBody();
    // The document is parsed only to reject anything that is not a snippet; the parsed result is
    // not kept.
    try {
        Program::fromData(document);
    } catch (const std::exception& error) {
        throw StoreError(StoreError::badRequest,
                         QStringLiteral("the body is not a snippet document: ") + QString::fromUtf8(error.what()));
    }
    const qint64 time = now();
    // Checked before writing, so that an account at its quota cannot make the
    // store write and remove documents over and over.
    const qint64 size = document.size();
    checkQuotas(owner, size);
    checkDiskRoom(size);
    // One client's uploads over all its accounts: accounts are cheap, the disk
    // is not; and over all its network's /64s, which are as cheap.
    const QString network = clientNetwork(request.clientAddress);
    // Rate-limited per client network over a time window. Bytes taken here are given back whenever
    // the insert or the second quota check fails.
    if (!m_uploads.take(network, size, time))
        throw StoreError(StoreError::tooManyRequests, QStringLiteral("too many uploads from this address, try again later"));
    const QString key = newKey();
    try {
        m_repository.insertBinary(key, owner, document, time);
    } catch (const StoreError&) {
        m_uploads.giveBack(network, size, time);
        throw;
    }
    // And after, so that uploads at the same moment cannot pass the quotas together.
    try {
        // Zero is added because the new document is already counted. A failure removes it again
        // and returns its bytes to the network's window.
        checkQuotas(owner, 0);
    } catch (const StoreError&) {
        m_repository.deleteBinary(key);
        m_uploads.giveBack(network, size, time);
        throw;
    }
    return StoreReply::success(QJsonObject{{QStringLiteral("downloadKey"), key}});
}

// Two quotas: all of an owner's documents, and their unpublished ones. For example, an
// unpublishedLifetime of 86,400,000 ms shows as 24 hours in the message, written to 3 significant
// digits.
void StoreService::checkQuotas(const QString& owner, qint64 adding)
{
    if (m_repository.storedBytes(owner) + adding > m_limits.storageQuotaBytes)
        throw StoreError(StoreError::tooLarge,
                         QStringLiteral("your documents would pass the storage quota of %1 bytes")
                             .arg(m_limits.storageQuotaBytes));
    if (m_repository.unpublishedBytes(owner) + adding > m_limits.uploadQuotaBytes)
        throw StoreError(StoreError::tooLarge,
                         QStringLiteral("your unpublished uploads would pass the quota of %1 bytes; publish them, or "
                                        "wait until those older than %2 hours are removed")
                             .arg(m_limits.uploadQuotaBytes)
                             .arg(m_limits.unpublishedLifetime.count() / 3600000.0, 0, 'g', 3));
}

void StoreService::checkDiskRoom(qint64 adding) const
{
    // Unknown (a remote PostgreSQL): the database reports a full disk itself.
    const std::optional<qint64> free = m_database.settings().freeDiskBytes();
    // For example, 1,000 MB free, 200 MB adding and a 900 MB reserve give 800 < 900, and the
    // request is refused.
    if (free && *free - adding < m_limits.diskReserveBytes)
        throw StoreError(StoreError::insufficientStorage,
                         QStringLiteral("the store has no room left for this; try again later"));
}

StoreReply StoreService::binaryUrl(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    const QString requested = queryTextOrEmpty(request, QStringLiteral("downloadKey"));
    // An empty key stays empty and fails below; an old key is first turned into the entry's
    // current one.
    const QString key = requested.isEmpty() ? requested : currentKey(requested);
    // The URL is handed out only for a key that has a stored binary, published or not.
    if (key.isEmpty() || !m_repository.binaryOwner(key))
        throw StoreError(StoreError::notFound, QStringLiteral("no snippet has this download key"));
    return StoreReply::success(
        QJsonObject{{QStringLiteral("downloadUrl"), m_publicUrl + QStringLiteral("/files/") + key}});
}

StoreReply StoreService::users(const StoreRequest& request)
{
    // An unknown or empty localId gives an empty array rather than an error, and there is at most
    // one row.
    m_authorizer.authorize(request.authorization, m_repository);
    QJsonArray rows;
    if (const auto user = m_repository.userByLocalId(queryTextOrEmpty(request, QStringLiteral("localId")))) {
        rows << QJsonObject{{QStringLiteral("localId"), user->localId},
                            {QStringLiteral("userUuid"), user->userUuid},
                            {QStringLiteral("displayName"), user->displayName},
                            {QStringLiteral("photoUrl"), user->photoUrl}};
    }
    return StoreReply::success(rows);
}

// Needs no authorization call: the key in the path is what selects the document.
StoreReply StoreService::file(const StoreRequest& request)
{
    // A large document is read a piece at a time as it is sent, never whole.
    const QString key = pathKey(request);
    // Registered before the look-up: see OpenDownloads::Download::setBytes.
    auto download = m_downloads.open(key, 0, clientNetwork(request.clientAddress));
    const auto value = m_repository.binaryValue(key);
    if (!value)
        throw StoreError(StoreError::notFound, QStringLiteral("no such file"));
    // Small values come back whole in `bytes`. Only a value with a source is sent piecewise, and
    // only that case keeps the download registered while it is sent.
    StoreReply reply = StoreReply::bytes(QByteArrayLiteral("application/octet-stream"), value->bytes);
    if (value->source) {
        // Otherwise `download` is not moved and is dropped when the function returns.
        download->setBytes(value->source->size());
        reply.source = std::make_shared<RegisteredDownload>(value->source, std::move(download), m_downloads,
                                                            m_repository, key, m_processId);
    }
    // no-store keeps clients from reusing a document after its key has moved on to a newer
    // version.
    reply.headers << qMakePair(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    return reply;
}

StoreReply StoreService::image(const StoreRequest& request)
{
    // Unlike file, images are not registered as downloads; their source is passed on as it is.
    const auto image = m_repository.imageValue(pathKey(request));
    if (!image)
        throw StoreError(StoreError::notFound, QStringLiteral("no such image"));
    StoreReply reply = StoreReply::bytes(image->contentType, image->bytes);
    reply.source = image->source;
    reply.headers << qMakePair(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
    return reply;
}

// id may be any key an entry has ever had. An empty or unknown id gives the 404 page, and a
// missing author gives an empty name.
StoreReply StoreService::snippetPage(const StoreRequest& request)
{
    const QString key = queryTextOrEmpty(request, QStringLiteral("id"));
    const auto program = key.isEmpty() ? std::nullopt : m_repository.programWithAnyKey(key);
    StoreReply reply = program ? StoreReply::bytes(QByteArrayLiteral("text/html; charset=utf-8"),
                                                   SnippetPage::render(*program, [&] {
                                                       const auto author = m_repository.userByLocalId(program->owner);
                                                       return author ? author->displayName : QString();
                                                   }(), m_publicUrl))
                               : StoreReply::bytes(QByteArrayLiteral("text/html; charset=utf-8"),
                                                   SnippetPage::notFound(), 404);
    // The policy allows only inline styles and nothing else, so the rendered page can load no
    // scripts, images or other resources.
    reply.headers << qMakePair(QByteArrayLiteral("Content-Security-Policy"),
                               QByteArrayLiteral("default-src 'none'; style-src 'unsafe-inline'"))
                  << qMakePair(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
    return reply;
}

StoredProgram StoreService::importDocument(const QByteArray& document, const QString& email)
{
    const Program program = Program::fromData(document);
    // Only title, description and icon are filled in, which are the three fields checkEntryLengths
    // reads.
    checkEntryLengths(StoredProgram{{}, {}, program.title, program.description, program.icon, {}, 0, 0});
    const QString key = emailKey(email);
    auto user = m_repository.userByEmailKey(key);
    if (!user) {
        // "!" is no Argon2 hash, so nobody can sign in to this account.
        const StoredUser created = newUser(email, email.section(QLatin1Char('@'), 0, 0), QStringLiteral("!"));
        if (!m_repository.insertUser(created, key, now()))
            throw StoreError(StoreError::internal, QStringLiteral("the account could not be created"));
        user = created;
    }
    const QString downloadKey = newKey();
    m_repository.insertBinary(downloadKey, user->localId, document, now());
    StoredProgram entry;
    entry.title = program.title;
    entry.description = program.description;
    entry.icon = program.icon;
    entry.downloadKey = downloadKey;
    // The document's own id is the requested uuid, so importing it again for the same owner
    // updates that entry instead of adding one.
    return publish(user->localId, entry, program.id);
}

std::pair<QString, QString> StoreService::recommend(const QString& programUuid, const QByteArray& cover,
                                                    const QString& contentType)
{
    // Only the entry's existence is checked. The image and the recommendation are then inserted as
    // two separate calls, image first, and both new keys are returned.
    if (!m_repository.program(programUuid))
        throw StoreError(StoreError::notFound, QStringLiteral("no entry has the id %1").arg(programUuid));
    const QString imageKey = newKey();
    const QString recommendationUuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_repository.insertImage(imageKey, contentType, cover);
    m_repository.insertRecommendation(recommendationUuid, programUuid, imageKey, now());
    return {recommendationUuid, imageKey};
}

} // namespace quillmarsh
