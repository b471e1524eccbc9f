/*
 * Wraps SQLite's C API in owning types that turn failures of open, prepare, bind, step and exec
 * into a thrown SqliteError carrying SQLite's message. SqliteDatabase::open makes the connection
 * with a 5 s busy timeout. prepare hands out move-only SqliteStatement objects, which bind
 * parameters, step through rows and are finalized on destruction. transaction brackets a callable
 * with BEGIN IMMEDIATE and COMMIT, and on any exception rolls back and rethrows.
 */
#include "script/SqliteDatabase.h"

#include <QFile>
#include <sqlite3.h>
#include <utility>

namespace quillmarsh {

namespace {
constexpr int busyTimeoutMilliseconds = 5000;

QString lastError(sqlite3* db) {
    return QString::fromUtf8(sqlite3_errmsg(db));
}
} // namespace

SqliteError::SqliteError(QString message) : m_message(std::move(message)), m_what(m_message.toStdString()) {}

SqliteStatement::SqliteStatement(sqlite3* db, const QString& sql) : m_db(db) {
    const QByteArray text = sql.toUtf8();
    // The byte length is passed, so SQLite does not scan for a terminator. When the constructor
    // throws, the destructor never runs.
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &m_statement, nullptr) != SQLITE_OK)
        throw SqliteError(lastError(db));
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(m_statement);
}

// The source's handle is nulled, so its destructor finalizes nothing, because sqlite3_finalize on
// null is a no-op.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : m_db(other.m_db), m_statement(std::exchange(other.m_statement, nullptr)) {}

void SqliteStatement::check(int rc) const {
    if (rc != SQLITE_OK)
        throw SqliteError(lastError(m_db));
}

SqliteStatement& SqliteStatement::bind(int index, const QString& text) {
    // UTF-16 as it is: no lossy conversion of the text on the way in.
    check(sqlite3_bind_text16(m_statement, index, text.utf16(), int(text.size() * sizeof(char16_t)),
                              SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const QByteArray& blob) {
    // A zero-length blob, not NULL, for empty data.
    check(blob.isEmpty() ? sqlite3_bind_zeroblob(m_statement, index, 0)
                         : sqlite3_bind_blob(m_statement, index, blob.constData(), int(blob.size()),
                                             SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, qint64 number) {
    check(sqlite3_bind_int64(m_statement, index, number));
    return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    check(sqlite3_bind_null(m_statement, index));
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Any other code, such as SQLITE_BUSY after the busy timeout or a constraint violation,
    // becomes an exception.
    throw SqliteError(lastError(m_db));
}

void SqliteStatement::run() {
    while (step()) {
    }
}

void SqliteStatement::reset() {
    // The result of reset is ignored because it repeats the error of the last step, which was
    // already thrown there.
    sqlite3_reset(m_statement);
    // With the bindings cleared, any parameter left unbound on the next run is NULL.
    sqlite3_clear_bindings(m_statement);
}

QByteArray SqliteStatement::columnBlob(int column) const {
    const void* data = sqlite3_column_blob(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    // A NULL column or a zero-length blob gives a null pointer, which is read as an empty array.
    // The pointer is fetched before the size so that a type conversion cannot invalidate it.
    return data ? QByteArray(static_cast<const char*>(data), size) : QByteArray();
}

QString SqliteStatement::columnText(int column) const {
    const void* data = sqlite3_column_text16(m_statement, column);
    const int size = sqlite3_column_bytes16(m_statement, column);
    // bytes16 counts bytes, so the size is divided into QChar units: 6 bytes give 3 characters.
    return data ? QString(static_cast<const QChar*>(data), size / int(sizeof(QChar))) : QString();
}

qint64 SqliteStatement::columnInt64(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

bool SqliteStatement::columnIsNull(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const QString& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand back a handle that carries the message and must be closed.
        // Without one, only the code's generic text is available, and closing null does nothing.
        const QString message = db ? lastError(db) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(db);
        throw SqliteError(message);
    }
    sqlite3_busy_timeout(db, busyTimeoutMilliseconds);
    return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(db));
}

SqliteDatabase::~SqliteDatabase() {
    sqlite3_close(m_db);
}

bool SqliteDatabase::inTransaction() const {
    // Autocommit is off exactly while a transaction is open.
    return sqlite3_get_autocommit(m_db) == 0;
}

bool SqliteDatabase::useWriteAheadLog() {
    try {
        SqliteStatement mode = prepare(QStringLiteral("PRAGMA journal_mode = WAL"));
        return mode.step() && mode.columnText(0) == QLatin1String("wal");
    } catch (const SqliteError&) {
        return false;
    }
}

SqliteStatement SqliteDatabase::prepare(const QString& sql) {
    return SqliteStatement(m_db, sql);
}

void SqliteDatabase::execute(const QString& sql) {
    char* error = nullptr;
    // sqlite3_exec runs each semicolon-separated statement in sql in turn.
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        // The message from exec belongs to SQLite and must be freed, and freeing null is a no-op.
        const QString message = error ? QString::fromUtf8(error) : lastError(m_db);
        sqlite3_free(error);
        throw SqliteError(message);
    }
}

int SqliteDatabase::changes() const {
    return sqlite3_changes(m_db);
}

void SqliteDatabase::transaction(const std::function<void()>& body) {
    // Immediate: every body writes, and one that reads first could otherwise
    // find its snapshot outdated by another connection's write and fail.
    execute(QStringLiteral("BEGIN IMMEDIATE TRANSACTION"));
    try {
        body();
        execute(QStringLiteral("COMMIT TRANSACTION"));
    } catch (...) {
        // The transaction may already be gone (SQLite rolls back on some errors).
        if (inTransaction())
            sqlite3_exec(m_db, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace quillmarsh
