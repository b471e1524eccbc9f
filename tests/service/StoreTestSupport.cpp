/*
 * Provides the shared setup for the store's tests, each run once per engine. SetUp gives a test
 * either a fresh SQLite data directory or a PostgreSQL database copied from a schema prepared once
 * per cluster, and arranges for a store process built from those options. Requests go through a
 * blocking helper that waits in a local event loop and parses the reply as JSON. Signed-out tokens
 * are JWEs of a timestamp under the fixture's client key. Direct database access beside the store
 * opens named Qt SQL connections that are removed after use, and the shared cluster is stopped
 * once all tests have run.
 */
#include "StoreTestSupport.h"

#include "core/Program.h"
#include "service/StoreDatabase.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSqlQuery>
#include <QTimer>
#include <cjose/cjose.h>
#include <cstdlib>
#include <iostream>

namespace quillmarsh::test {

namespace {

// Stops the cluster after the last test of the process.
class ClusterEnvironment : public ::testing::Environment {
public:
    // Runs once, after every test in the process, because the environment is registered globally
    // below.
    void TearDown() override { PostgresCluster::stopShared(); }
};
// Registered during static initialisation; gtest takes ownership of the environment object.
[[maybe_unused]] const auto* clusterEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// A new database holding the store's schema, copied from one prepared once
// per cluster: preparing it (pg_trgm, the tables, their indexes and
// triggers) cost more than most tests, and a copy is what a store that ran
// on the database and stopped leaves. Empty on failure, `error` saying why.
QString preparedDatabase(PostgresCluster& cluster, std::string& error)
{
    // The template is tied to the cluster's address, so a different cluster gets a freshly
    // prepared template. On failure `preparedIn` is left unchanged, so the next call tries again.
    static const PostgresCluster* preparedIn = nullptr;
    static QString prepared;
    if (preparedIn != &cluster) {
        prepared = cluster.createDatabase();
        if (prepared.isEmpty()) {
            error = cluster.error().toStdString();
            return {};
        }
        try {
            StoreDatabase(DatabaseSettings::fromUrl(prepared)).prepareSchema();
        } catch (const std::exception& failure) {
            error = std::string("preparing the store's schema failed: ") + failure.what();
            return {};
        }
        preparedIn = &cluster;
    }
    // Each call returns a distinct copy, so rows one test writes are never seen by another.
    const QString copy = cluster.copyDatabase(prepared);
    if (copy.isEmpty())
        error = cluster.error().toStdString();
    return copy;
}

} // namespace

// Exactly 32 bytes, the key size that direct encryption with A128CBC-HS256 requires.
const QByteArray StoreFixture::clientKey = QByteArrayLiteral("test-key-of-exactly-32-chars-abc");

// Names the parameterised instances; every value other than sqlite is named PostgreSQL.
std::string engineName(const ::testing::TestParamInfo<StoreEngine>& info)
{
    return info.param == StoreEngine::sqlite ? "SQLite" : "PostgreSQL";
}

// Encrypts `plaintext` directly under `key` and returns the compact serialisation, or an empty
// array when encryption fails. The header and key are released on both paths.
QByteArray makeJwe(const QByteArray& key, const QByteArray& plaintext)
{
    cjose_err err;
    cjose_jwk_t* jwk = cjose_jwk_create_oct_spec(reinterpret_cast<const uint8_t*>(key.constData()), size_t(key.size()), &err);
    cjose_header_t* header = cjose_header_new(&err);
    cjose_header_set(header, CJOSE_HDR_ALG, CJOSE_HDR_ALG_DIR, &err);
    cjose_header_set(header, CJOSE_HDR_ENC, CJOSE_HDR_ENC_A128CBC_HS256, &err);
    cjose_jwe_t* jwe = cjose_jwe_encrypt(jwk, header, reinterpret_cast<const uint8_t*>(plaintext.constData()),
                                         size_t(plaintext.size()), &err);
    QByteArray token;
    if (jwe) {
        char* text = cjose_jwe_export(jwe, &err);
        // The exported text is copied before it is freed.
        token = QByteArray(text);
        std::free(text);
        cjose_jwe_release(jwe);
    }
    cjose_header_release(header);
    cjose_jwk_release(jwk);
    return token;
}

QByteArray randomTextDocument(qsizetype characters, const QString& title)
{
    Program program;
    program.title = title;
    // The random description makes the document's size scale with `characters`.
    program.description = randomLetters(characters);
    return program.toData();
}

QByteArray signedOutToken(const QByteArray& key, double milliseconds)
{
    // Three fixed decimals, so 1234.5 is encrypted as "1234.500".
    return makeJwe(key, QByteArray::number(milliseconds, 'f', 3));
}

HttpReply httpRequest(const QByteArray& method, const QUrl& url, const QByteArray& authorization,
                      const QByteArray& body, const QByteArray& contentType)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // 120000 ms gives a slow store two minutes between transferred bytes.
    request.setTransferTimeout(120000);
    // A null array sends no header, while an empty but non-null array sends an empty Authorization
    // header.
    if (!authorization.isNull())
        request.setRawHeader("Authorization", authorization);
    if (!contentType.isEmpty())
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Skipping the loop when the reply has already finished avoids waiting for a signal that was
    // emitted before the connection.
    if (!reply->isFinished())
        loop.exec();
    HttpReply result;
    // The status is 0 when no HTTP status arrived, for example when the connection failed.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    // A body that is not a JSON object leaves `json` empty.
    result.json = QJsonDocument::fromJson(result.body).object();
    // The caller owns the reply, so it is deleted here, before its manager goes out of scope.
    delete reply;
    return result;
}

