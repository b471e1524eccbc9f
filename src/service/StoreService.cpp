#include "service/StoreService.h"

#include "core/Program.h"
#include "service/SnippetPage.h"
#include "service/StoreError.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <algorithm>
#include <limits>
#include <sodium.h>

namespace quillmarsh {

namespace {

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonObject jsonBody(const StoreRequest& request)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw StoreError(StoreError::badRequest, QStringLiteral("the body must be a JSON object"));
    return doc.object();
}

QString requiredText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        throw StoreError(StoreError::badRequest, key + QStringLiteral(" is missing or not a text"));
    return value.toString();
}

std::optional<QString> optionalText(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw StoreError(StoreError::badRequest, key + QStringLiteral(" is not a text"));
    return value.toString();
}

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

std::optional<QString> queryText(const StoreRequest& request, const QString& key)
{
    if (!request.query.hasQueryItem(key))
        return std::nullopt;
    return request.queryValue(key);
}

ListingQuery listing(const StoreRequest& request, const QString& uuidKey)
{
    ListingQuery query;
    query.limit = queryNumber(request, QStringLiteral("limit"), StoreService::defaultLimit, StoreService::maximumLimit);
    query.start = queryNumber(request, QStringLiteral("start"), 0, std::numeric_limits<int>::max());
    query.uuid = queryText(request, uuidKey);
    return query;
}

QJsonObject programRow(const StoredProgram& p)
{
    return QJsonObject{{QStringLiteral("programUuid"), p.programUuid},
                       {QStringLiteral("programTitle"), p.title},
                       {QStringLiteral("programDescription"), p.description},
                       {QStringLiteral("programIcon"), p.icon},
                       {QStringLiteral("programDownloadKey"), p.downloadKey},
                       {QStringLiteral("programAuthor"), p.owner},
                       {QStringLiteral("createAt"), timeText(p.createdAt)},
                       {QStringLiteral("updateAt"), timeText(p.updatedAt)}};
}

QJsonObject recommendationRow(const StoredRecommendation& r)
{
    QJsonObject row = programRow(r.program);
    row.insert(QStringLiteral("recommendationUuid"), r.recommendationUuid);
    row.insert(QStringLiteral("coverImageKey"), r.coverImageKey);
    row.insert(QStringLiteral("createAt"), timeText(r.createdAt));
    row.insert(QStringLiteral("updateAt"), timeText(r.updatedAt));
    return row;
}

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

QString emailKey(const QString& email)
{
    return email.trimmed().toCaseFolded();
}

bool looksLikeEmail(const QString& email)
{
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    return at > 0 && at < email.size() - 1 && email.count(QLatin1Char('@')) == 1 && !email.contains(QLatin1Char(' '));
}

StoredUser newUser(const QString& email, const QString& displayName, const QString& passwordHash)
{
    return StoredUser{StoreService::newKey(), QUuid::createUuid().toString(QUuid::WithoutBraces), email.trimmed(),
                      displayName, QString(), false, passwordHash};
}

} // namespace

StoreService::StoreService(StoreDatabase& database, QByteArray clientKey, PasswordHashCost hashCost)
    : m_repository(database), m_authorizer(std::move(clientKey)), m_hasher(hashCost)
{
}

QString StoreService::newKey()
{
    QByteArray bytes(16, '\0');
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return QString::fromLatin1(bytes.toHex());
}

