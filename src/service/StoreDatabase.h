#pragma once

#include "service/ReplySource.h"
#include "service/StatementCancels.h"
#include "service/StoreRequest.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3_stmt;

namespace quillmarsh {

struct ReadConnection;

// A statement of the calling thread's own SQLite connection, opened with
// SQLite's C API: prepared once per thread and kept, bound, stepped, and reset
// when this goes. For the reads every request makes, without Qt's statement
// preparation and its QVariant and UTF-16 copy of every value.
class SqliteRead {
public:
    explicit SqliteRead(sqlite3_stmt* statement) : m_statement(statement) {}
    SqliteRead(SqliteRead&& other) noexcept;
    SqliteRead(const SqliteRead&) = delete;
    SqliteRead& operator=(const SqliteRead&) = delete;
    SqliteRead& operator=(SqliteRead&&) = delete;
    ~SqliteRead();

    // Binds to the "?" marks, from 1.
    void bind(int index, qint64 value);
    void bind(int index, QByteArrayView utf8);
    // The next row; false past the last. Throws StoreError when the statement fails.
    bool next();
    qint64 integer(int column) const;
    bool isNull(int column) const;
    // A text value as UTF-8, the same text as SQLite's UTF-16 of it (what
    // Qt's driver reads), valid until next(). With `characters`, the text
    // SUBSTR(value, 1, characters) would read.
    QByteArrayView text(int column, int characters = -1);
    // A BLOB by its table, column and rowid (`bytes` from `offset`; all of it
    // by default), read within this statement's read transaction straight into
    // the bytes answered.
    QByteArray blob(const char* table, const char* column, qint64 rowid, qint64 offset = 0, qint64 bytes = -1);

private:
    sqlite3_stmt* m_statement;
    // Texts that were not stored as well-formed UTF-8, as SQLite reads them.
    QList<QByteArray> m_converted;
};

// A thread that serves many connections runs a read only while it is quick.
// While one of these lives on a thread, the thread's SQLite reads (sqliteRead)
// that would wait for a lock, or run past the budget, stop and fail with a
// StoreError; stopped() then tells the caller to run the work again where a
// wait holds up no one else.
class InlineReads {
public:
    explicit InlineReads(std::chrono::steady_clock::duration budget);
    ~InlineReads();
    InlineReads(const InlineReads&) = delete;
    InlineReads& operator=(const InlineReads&) = delete;

    bool stopped() const;
    // Stops the work here when it runs under one (a search about to read
    // what it finds, which no budget can stop within one step of the
    // database): it is run again where it holds up no other connection.
    static void moveOff();
};

// While one lives on a thread, the thread's reads stop and fail with a
// StoreError once `caller` has gone: what they would find has nobody to go
// to, and a long search holds a read thread others wait for. SQLite's stop
// at once; PostgreSQL's statement is cancelled within about a tenth of a
// second, and no other starts.
class ReadsForCaller {
public:
    explicit ReadsForCaller(const CallerPresence& caller);
    ~ReadsForCaller();
    ReadsForCaller(const ReadsForCaller&) = delete;
    ReadsForCaller& operator=(const ReadsForCaller&) = delete;

    // Fails as a stopped read would when this thread's caller has gone: rows
    // a cancelled statement cut short are no answer (nor a page to keep).
    static void stopIfGone();
};

// The key of a value's row in value_changes (SQLite): the expression, over
// `keyColumn` ("OLD.download_key" in a trigger), that the triggers counting
// changes and the downloads checking them both use.
QByteArray valueChangeKey(QByteArrayView table, QByteArrayView keyColumn);

// Where the store keeps its data: a SQLite file, or a PostgreSQL database
// named by a postgresql:// URL.
struct DatabaseSettings {
    enum class Engine { sqlite, postgresql };
    Engine engine = Engine::sqlite;
    QString sqliteFile;
    QString host;
    int port = 5432;
    QString user;
    QString password;
    QString name;
    // A folder on the disk that holds the database's files (SQLite's own
    // folder; for PostgreSQL only when named): its free space is watched.
    QString diskFolder;

    static DatabaseSettings sqlite(const QString& dataDirectory);
    // postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?host=SOCKET_DIR&port=N].
    // Throws std::runtime_error for anything else.
    static DatabaseSettings fromUrl(const QString& url);
    // For messages: never includes the password.
    QString description() const;
    // Bytes free for the store on the disk of `diskFolder`; none when no
    // folder is named or its disk cannot be read.
    std::optional<qint64> freeDiskBytes() const;
};

// The store's database. Qt SQL connections belong to the thread that opened
// them, so every thread gets its own connection on first use; the object itself
// may be shared by all threads.
class StoreDatabase {
public:
    static constexpr int schemaVersion = 4;
    // How long a request's statement waits for a lock another holds.
    static constexpr int lockWaitMs = 30000;

    explicit StoreDatabase(DatabaseSettings settings);
    ~StoreDatabase();
    StoreDatabase(const StoreDatabase&) = delete;
    StoreDatabase& operator=(const StoreDatabase&) = delete;

    const DatabaseSettings& settings() const { return m_settings; }

    // Creates the tables of a new database, or checks the version of an
    // existing one. Throws std::runtime_error when the database cannot be used
    // (a newer schema than this binary knows included).
    void prepareSchema();

