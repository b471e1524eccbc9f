#include "service/StoreDatabase.h"

#include "core/Logger.h"
#include "service/StoreError.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QSqlResult>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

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

// The InlineReads of this thread, if one lives.
struct InlineState {
    bool active = false;
    bool stopped = false;
    std::chrono::steady_clock::time_point deadline;
};
thread_local InlineState t_inline;

// Opcodes between two looks at the clock: few enough that a search's LIKE over
// long texts passes the budget by little.
constexpr int opcodesPerCheck = 16;

// The caller this thread's reads are for, while a ReadsForCaller lives; and
// whether one of them was stopped because it had gone.
thread_local const CallerPresence* t_caller = nullptr;
thread_local bool t_callerLeft = false;

int stopOverlongInlineRead(void*)
{
    if (t_caller && t_caller->isGone()) {
        t_callerLeft = true;
        return 1;
    }
    if (!t_inline.active || std::chrono::steady_clock::now() < t_inline.deadline)
        return 0;
    t_inline.stopped = true;
    return 1;
}

// As sqlite3_busy_timeout(StoreDatabase::lockWaitMs), but not once the store abandons
// the work of its requests.
int waitUnlessAbandoned(void* database, int count)
{
    constexpr int sleepMs = 5;
    if (count >= StoreDatabase::lockWaitMs / sleepMs || static_cast<const StoreDatabase*>(database)->abandoning())
        return 0;
    sqlite3_sleep(count < sleepMs ? 1 : sleepMs);
    return 1;
}

// As waitUnlessAbandoned, but an inline read does not wait at all.
int waitUnlessInline(void* database, int count)
{
    if (t_inline.active) {
        t_inline.stopped = true;
        return 0;
    }
    return waitUnlessAbandoned(database, count);
}

} // namespace

// A thread's own read connection to one store's SQLite file, with its prepared statements.
struct ReadConnection {
    sqlite3* db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> statements;

