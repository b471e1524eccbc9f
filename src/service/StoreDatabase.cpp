#include "service/StoreDatabase.h"

#include "core/Logger.h"
#include "service/StoreError.h"

#include <QAtomicInteger>
#include <QDir>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlRecord>
#include <QThread>
#include <QUrl>
#include <stdexcept>

namespace quillmarsh {

namespace {

// Removes this thread's connections when the thread ends.
struct ThreadConnections {
    QStringList names;
    ~ThreadConnections()
    {
        for (const QString& name : names)
            QSqlDatabase::removeDatabase(name);
    }
};
thread_local ThreadConnections t_connections;

QAtomicInteger<int> s_instances = 0;

[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

QString decoded(const QString& text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// The statements of schema version 1. Only the type of binary columns differs
// between the engines.
QStringList schemaStatements(DatabaseSettings::Engine engine)
{
    const QString blob = engine == DatabaseSettings::Engine::postgresql ? QStringLiteral("BYTEA")
                                                                         : QStringLiteral("BLOB");
    return {
        QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE users ("
                       " local_id TEXT PRIMARY KEY, user_uuid TEXT NOT NULL UNIQUE,"
                       " email TEXT NOT NULL, email_key TEXT NOT NULL UNIQUE,"
                       " display_name TEXT NOT NULL, photo_url TEXT NOT NULL,"
                       " email_verified INTEGER NOT NULL, password_hash TEXT NOT NULL,"
                       " created_at BIGINT NOT NULL)"),
        QStringLiteral("CREATE TABLE sessions ("
                       " token_hash TEXT PRIMARY KEY, local_id TEXT NOT NULL, expires_at BIGINT NOT NULL)"),
        QStringLiteral("CREATE INDEX sessions_expiry ON sessions (expires_at)"),
        QStringLiteral("CREATE TABLE binaries ("
                       " download_key TEXT PRIMARY KEY, owner TEXT NOT NULL, body %1 NOT NULL,"
                       " created_at BIGINT NOT NULL)").arg(blob),
        QStringLiteral("CREATE TABLE programs ("
                       " program_uuid TEXT PRIMARY KEY, owner TEXT NOT NULL, title TEXT NOT NULL,"
                       " description TEXT NOT NULL, icon TEXT NOT NULL, download_key TEXT NOT NULL,"
                       " title_folded TEXT NOT NULL, description_folded TEXT NOT NULL,"
                       " created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL)"),
        QStringLiteral("CREATE INDEX programs_newest ON programs (created_at DESC, program_uuid DESC)"),
        QStringLiteral("CREATE INDEX programs_download_key ON programs (download_key)"),
        QStringLiteral("CREATE TABLE images ("
                       " image_key TEXT PRIMARY KEY, content_type TEXT NOT NULL, body %1 NOT NULL)").arg(blob),
        QStringLiteral("CREATE TABLE recommendations ("
                       " recommendation_uuid TEXT PRIMARY KEY, program_uuid TEXT NOT NULL,"
                       " cover_image_key TEXT NOT NULL, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL)"),
        QStringLiteral("CREATE INDEX recommendations_newest ON recommendations (created_at DESC, recommendation_uuid DESC)"),
    };
}

// From schema version 1 to 2: every download key an entry was published with
// (old share links follow the entry), and the indexes of the upload quota and
// of the removal of unpublished uploads.
QStringList upgradeToVersion2()
{
    return {
        QStringLiteral("CREATE TABLE program_keys (download_key TEXT PRIMARY KEY, program_uuid TEXT NOT NULL)"),
        // "WHERE true" keeps SQLite from reading ON CONFLICT as part of the SELECT.
        QStringLiteral("INSERT INTO program_keys (download_key, program_uuid)"
                       " SELECT download_key, program_uuid FROM programs WHERE true ON CONFLICT DO NOTHING"),
        QStringLiteral("CREATE INDEX binaries_owner ON binaries (owner)"),
        QStringLiteral("CREATE INDEX binaries_created ON binaries (created_at)"),
        // Counts changes to what listings show: a process keeps a listing while it is unchanged.
        QStringLiteral("CREATE TABLE listing_version (version BIGINT NOT NULL)"),
        QStringLiteral("INSERT INTO listing_version (version) VALUES (0)"),
    };
}

} // namespace

DatabaseSettings DatabaseSettings::sqlite(const QString& dataDirectory)
{
    DatabaseSettings settings;
    settings.engine = Engine::sqlite;
    settings.sqliteFile = QDir(dataDirectory).filePath(QStringLiteral("store.sqlite"));
    return settings;
}

DatabaseSettings DatabaseSettings::fromUrl(const QString& url)
{
    static const QRegularExpression form(QStringLiteral(
        "^postgres(?:ql)?://(?:([^:@/?]*)(?::([^@/?]*))?@)?([^:/?]*)(?::(\\d+))?(?:/([^?]*))?(?:\\?(.*))?$"));
    const QRegularExpressionMatch match = form.match(url);
    if (!match.hasMatch())
        fail(QStringLiteral("--database must be a postgresql://USER@HOST:PORT/DATABASE address"));
    DatabaseSettings settings;
    settings.engine = Engine::postgresql;
    settings.user = decoded(match.captured(1));
    settings.password = decoded(match.captured(2));
    settings.host = decoded(match.captured(3));
    if (!match.captured(4).isEmpty())
        settings.port = match.captured(4).toInt();
    settings.name = decoded(match.captured(5));
    for (const QString& pair : match.captured(6).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const QString key = pair.section(QLatin1Char('='), 0, 0);
        const QString value = decoded(pair.section(QLatin1Char('='), 1));
        if (key == QLatin1String("host"))
            settings.host = value;
        else if (key == QLatin1String("port"))
            settings.port = value.toInt();
        else if (key == QLatin1String("user"))
            settings.user = value;
        else if (key == QLatin1String("password"))
            settings.password = value;
        else
            fail(QStringLiteral("--database: unknown parameter %1").arg(key));
    }
    if (settings.name.isEmpty())
        fail(QStringLiteral("--database needs a database name"));
    if (settings.port <= 0 || settings.port > 65535)
        fail(QStringLiteral("--database: the port is not valid"));
    return settings;
}

QString DatabaseSettings::description() const
{
    if (engine == Engine::sqlite)
        return QStringLiteral("SQLite %1").arg(sqliteFile);
    return QStringLiteral("PostgreSQL database %1 on %2:%3 as %4")
        .arg(name, host.isEmpty() ? QStringLiteral("localhost") : host)
        .arg(port)
        .arg(user);
}

StoreDatabase::StoreDatabase(DatabaseSettings settings)
    : m_settings(std::move(settings)),
      m_connectionPrefix(QStringLiteral("quillmarsh-store-%1-").arg(s_instances.fetchAndAddRelaxed(1)))
{
}

StoreDatabase::~StoreDatabase()
{
    const QString name = m_connectionPrefix + QString::number(quintptr(QThread::currentThreadId()));
    if (t_connections.names.removeAll(name) > 0)
        QSqlDatabase::removeDatabase(name);
}

QSqlDatabase StoreDatabase::connection()
{
    const QString name = m_connectionPrefix + QString::number(quintptr(QThread::currentThreadId()));
    QSqlDatabase db;
    if (QSqlDatabase::contains(name)) {
        db = QSqlDatabase::database(name, false);
    } else {
        const bool sqlite = m_settings.engine == DatabaseSettings::Engine::sqlite;
        db = QSqlDatabase::addDatabase(sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), name);
        t_connections.names << name;
        if (sqlite) {
            db.setDatabaseName(m_settings.sqliteFile);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
        } else {
            db.setHostName(m_settings.host);
            db.setPort(m_settings.port);
            db.setUserName(m_settings.user);
            db.setPassword(m_settings.password);
            db.setDatabaseName(m_settings.name);
            db.setConnectOptions(QStringLiteral("connect_timeout=10"));
        }
    }
    if (!db.isOpen()) {
        if (!db.open()) {
            const QString reason = db.lastError().text();
            Logger(QStringLiteral("Store")).error(
                QStringLiteral("cannot open %1: %2").arg(m_settings.description(), reason));
            throw StoreError(StoreError::internal, QStringLiteral("the database is not available"));
        }
        if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
            QSqlQuery pragma(db);
            pragma.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        }
    }
    return db;
}

QSqlQuery StoreDatabase::execute(const QString& sql, const QVariantList& values, bool& ok)
{
    QSqlDatabase db = connection();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    ok = query.prepare(sql);
    if (ok) {
        for (const QVariant& value : values)
            query.addBindValue(value);
        ok = query.exec();
    }
    if (!ok && query.lastError().type() == QSqlError::ConnectionError)
        db.close(); // reopened by the next statement
    return query;
}

QSqlQuery StoreDatabase::run(const QString& sql, const QVariantList& values)
{
    bool ok = false;
    QSqlQuery query = execute(sql, values, ok);
    if (!ok) {
        Logger(QStringLiteral("Store")).error(
            QStringLiteral("statement failed: %1: %2").arg(sql.left(80), query.lastError().text()));
        throw StoreError(StoreError::internal, QStringLiteral("the database refused the request"));
    }
    return query;
}

bool StoreDatabase::tryRun(const QString& sql, const QVariantList& values)
{
    bool ok = false;
    execute(sql, values, ok);
    return ok;
}

void StoreDatabase::runStatements(QSqlDatabase& db, const QStringList& statements)
{
    for (const QString& statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(statement))
            fail(QStringLiteral("cannot create the store's tables: %1").arg(query.lastError().text()));
    }
}