    // Runs one statement with its values bound in order to the "?" marks.
    // Throws StoreError (internal) when the statement fails.
    QSqlQuery run(const QString& sql, const QVariantList& values = {});
    // Runs `work`'s statements in one transaction of this thread's connection,
    // committed when it returns and rolled back when it throws. For work that
    // writes: on SQLite it takes the write lock at its start.
    void inTransaction(const std::function<void()>& work);
    // Runs `work`'s reads from one snapshot of the database, so that rows
    // written meanwhile are seen by none of its statements or by all: on
    // SQLite one read transaction of this thread's read connection, on
    // PostgreSQL one repeatable-read, read-only transaction of its connection.
    void inSnapshot(const std::function<void()>& work);
    // An entry's search_grams: the shortGrams() of its folded texts, bound
    // to gramsMark(); gramLookUp() is what a search for one looks up.
    QString searchGrams(const QStringList& foldedTexts) const;
    QString gramLookUp(const QString& gram) const;
    const char* gramsMark() const;
    // On SQLite: `sql` prepared on this thread's read connection (opened on
    // first use, kept for the thread's life, as are its statements). Nothing
    // on PostgreSQL: its reads go through run().
    std::optional<SqliteRead> sqliteRead(const char* sql);

    // SQLite's write-ahead log: no commit checkpoints it, the housekeeping
    // does (checkpointLog()), and cuts its file back to this once it has
    // grown past it, at most logStepBytes at a time. No request's write
    // cuts it.
    static constexpr qint64 logLimitBytes = 16 * 1024 * 1024;
    static constexpr qint64 logStepBytes = 16 * 1024 * 1024;
    // Bytes of SQLite's write-ahead log now; 0 on PostgreSQL.
    qint64 logBytes() const;
    // What a checkpointLog() left: the log within its limit; a step cut and
    // more to cut; nothing cut, as some of the log is not copied back yet (a
    // reader still uses it, or writers added to it meanwhile); or nothing
    // cut, as a request's write or a reader was in the way for a moment.
    enum class LogCheckpoint { withinLimit, stepCut, notAllCopied, inTheWay };
    // On SQLite, on this thread's connection: copies the log into the
    // database without waiting for anyone; past the limit, once all of it
    // is copied back, cuts a step off its file, but only while no request's
    // write is under way and no reader uses the log. Never waits for a lock.
    // withinLimit on PostgreSQL.
    LogCheckpoint checkpointLog();
    // Called (on the committing thread) whenever a commit leaves the log as
    // long as SQLite's own checkpoints would start at; none when empty.
    void setLogGrowthWake(std::function<void()> wake);
    void logGrew();

    // Makes this thread's connection (opened now; throws StoreError when it
    // cannot be) give up a lock it waits for after a moment, and at once once
    // `stopping` is set: for the housekeeping, which tries again next round.
    void waitBrieflyOnThisThread(const std::atomic<bool>& stopping);

    // Threads of the store's own upkeep that keep a connection of their own
    // for their life, started before the server listens: counted among the
    // database connections a process opens.
    void addConnectionThreads(int threads) { m_connectionThreads.fetch_add(threads, std::memory_order_relaxed); }
    int connectionThreads() const { return m_connectionThreads.load(std::memory_order_relaxed); }
    // Opens the calling thread's connections now (those it keeps for its
    // life), so that what a thread holds is open before the descriptors are
    // counted. Throws std::runtime_error, with the database's reason, when it
    // cannot be opened.
    void openConnections();
    // Connections one such thread keeps: on SQLite its statements' and its
    // read connection, on PostgreSQL one.
    int connectionsPerThread() const { return m_settings.engine == DatabaseSettings::Engine::sqlite ? 2 : 1; }
    // Closes the calling thread's connections (the schema's, on the thread
    // that prepared it, which serves nothing afterwards).
    void closeConnections();
    // At a stop, once no reply can be sent any more: while one lives, the
    // statements of the threads that serve requests give up instead of
    // waiting for a lock (SQLite), are cancelled (PostgreSQL, over again
    // until it goes, since one may begin just after a cancel), and new ones
    // fail at once. Each statement stands alone, so what gives up is rolled
    // back and was never acknowledged. The housekeeping's own statements wait
    // briefly anyway and are left alone.
    class Abandonment {
    public:
        explicit Abandonment(StoreDatabase& database);
        ~Abandonment();
        Abandonment(const Abandonment&) = delete;
        Abandonment& operator=(const Abandonment&) = delete;

    private:
        StoreDatabase& m_database;
        std::optional<StatementCancels::AllRunning> m_cancelling;
    };
    bool abandoning() const { return m_abandoning.load(std::memory_order_relaxed); }

    // Descriptors one thread's connections hold: on SQLite its statements'
    // connection and its read connection, each with the file and its log
    // (temporary data stays in memory; the shared memory index is one per
    // process, open from the start); on PostgreSQL one socket.
    int descriptorsPerThread() const;

private:
    QSqlDatabase connection();
    // This thread's SQLite read connection, opened on first use.
    ReadConnection& readConnection();
    QSqlQuery execute(const QString& sql, const QVariantList& values, bool& ok);
    void createTables(QSqlDatabase& db);
    void runStatements(QSqlDatabase& db, const QStringList& statements);
    // The grams of every entry, for a database made before program_grams.
    void writeGramsOfEveryEntry();

    DatabaseSettings m_settings;
    QString m_connectionPrefix;
    QByteArray m_logFile;
    int m_instance;
    std::atomic<int> m_connectionThreads = 0;
    // Requests' writes under way on the store's connections (statements
    // that write, and transactions; not the housekeeping's): the log is cut
    // only while there are none.
    std::atomic<int> m_requestWrites = 0;
    std::mutex m_logWakeMutex;
    std::function<void()> m_logWake;

    // PostgreSQL: the statements of the request threads' connections, for
    // cancels to find; none on SQLite.
    std::unique_ptr<StatementCancels> m_cancels;
    void registerCancel(const QString& name, const QSqlDatabase& db);
    std::atomic<bool> m_abandoning = false;
};

} // namespace quillmarsh