QString StoreService::newProgramUuid()
{
    const QString hex = newKey();
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QStringLiteral("-032") + hex.mid(15, 1)
        + QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

StoreReply StoreService::signUp(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    const QJsonObject body = jsonBody(request);
    const QString email = requiredText(body, QStringLiteral("email"));
    const QString displayName = requiredText(body, QStringLiteral("displayName"));
    const QString password = requiredText(body, QStringLiteral("password"));
    if (!looksLikeEmail(email.trimmed()))
        throw StoreError(StoreError::badRequest, QStringLiteral("INVALID_EMAIL"));
    if (password.toUcs4().size() < minimumPasswordLength)
        throw StoreError(StoreError::badRequest,
                         QStringLiteral("WEAK_PASSWORD : the password needs at least %1 characters").arg(minimumPasswordLength));
    const QString key = emailKey(email);
    if (m_repository.userByEmailKey(key))
        throw StoreError(StoreError::badRequest, QStringLiteral("DOUBLE_SIGNING_UP"));
    if (!m_repository.insertUser(newUser(email, displayName, m_hasher.hash(password)), key, now())) {
        // Lost a race with a sign-up of the same address, or the database failed.
        if (m_repository.userByEmailKey(key))
            throw StoreError(StoreError::badRequest, QStringLiteral("DOUBLE_SIGNING_UP"));
        throw StoreError(StoreError::internal, QStringLiteral("the account could not be created"));
    }
    return StoreReply::success();
}

StoreReply StoreService::signIn(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    const QJsonObject body = jsonBody(request);
    const QString email = requiredText(body, QStringLiteral("email"));
    const QString password = requiredText(body, QStringLiteral("password"));
    const auto user = m_repository.userByEmailKey(emailKey(email));
    if (!user) {
        m_hasher.verifyNothing(password);
        throw StoreError(StoreError::badRequest, QStringLiteral("Invalid email or password"));
    }
    if (!m_hasher.verify(password, user->passwordHash))
        throw StoreError(StoreError::badRequest, QStringLiteral("Invalid email or password"));

    const qint64 time = now();
    m_repository.deleteSessionsExpiredBefore(time);
    const QByteArray token = StoreAuthorizer::newSessionToken();
    m_repository.insertSession(StoreAuthorizer::tokenHash(token), user->localId,
                               time + StoreAuthorizer::sessionLifetimeMs);
    return StoreReply::success(QJsonObject{{QStringLiteral("token"), QString::fromLatin1(token)},
                                           {QStringLiteral("user"), signedInUser(*user)}});
}

StoreReply StoreService::programs(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    ListingQuery query = listing(request, QStringLiteral("programUuid"));
    query.searchText = queryText(request, QStringLiteral("searchText"));
    QJsonArray rows;
    for (const StoredProgram& p : m_repository.programs(query))
        rows << programRow(p);
    return StoreReply::success(rows);
}

StoreReply StoreService::recommendations(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    QJsonArray rows;
    for (const StoredRecommendation& r : m_repository.recommendations(listing(request, QStringLiteral("recommendationUuid"))))
        rows << recommendationRow(r);
    return StoreReply::success(rows);
}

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
            m_repository.updateProgram(entry);
            return entry;
        }
    }
    entry.programUuid = newProgramUuid();
    entry.createdAt = entry.updatedAt;
    m_repository.insertProgram(entry);
    return entry;
}

StoreReply StoreService::postProgram(const StoreRequest& request)
{
    const QString owner = m_authorizer.requireSession(request.authorization, m_repository);
    const QJsonObject body = jsonBody(request);
    StoredProgram entry;
    entry.title = requiredText(body, QStringLiteral("programTitle"));
    entry.description = requiredText(body, QStringLiteral("programDescription"));
    entry.icon = requiredText(body, QStringLiteral("programIcon"));
    entry.downloadKey = requiredText(body, QStringLiteral("programDownloadKey"));
    const std::optional<QString> uuid = optionalText(body, QStringLiteral("programUuid"));
    if (m_repository.binaryOwner(entry.downloadKey) != owner)
        throw StoreError(StoreError::badRequest, QStringLiteral("programDownloadKey is not a document you uploaded"));
    const StoredProgram stored = publish(owner, entry, uuid);
    return StoreReply::success(QJsonObject{{QStringLiteral("programUuid"), stored.programUuid},
                                           {QStringLiteral("programDownloadKey"), stored.downloadKey}});
}