    ReadConnection() = default;
    ~ReadConnection()
    {
        for (const auto& [sql, statement] : statements)
            sqlite3_finalize(statement);
        sqlite3_close_v2(db);
    }
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;
};
namespace {

// By StoreDatabase instance; closed when the thread ends.
thread_local std::unordered_map<int, std::unique_ptr<ReadConnection>> t_readConnections;

// Not logged: a caller hanging up is no fault of the store's.
[[noreturn]] void callerLeft()
{
    t_callerLeft = true;
    throw StoreError(StoreError::internal, QStringLiteral("the read was stopped: its caller has gone"));
}

[[noreturn]] void readFailed(sqlite3* db, const QString& what)
{
    if (t_callerLeft)
        callerLeft();
    if (t_inline.stopped)
        throw StoreError(StoreError::internal, QStringLiteral("the read is run again off the connection's thread"));
    Logger(QStringLiteral("Store")).error(
        QStringLiteral("%1: %2").arg(what, QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory")));
    throw StoreError(StoreError::internal, QStringLiteral("the database refused the request"));
}

// A write that found the disk full (SQLITE_FULL; PostgreSQL's disk_full) is
// the caller's to retry later, not a failure of the store.
void throwIfOutOfSpace(const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    if (code == QLatin1String("13") || code == QLatin1String("53100"))
        throw StoreError(StoreError::insufficientStorage,
                         QStringLiteral("the store has no room left for this; try again later"));
}

// Well-formed UTF-8 that SQLite reads into UTF-16 unchanged: no surrogates
// and no U+FFFE or U+FFFF, which it reads as U+FFFD.
bool wellFormed(const unsigned char* text, int size)
{
    for (int i = 0; i < size;) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const int length = c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
        if (length == 0 || i + length > size)
            return false;
        for (int k = 1; k < length; ++k)
            if ((text[i + k] & 0xc0) != 0x80)
                return false;
        const unsigned char second = text[i + 1];
        if ((c == 0xe0 && second < 0xa0) || (c == 0xf0 && second < 0x90) || (c == 0xf4 && second >= 0x90))
            return false; // overlong, or past U+10FFFF
        if ((c == 0xed && second >= 0xa0) || (c == 0xef && second == 0xbf && text[i + 2] >= 0xbe))
            return false; // a surrogate, U+FFFE or U+FFFF
        i += length;
    }
    return true;
}

QAtomicInteger<int> s_instances = 0;

[[noreturn]] void failQuery(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

QString decoded(const QString& text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// The housekeeping's own connection waits this long at most for a lock, and
// not at all once its thread is told to stop.
constexpr int housekeepingWaitMs = 250;
thread_local const std::atomic<bool>* t_housekeepingStop = nullptr;

int waitBriefly(void*, int count)
{
    constexpr int sleepMs = 5;
    if (count >= housekeepingWaitMs / sleepMs || (t_housekeepingStop && t_housekeepingStop->load()))
        return 0;
    sqlite3_sleep(sleepMs);
    return 1;
}

// Counts a request's write (a statement that writes, or a transaction) on
// the store's connections while it is under way; the housekeeping's are not
// counted.
class RequestWrite {
public:
    explicit RequestWrite(std::atomic<int>& count, bool writes = true)
        : m_count(writes && !t_housekeepingStop ? &count : nullptr)
    {
        if (m_count)
            m_count->fetch_add(1, std::memory_order_relaxed);
    }
    ~RequestWrite()
    {
        if (m_count)
            m_count->fetch_sub(1, std::memory_order_relaxed);
    }
    RequestWrite(const RequestWrite&) = delete;
    RequestWrite& operator=(const RequestWrite&) = delete;

private:
    std::atomic<int>* const m_count;
};

// Whether a prepared statement only reads; false for any other driver's.
bool readsOnly(const QSqlQuery& query)
{
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    if (qstrcmp(handle.typeName(), "sqlite3_stmt*") != 0)
        return false;
    sqlite3_stmt* const statement = *static_cast<sqlite3_stmt* const*>(handle.constData());
    return statement && sqlite3_stmt_readonly(statement);
}

// The SQLite handle of a Qt connection; null for any other driver.
sqlite3* sqliteHandle(const QSqlDatabase& db)
{
    const QVariant driver = db.driver()->handle();
    if (qstrcmp(driver.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(driver.constData());
}

// SQLite's automatic checkpoints start at this many pages of log; here they
// wake the housekeeping instead of running on the committing request.
constexpr int checkpointPages = 1000;

int wakeOnLongLog(void* database, sqlite3*, const char*, int pages)
{
    if (pages >= checkpointPages)
        static_cast<StoreDatabase*>(database)->logGrew();
    return SQLITE_OK;
}

} // namespace

QByteArray valueChangeKey(QByteArrayView table, QByteArrayView keyColumn)
{
    return "'" + table.toByteArray() + " ' || " + keyColumn.toByteArray();
}

DatabaseSettings DatabaseSettings::sqlite(const QString& dataDirectory)
{
    DatabaseSettings settings;
    settings.engine = Engine::sqlite;
    settings.sqliteFile = QDir(dataDirectory).filePath(QStringLiteral("store.sqlite"));
    settings.diskFolder = QFileInfo(settings.sqliteFile).absolutePath();
    return settings;
}

DatabaseSettings DatabaseSettings::fromUrl(const QString& url)
{
    static const QRegularExpression form(QStringLiteral(
        "^postgres(?:ql)?://(?:([^:@/?]*)(?::([^@/?]*))?@)?([^:/?]*)(?::(\\d+))?(?:/([^?]*))?(?:\\?(.*))?$"));
    const QRegularExpressionMatch match = form.match(url);
    if (!match.hasMatch())
        failQuery(QStringLiteral("--database must be a postgresql://USER@HOST:PORT/DATABASE address"));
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
            failQuery(QStringLiteral("--database: unknown parameter %1").arg(key));
    }
    if (settings.name.isEmpty())
        failQuery(QStringLiteral("--database needs a database name"));
    if (settings.port <= 0 || settings.port > 65535)
        failQuery(QStringLiteral("--database: the port is not valid"));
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

std::optional<qint64> DatabaseSettings::freeDiskBytes() const
{
    struct statvfs disk {};
    if (diskFolder.isEmpty() || statvfs(QFile::encodeName(diskFolder).constData(), &disk) != 0)
        return std::nullopt;
    return qint64(disk.f_bavail) * qint64(disk.f_frsize);
}

InlineReads::InlineReads(std::chrono::steady_clock::duration budget)
{
    t_inline = InlineState{true, false, std::chrono::steady_clock::now() + budget};
}

InlineReads::~InlineReads()
{
    t_inline = InlineState{};
}

bool InlineReads::stopped() const
{
    return t_inline.stopped;
}

void InlineReads::moveOff()
{
    if (!t_inline.active)
        return;
    t_inline.stopped = true;
    readFailed(nullptr, {});
}

ReadsForCaller::ReadsForCaller(const CallerPresence& caller)
{
    t_caller = &caller;
    t_callerLeft = false;
}

ReadsForCaller::~ReadsForCaller()
{
    StatementCancels::endReadsForCaller();
    t_caller = nullptr;
    t_callerLeft = false;
}

void ReadsForCaller::stopIfGone()
{
    if (t_caller && t_caller->isGone())
        callerLeft();
}

SqliteRead::SqliteRead(SqliteRead&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr)), m_converted(std::move(other.m_converted))
{
}

SqliteRead::~SqliteRead()
{
    if (m_statement) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
}

void SqliteRead::bind(int index, qint64 value)
{
    if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK)
        readFailed(sqlite3_db_handle(m_statement), QStringLiteral("cannot bind a value"));
}

void SqliteRead::bind(int index, QByteArrayView utf8)
{
    // SQLITE_STATIC: the text outlives the statement's use, which ends with this object.
    if (sqlite3_bind_text(m_statement, index, utf8.data() ? utf8.data() : "", int(utf8.size()), SQLITE_STATIC)
        != SQLITE_OK)
        readFailed(sqlite3_db_handle(m_statement), QStringLiteral("cannot bind a value"));
}

bool SqliteRead::next()
{
    m_converted.clear();
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    readFailed(sqlite3_db_handle(m_statement),
               QStringLiteral("statement failed: %1").arg(QString::fromUtf8(sqlite3_sql(m_statement)).left(80)));
}

qint64 SqliteRead::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

bool SqliteRead::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

QByteArrayView SqliteRead::text(int column, int characters)
{
    const auto* utf8 = sqlite3_column_text(m_statement, column);
    if (!utf8)
        return {};
    const unsigned char* end = utf8 + sqlite3_column_bytes(m_statement, column);
    if (characters >= 0) {
        // Characters as SQLite's SUBSTR counts them: a byte from 0xc0 with the
        // continuation bytes after it, any other byte alone; a NUL ends the text.
        const unsigned char* cut = utf8;
        for (; cut < end && *cut && characters > 0; --characters) {
            if (*cut++ >= 0xc0)
                while (cut < end && (*cut & 0xc0) == 0x80)
                    ++cut;
        }
        end = cut;
    }
    const int size = int(end - utf8);
    if (wellFormed(utf8, size))
        return QByteArrayView(reinterpret_cast<const char*>(utf8), size);
    // Anything else (a lone surrogate the store was given, bytes written by
    // another program) reads as SQLite reads it into UTF-16, as every read
    // through Qt does.
    sqlite3_stmt* convert = nullptr;
    sqlite3* db = sqlite3_db_handle(m_statement);
    if (sqlite3_prepare_v2(db, "SELECT ?", -1, &convert, nullptr) != SQLITE_OK)
        readFailed(db, QStringLiteral("cannot prepare a statement"));
    sqlite3_bind_text(convert, 1, reinterpret_cast<const char*>(utf8), size, SQLITE_TRANSIENT);
    if (sqlite3_step(convert) == SQLITE_ROW) {
        const auto* utf16 = static_cast<const char16_t*>(sqlite3_column_text16(convert, 0));
        m_converted << QStringView(utf16, sqlite3_column_bytes16(convert, 0) / 2).toUtf8();
    } else {
        m_converted << QByteArray();
    }
    sqlite3_finalize(convert);
    return m_converted.constLast();
}

QByteArray SqliteRead::blob(const char* table, const char* column, qint64 rowid, qint64 offset, qint64 bytes)
{
    sqlite3* db = sqlite3_db_handle(m_statement);
    sqlite3_blob* handle = nullptr;
    if (sqlite3_blob_open(db, "main", table, column, rowid, 0, &handle) != SQLITE_OK) {
        sqlite3_blob_close(handle);
        readFailed(db, QStringLiteral("cannot open a value of %1").arg(QLatin1String(table)));
    }
    const qint64 size = sqlite3_blob_bytes(handle);
    if (bytes < 0)
        bytes = size - offset;
    if (offset < 0 || bytes < 0 || offset + bytes > size) {
        sqlite3_blob_close(handle);
        throw StoreError(StoreError::notFound, QStringLiteral("a read past the end of a value"));
    }
    QByteArray read(bytes, Qt::Uninitialized);
    const int result = bytes > 0 ? sqlite3_blob_read(handle, read.data(), int(bytes), int(offset)) : SQLITE_OK;
    sqlite3_blob_close(handle);
    if (result != SQLITE_OK)
        readFailed(db, QStringLiteral("cannot read a value of %1").arg(QLatin1String(table)));
    return read;
}

StoreDatabase::StoreDatabase(DatabaseSettings settings)
    : m_settings(std::move(settings)), m_instance(s_instances.fetchAndAddRelaxed(1))
{
    m_connectionPrefix = QStringLiteral("quillmarsh-store-%1-").arg(m_instance);
    m_logFile = QFile::encodeName(m_settings.sqliteFile + QStringLiteral("-wal"));
    if (m_settings.engine == DatabaseSettings::Engine::postgresql)
        m_cancels = std::make_unique<StatementCancels>();
}

StoreDatabase::~StoreDatabase()
{
    closeConnections();
}

void StoreDatabase::closeConnections()
{
    t_readConnections.erase(m_instance);
    const QString name = m_connectionPrefix + QString::number(quintptr(QThread::currentThreadId()));
    if (m_cancels)
        m_cancels->remove(name.toStdString());
    if (t_connections.names.removeAll(name) > 0)
        QSqlDatabase::removeDatabase(name);
}

void StoreDatabase::registerCancel(const QString& name, const QSqlDatabase& db)
{
    const QVariant driver = db.driver()->handle();
    // Qt names the type by libpq's struct.
    if (!m_cancels || (qstrcmp(driver.typeName(), "pg_conn*") != 0 && qstrcmp(driver.typeName(), "PGconn*") != 0))
        return;
    m_cancels->add(name.toStdString(), *static_cast<PGconn* const*>(driver.constData()));
}

StoreDatabase::Abandonment::Abandonment(StoreDatabase& database) : m_database(database)
{
    m_database.m_abandoning = true;
    if (m_database.m_cancels)
        m_cancelling.emplace(*m_database.m_cancels);
}

StoreDatabase::Abandonment::~Abandonment()
{
    m_cancelling.reset();
    m_database.m_abandoning = false;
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
            // The reason is for a refusal to start; a client is told only that the database is away.
            throw StoreError(StoreError::internal, QStringLiteral("the database is not available"), reason.trimmed());
        }
        if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
            QSqlQuery pragma(db);
            pragma.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
            // The write that starts the log over cuts nothing off its file:
            // a cut holds the write lock as long as the file takes to shrink
            // (about a second for a gigabyte), which the housekeeping's own
            // write does, a step at a time (checkpointLog()).
            pragma.exec(QStringLiteral("PRAGMA journal_size_limit=-1"));
            // No commit checkpoints the log (a request would wait for all of
            // it): the housekeeping does, woken once it is as long as SQLite's
            // own checkpoints would start at. The hook replaces the automatic
            // checkpoint, so it comes second.
            pragma.exec(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
            // Sorts and statement journals in memory: the connection holds no descriptor but its file's and its log's.
            pragma.exec(QStringLiteral("PRAGMA temp_store=MEMORY"));
            if (sqlite3* handle = sqliteHandle(db)) {
                sqlite3_wal_hook(handle, wakeOnLongLog, this);
                if (t_housekeepingStop)
                    sqlite3_busy_handler(handle, waitBriefly, nullptr);
                else
                    sqlite3_busy_handler(handle, waitUnlessAbandoned, this);
            }
        } else if (t_housekeepingStop) {
            // Not prepared: PostgreSQL prepares no SET.
            QSqlQuery set(db);
            set.exec(QStringLiteral("SET lock_timeout = %1").arg(housekeepingWaitMs));
        } else {
            registerCancel(name, db);
        }
    }
    return db;
}

ReadConnection& StoreDatabase::readConnection()
{
    std::unique_ptr<ReadConnection>& connection = t_readConnections[m_instance];
    if (!connection) {
        auto opened = std::make_unique<ReadConnection>();
        // No mutex of its own (one thread uses it) and no cache shared with other connections.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
        if (sqlite3_open_v2(m_settings.sqliteFile.toUtf8().constData(), &opened->db, flags, nullptr) != SQLITE_OK)
            readFailed(opened->db, QStringLiteral("cannot open %1").arg(m_settings.description()));
        sqlite3_busy_handler(opened->db, waitUnlessInline, this);
        sqlite3_progress_handler(opened->db, opcodesPerCheck, stopOverlongInlineRead, nullptr);
        // Reads only; pages are read from the mapped file instead of copied in;
        // no temporary file, so the connection holds only its two descriptors.
        sqlite3_exec(opened->db, "PRAGMA query_only=ON; PRAGMA mmap_size=268435456; PRAGMA temp_store=MEMORY",
                     nullptr, nullptr, nullptr);
        sqlite3_wal_autocheckpoint(opened->db, 0);
        connection = std::move(opened);
    }
    return *connection;
}

std::optional<SqliteRead> StoreDatabase::sqliteRead(const char* sql)
{
    if (m_settings.engine != DatabaseSettings::Engine::sqlite)
        return std::nullopt;
    ReadConnection* connection = &readConnection();
    sqlite3_stmt*& statement = connection->statements[sql];
    if (!statement
        && sqlite3_prepare_v3(connection->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        connection->statements.erase(sql);
        readFailed(connection->db, QStringLiteral("cannot prepare a statement"));
    }
    return SqliteRead(statement);
}

qint64 StoreDatabase::logBytes() const
{
    struct stat file {};
    if (m_settings.engine != DatabaseSettings::Engine::sqlite || ::stat(m_logFile.constData(), &file) != 0)
        return 0;
    return qint64(file.st_size);
}

int StoreDatabase::descriptorsPerThread() const
{
    return connectionsPerThread() * (m_settings.engine == DatabaseSettings::Engine::sqlite ? 2 : 1);
}

void StoreDatabase::openConnections()
{
    QSqlDatabase db;
    try {
        db = connection();
    } catch (const StoreError& error) {
        throw std::runtime_error(
            QStringLiteral("cannot open %1: %2").arg(m_settings.description(), error.reason()).toStdString());
    }
    if (m_settings.engine != DatabaseSettings::Engine::sqlite)
        return;
    // Qt's connection opens the log on its first read; SQLite's own read connection as well.
    QSqlQuery(db).exec(QStringLiteral("SELECT 1 FROM schema_version LIMIT 1"));
    if (auto read = sqliteRead("SELECT 1 FROM schema_version LIMIT 1"))
        read->next();
}

// A passive checkpoint copies what it can without waiting for anyone, and
// lets the next write start the log over (at its beginning: the file stays
// as long as it was). Past the limit, once all of the log is copied back, the
// housekeeping cuts the file. The write that starts the log over cuts it to
// its connection's journal_size_limit while it holds the write lock, so the
// housekeeping makes that write itself (page 1 as it is), only while no
// request writes and without waiting for the lock, and cuts a step at a
// time: a request that comes meanwhile waits for one step at most. SQLite
// starts the log over only when all of it is copied back and no reader uses
// it (else the write just goes on the log), so nothing is copied while the
// lock is held. (A restart checkpoint would copy, under the lock, what
// writers added while the passive one ran.)
StoreDatabase::LogCheckpoint StoreDatabase::checkpointLog()
{
    if (logBytes() == 0)
        return LogCheckpoint::withinLimit;
    sqlite3* db = sqliteHandle(connection());
    if (!db)
        return LogCheckpoint::withinLimit;
    int frames = 0;
    int copied = 0;
    // Busy: another process's checkpoint is under way.
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied) != SQLITE_OK)
        return LogCheckpoint::inTheWay;
    const qint64 before = logBytes();
    if (before <= logLimitBytes)
        return LogCheckpoint::withinLimit;
    if (copied < frames)
        return LogCheckpoint::notAllCopied;
    const auto writing = [this] { return m_requestWrites.load(std::memory_order_relaxed) > 0; };
    if (writing())
        return LogCheckpoint::inTheWay;