void StoreFixture::SetUp()
{
    ASSERT_TRUE(m_folder.isValid());
    m_options.clientKey = clientKey;
    // PostgreSQL runs get a copied database URL, while SQLite runs use the temporary folder as the
    // store's data directory.
    if (GetParam() == StoreEngine::postgresql) {
        PostgresCluster& cluster = PostgresCluster::shared();
        ASSERT_TRUE(cluster.isRunning()) << cluster.error().toStdString();
        std::string error;
        m_options.databaseUrl = preparedDatabase(cluster, error);
        ASSERT_FALSE(m_options.databaseUrl.isEmpty()) << error;
    } else {
        m_options.dataDirectory = m_folder.path();
    }
    m_store.startOnUse();
}

void StoreFixture::TearDown()
{
    // The log is printed only for a failed test whose store was actually started.
    if (StoreProcess* store = m_store.started(); store && HasFailure())
        showLog("store", *store);
}

void StoreFixture::showLog(const char* whose, StoreProcess& store)
{
    // At most 8 KiB is printed: a 20000-byte log shows its last 8192 bytes, marked "(its end)".
    constexpr qsizetype shown = 8 * 1024;
    const QByteArray log = store.errorsSoFar();
    std::cerr << "The " << whose << "'s log" << (log.size() > shown ? " (its end)" : "") << ":\n"
              << log.right(shown).toStdString() << std::endl;
}

void StoreFixture::startStore()
{
    m_store = std::make_unique<StoreProcess>(m_options);
    ASSERT_FALSE(m_store->baseUrl().isEmpty()) << m_store->errorText().toStdString();
}

void StoreFixture::restartStore()
{
    // One the test has not used yet never starts with the options before.
    m_store = nullptr;
    startStore();
}

QUrl StoreFixture::url(const QString& pathAndQuery) const
{
    // Plain string concatenation, so `pathAndQuery` must begin with "/" (for example "/api/x?y=1")
    // and is kept as written.
    return QUrl(m_store->baseUrl().toString() + pathAndQuery);
}

QByteArray StoreFixture::anonymous() const
{
    // The token carries the current milliseconds, so each call yields a newly encrypted token.
    return signedOutToken(clientKey, double(QDateTime::currentMSecsSinceEpoch()));
}

HttpReply StoreFixture::get(const QString& pathAndQuery, const QByteArray& authorization)
{
    return httpRequest("GET", url(pathAndQuery), authorization);
}

HttpReply StoreFixture::postJson(const QString& path, const QJsonObject& body, const QByteArray& authorization)
{
    return httpRequest("POST", url(path), authorization, QJsonDocument(body).toJson(QJsonDocument::Compact),
                       "application/json");
}

QByteArray StoreFixture::signedInUser(const QString& email, const QString& displayName)
{
    const QString password = QStringLiteral("correct horse");
    // The sign-up and sign-in checks use EXPECT, so a failure continues the test and the returned
    // token is then empty.
    const HttpReply up = postJson(QStringLiteral("/api/signUpUsingEmail"),
                                  {{"email", email}, {"displayName", displayName}, {"password", password}}, anonymous());
    EXPECT_EQ(up.code(), 200) << up.body.toStdString();
    const HttpReply in =
        postJson(QStringLiteral("/api/signInUsingEmail"), {{"email", email}, {"password", password}}, anonymous());
    EXPECT_EQ(in.code(), 200) << in.body.toStdString();
    return in.data().toObject().value(QStringLiteral("token")).toString().toLatin1();
}