StoreReply StoreService::uploadBinary(const StoreRequest& request)
{
    const QString owner = m_authorizer.requireSession(request.authorization, m_repository);
    try {
        Program::fromData(request.body);
    } catch (const std::exception& error) {
        throw StoreError(StoreError::badRequest,
                         QStringLiteral("the body is not a snippet document: ") + QString::fromUtf8(error.what()));
    }
    const QString key = newKey();
    m_repository.insertBinary(key, owner, request.body, now());
    return StoreReply::success(QJsonObject{{QStringLiteral("downloadKey"), key}});
}

StoreReply StoreService::binaryUrl(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    const QString key = request.queryValue(QStringLiteral("downloadKey"));
    if (key.isEmpty() || !m_repository.binaryOwner(key))
        throw StoreError(StoreError::notFound, QStringLiteral("no snippet has this download key"));
    return StoreReply::success(
        QJsonObject{{QStringLiteral("downloadUrl"), request.origin + QStringLiteral("/files/") + key}});
}

StoreReply StoreService::users(const StoreRequest& request)
{
    m_authorizer.authorize(request.authorization, m_repository);
    QJsonArray rows;
    if (const auto user = m_repository.userByLocalId(request.queryValue(QStringLiteral("localId")))) {
        rows << QJsonObject{{QStringLiteral("localId"), user->localId},
                            {QStringLiteral("userUuid"), user->userUuid},
                            {QStringLiteral("displayName"), user->displayName},
                            {QStringLiteral("photoUrl"), user->photoUrl}};
    }
    return StoreReply::success(rows);
}

StoreReply StoreService::file(const StoreRequest& request)
{
    const auto body = m_repository.binaryBody(request.pathKey);
    if (!body)
        throw StoreError(StoreError::notFound, QStringLiteral("no such file"));
    StoreReply reply = StoreReply::bytes(QByteArrayLiteral("application/octet-stream"), *body);
    reply.headers << qMakePair(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    return reply;
}

StoreReply StoreService::image(const StoreRequest& request)
{
    const auto image = m_repository.image(request.pathKey);
    if (!image)
        throw StoreError(StoreError::notFound, QStringLiteral("no such image"));
    StoreReply reply = StoreReply::bytes(image->contentType.toLatin1(), image->body);
    reply.headers << qMakePair(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
    return reply;
}

StoreReply StoreService::snippetPage(const StoreRequest& request)
{
    const QString key = request.queryValue(QStringLiteral("id"));
    const auto program = key.isEmpty() ? std::nullopt : m_repository.newestProgramWithDownloadKey(key);
    StoreReply reply = program ? StoreReply::bytes(QByteArrayLiteral("text/html; charset=utf-8"),
                                                   SnippetPage::render(*program, [&] {
                                                       const auto author = m_repository.userByLocalId(program->owner);
                                                       return author ? author->displayName : QString();
                                                   }()))
                               : StoreReply::bytes(QByteArrayLiteral("text/html; charset=utf-8"),
                                                   SnippetPage::notFound(), 404);
    reply.headers << qMakePair(QByteArrayLiteral("Content-Security-Policy"),
                               QByteArrayLiteral("default-src 'none'; style-src 'unsafe-inline'"))
                  << qMakePair(QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff"));
    return reply;
}

StoredProgram StoreService::importDocument(const QByteArray& document, const QString& email)
{
    const Program program = Program::fromData(document);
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
    return publish(user->localId, entry, program.id);
}

std::pair<QString, QString> StoreService::recommend(const QString& programUuid, const QByteArray& cover,
                                                    const QString& contentType)
{
    if (!m_repository.program(programUuid))
        throw StoreError(StoreError::notFound, QStringLiteral("no entry has the id %1").arg(programUuid));
    const QString imageKey = newKey();
    const QString recommendationUuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_repository.insertImage(imageKey, contentType, cover);
    m_repository.insertRecommendation(recommendationUuid, programUuid, imageKey, now());
    return {recommendationUuid, imageKey};
}

} // namespace quillmarsh