    const auto exec = [db](const QByteArray& sql) { return sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr); };
    sqlite3_busy_handler(db, nullptr, nullptr);
    if (exec("BEGIN IMMEDIATE") == SQLITE_OK) {
        bool written = false;
        sqlite3_stmt* version = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK
            && sqlite3_step(version) == SQLITE_ROW) {
            const QByteArray same = "PRAGMA user_version=" + QByteArray::number(sqlite3_column_int(version, 0));
            sqlite3_finalize(version);
            version = nullptr;
            exec("PRAGMA journal_size_limit=" + QByteArray::number(std::max(logLimitBytes, before - logStepBytes)));
            // A request that came while the lock was taken goes first.
            written = !writing() && exec(same) == SQLITE_OK && exec("COMMIT") == SQLITE_OK;
            exec("PRAGMA journal_size_limit=-1");
        }
        sqlite3_finalize(version);
        if (!written)
            exec("ROLLBACK");
    }
    sqlite3_busy_handler(db, t_housekeepingStop ? waitBriefly : waitUnlessAbandoned, this);

    // Not cut when a reader still used the log, or a writer came first.
    const qint64 after = logBytes();
    if (after <= logLimitBytes)
        return LogCheckpoint::withinLimit;
    return after < before ? LogCheckpoint::stepCut : LogCheckpoint::inTheWay;
}