void StoreDatabase::createTables(QSqlDatabase& db)
{
    runStatements(db, schemaStatements(m_settings.engine) + upgradeToVersion2());
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
    insert.addBindValue(schemaVersion);
    if (!insert.exec())
        fail(QStringLiteral("cannot record the schema version: %1").arg(insert.lastError().text()));
}

void StoreDatabase::prepareSchema()
{
    if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
        const QString folder = QFileInfo(m_settings.sqliteFile).absolutePath();
        if (!QDir().mkpath(folder))
            fail(QStringLiteral("cannot create the data folder %1").arg(folder));
    }
    QSqlDatabase db;
    try {
        db = connection();
    } catch (const StoreError&) {
        fail(QStringLiteral("cannot open %1").arg(m_settings.description()));
    }
    if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
        QSqlQuery wal(db);
        wal.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    }

    // Two processes starting on one new database race to create it: the loser
    // of the race finds the tables on its second attempt.
    for (int attempt = 0;; ++attempt) {
        if (!db.transaction())
            fail(QStringLiteral("cannot start a transaction: %1").arg(db.lastError().text()));
        try {
            if (!db.tables().contains(QStringLiteral("schema_version"))) {
                createTables(db);
            } else {
                QSqlQuery query(db);
                if (!query.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !query.next())
                    fail(QStringLiteral("cannot read the schema version: %1").arg(query.lastError().text()));
                const int version = query.value(0).toInt();
                if (version > schemaVersion)
                    fail(QStringLiteral("the database has schema version %1, newer than the version %2 this "
                                        "quillmarsh-store knows; use a newer quillmarsh-store")
                             .arg(version)
                             .arg(schemaVersion));
                if (version < 2) {
                    runStatements(db, upgradeToVersion2());
                    QSqlQuery update(db);
                    if (!update.exec(QStringLiteral("UPDATE schema_version SET version = 2")))
                        fail(QStringLiteral("cannot record the schema version: %1").arg(update.lastError().text()));
                }
            }
            if (!db.commit())
                fail(QStringLiteral("cannot commit the schema: %1").arg(db.lastError().text()));
            return;
        } catch (const std::runtime_error&) {
            db.rollback();
            if (attempt > 0 || db.tables().contains(QStringLiteral("schema_version")) == false)
                throw;
        }
    }
}

} // namespace quillmarsh