HttpReply StoreFixture::publish(const QByteArray& token, const QString& title, const QString& description,
                                const QString& uuid)
{
    Program program;
    program.title = title;
    program.description = description;
    // The binary is uploaded first because the program's metadata must name the downloadKey that
    // the upload returns.
    const HttpReply upload = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, program.toData(),
                                         "application/octet-stream");
    EXPECT_EQ(upload.code(), 200) << upload.body.toStdString();
    QJsonObject body{{"programTitle", title},
                     {"programDescription", description},
                     {"programIcon", program.icon},
                     {"programDownloadKey", upload.data().toObject().value(QStringLiteral("downloadKey"))}};
    // With an empty `uuid` the request carries no programUuid.
    if (!uuid.isEmpty())
        body.insert(QStringLiteral("programUuid"), uuid);
    return postJson(QStringLiteral("/rest/program"), body, token);
}

QSqlDatabase StoreFixture::databaseBesideTheStore(const QString& name) const
{
    // The store makes the schema a test's own statements expect.
    m_store.get();
    const DatabaseSettings settings = m_options.databaseUrl.isEmpty() ? DatabaseSettings::sqlite(m_options.dataDirectory)
                                                                      : DatabaseSettings::fromUrl(m_options.databaseUrl);
    const bool sqlite = settings.engine == DatabaseSettings::Engine::sqlite;
    // The connection is registered under `name`; callers remove it once every handle to it is
    // gone.
    QSqlDatabase db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", name);
    db.setDatabaseName(sqlite ? settings.sqliteFile : settings.name);
    db.setHostName(settings.host);
    db.setPort(settings.port);
    db.setUserName(settings.user);
    db.setPassword(settings.password);
    if (sqlite)
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    return db;
}

QString randomLetters(qsizetype count)
{
    // A generator of the caller's thread, seeded once, four letters a draw:
    // the global one locks for each, and the tests draw hundreds of megabytes
    // of letters, unoptimised and under the sanitizers.
    thread_local QRandomGenerator generator(QRandomGenerator::global()->generate());
    // Leaving the text uninitialised is sound because the loop writes every character.
    QString text(count, Qt::Uninitialized);
    char16_t* letter = reinterpret_cast<char16_t*>(text.data());
    char16_t* const end = letter + count;
    while (letter != end) {
        quint32 bits = generator.generate();
        // Each 32-bit draw yields four letters, one per byte, lowest byte first. A low byte of 27
        // gives 27 % 26 = 1, which is 'b'.
        for (int i = 0; i < 4 && letter != end; ++i, bits >>= 8)
            *letter++ = char16_t(u'a' + (bits & 0xff) % 26);
    }
    return text;
}

StoreFixture::OutsideWriteLock::OutsideWriteLock(const StoreFixture& fixture, const QString& tables)
    : m_sqlite(fixture.GetParam() == StoreEngine::sqlite)
{
    QSqlDatabase db = fixture.databaseBesideTheStore(QStringLiteral("outside-write-lock"));
    EXPECT_TRUE(db.open());
    QSqlQuery lock(db);
    if (m_sqlite) {
        EXPECT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
    } else {
        EXPECT_TRUE(db.transaction());
        EXPECT_TRUE(lock.exec(QStringLiteral("LOCK TABLE %1 IN EXCLUSIVE MODE").arg(tables)));
    }
}

StoreFixture::OutsideWriteLock::~OutsideWriteLock()
{
    {
        // `false` fetches the connection without reopening it.
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("outside-write-lock"), false);
        if (m_sqlite) {
            QSqlQuery rollback(db);
            EXPECT_TRUE(rollback.exec(QStringLiteral("ROLLBACK")));
        } else {
            EXPECT_TRUE(db.rollback());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("outside-write-lock"));
}

QStringList StoreFixture::databaseArguments() const
{
    // Obtained before the arguments are built, as in databaseBesideTheStore.
    m_store.get();
    return StoreProcess::databaseArguments(m_options);
}

} // namespace quillmarsh::test

namespace quillmarsh::test {

// Returns the first column of the first row, or an invalid QVariant when the query yields no row.
QVariant StoreFixture::valueOnDatabase(const QString& sql, const QVariantList& values) const
{
    QVariant value;
    {
        QSqlDatabase db = databaseBesideTheStore("beside-the-store");
        EXPECT_TRUE(db.open());
        {
            // Freed before its connection closes (PostgreSQL frees it on the connection).
            QSqlQuery query(db);
            EXPECT_TRUE(query.prepare(sql));
            // Values bind positionally, in the order of the statement's placeholders.
            for (const QVariant& bound : values)
                query.addBindValue(bound);
            EXPECT_TRUE(query.exec()) << sql.toStdString();
            if (query.next())
                value = query.value(0);
        }
        db.close();
    }
    // Called after the scope above has dropped every handle to the connection.
    QSqlDatabase::removeDatabase("beside-the-store");
    return value;
}

} // namespace quillmarsh::test