void StoreDatabase::waitBrieflyOnThisThread(const std::atomic<bool>& stopping)
{
    t_housekeepingStop = &stopping;
    QSqlDatabase db = connection();
    // SQLite opens the log on the first read: before the store counts its descriptors.
    if (m_settings.engine == DatabaseSettings::Engine::sqlite)
        QSqlQuery(db).exec(QStringLiteral("SELECT 1 FROM schema_version LIMIT 1"));
}

void StoreDatabase::setLogGrowthWake(std::function<void()> wake)
{
    const std::lock_guard lock(m_logWakeMutex);
    m_logWake = std::move(wake);
}

void StoreDatabase::logGrew()
{
    const std::lock_guard lock(m_logWakeMutex);
    if (m_logWake)
        m_logWake();
}

QSqlQuery StoreDatabase::execute(const QString& sql, const QVariantList& values, bool& ok)
{
    if (abandoning() && !t_housekeepingStop)
        throw StoreError(StoreError::busy, QStringLiteral("the store is stopping; try again later"));
    QSqlDatabase db = connection();
    // The housekeeping's statements are never cancelled.
    const bool cancellable = m_cancels && !t_housekeepingStop;
    const std::string name = cancellable ? db.connectionName().toStdString() : std::string();
    if (cancellable && t_caller && t_caller->isGone())
        callerLeft();
    if (cancellable && !m_cancels->settle(name)) {
        Logger(QStringLiteral("Store")).warning(
            QStringLiteral("a statement's cancel is still on its way to the database after %1 ms: its connection is "
                           "opened anew")
                .arg(StatementCancels::settleWait.count()));
        db.close();
        db = connection();
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    {
        // PostgreSQL takes a statement's locks as it prepares it.
        std::optional<StatementCancels::Running> running;
        if (cancellable)
            running.emplace(*m_cancels, name, t_caller);
        ok = query.prepare(sql);
        if (ok) {
            for (const QVariant& value : values)
                query.addBindValue(value);
            const RequestWrite writing(m_requestWrites, !readsOnly(query));
            ok = query.exec();
        }
    }
    if (!ok && query.lastError().type() == QSqlError::ConnectionError)
        db.close(); // reopened by the next statement
    if (!ok && t_caller && t_caller->isGone())
        t_callerLeft = true;
    return query;
}

QSqlQuery StoreDatabase::run(const QString& sql, const QVariantList& values)
{
    bool ok = false;
    QSqlQuery query = execute(sql, values, ok);
    if (!ok) {
        if (t_callerLeft)
            callerLeft();
        Logger(QStringLiteral("Store")).error(
            QStringLiteral("statement failed: %1: %2").arg(sql.left(80), query.lastError().text()));
        throwIfOutOfSpace(query.lastError());
        throw StoreError(StoreError::internal, QStringLiteral("the database refused the request"));
    }
    return query;
}

void StoreDatabase::inSnapshot(const std::function<void()>& work)
{
    if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
        sqlite3* db = readConnection().db;
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            readFailed(db, QStringLiteral("cannot start a read transaction"));
        // The transaction ends whatever stopped the work: a caller that has
        // gone must not leave the thread's next reads on this snapshot.
        const auto end = [db] {
            sqlite3_progress_handler(db, 0, nullptr, nullptr);
            if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_progress_handler(db, opcodesPerCheck, stopOverlongInlineRead, nullptr);
        };
        try {
            work();
        } catch (...) {
            end();
            throw;
        }
        end();
        return;
    }
    QSqlDatabase db = connection();
    // Not prepared: PostgreSQL prepares no transaction statement.
    QSqlQuery begin(db);
    if (!begin.exec(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY"))) {
        Logger(QStringLiteral("Store")).error(
            QStringLiteral("cannot start a read transaction: %1").arg(begin.lastError().text()));
        throw StoreError(StoreError::internal, QStringLiteral("the database refused the request"));
    }
    const auto end = [this](const QString& how) {
        // The statements may have closed and reopened the connection.
        QSqlQuery(connection()).exec(how);
    };
    try {
        work();
    } catch (...) {
        end(QStringLiteral("ROLLBACK"));
        throw;
    }
    end(QStringLiteral("COMMIT"));
}

void StoreDatabase::inTransaction(const std::function<void()>& work)
{
    const RequestWrite writing(m_requestWrites);
    QSqlDatabase db = connection();
    // On SQLite the write lock is taken at the start, waiting as any write
    // does: a deferred transaction that reads first fails at its first write
    // if another connection committed meanwhile, and no wait can help it.
    QSqlError error;
    if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
        QSqlQuery begin(db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            error = begin.lastError();
    } else if (!db.transaction()) {
        error = db.lastError();
    }
    if (error.isValid()) {
        Logger(QStringLiteral("Store")).error(QStringLiteral("cannot start a transaction: %1").arg(error.text()));
        throw StoreError(StoreError::internal, QStringLiteral("the database refused the request"));
    }
    try {
        work();
    } catch (...) {
        db.rollback();
        throw;
    }
    if (!db.commit()) {
        error = db.lastError();
        db.rollback();
        Logger(QStringLiteral("Store")).error(QStringLiteral("cannot commit: %1").arg(error.text()));
        throwIfOutOfSpace(error);
        throw StoreError(StoreError::internal, QStringLiteral("the database refused the request"));
    }
}

} // namespace quillmarsh
