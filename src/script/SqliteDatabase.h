#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace quillmarsh {

// A failure reported by SQLite; message() is SQLite's own description.
class SqliteError : public std::exception {
public:
    explicit SqliteError(QString message);
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::string m_what;
};

// One prepared statement; values are only ever bound as parameters.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const QString& sql);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&&) = delete;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters count from 1, as in SQLite.
    SqliteStatement& bind(int index, const QString& text);
    SqliteStatement& bind(int index, const QByteArray& blob);
    SqliteStatement& bind(int index, qint64 number);
    SqliteStatement& bindNull(int index);

    // True when a row is ready, false when the statement has finished.
    bool step();
    // Steps to the end; for statements without result rows.
    void run();
    void reset();

    // Columns count from 0.
    QByteArray columnBlob(int column) const;
    QString columnText(int column) const;
    qint64 columnInt64(int column) const;
    bool columnIsNull(int column) const;

private:
    void check(int rc) const;
    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
};

// An open connection to one database file. Used by one thread at a time.
class SqliteDatabase {
public:
    // Opens the file for reading and writing, creating it when missing; a
    // locked database is waited for up to 5 s before a statement fails.
    static std::unique_ptr<SqliteDatabase> open(const QString& path);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    SqliteStatement prepare(const QString& sql);
    // Runs statements that take no parameters.
    void execute(const QString& sql);
    // Rows changed by the latest INSERT, UPDATE or DELETE.
    int changes() const;
    // Runs body in a transaction that holds the write lock from its start
    // (waited for like any lock): committed when it returns, rolled back when
    // it throws (the exception is passed on).
    void transaction(const std::function<void()>& body);
    // True inside a transaction begun and not yet ended.
    bool inTransaction() const;
    // Switches the file to write-ahead logging, under which readers and a
    // writer never wait for each other; false when the file stays as it was.
    bool useWriteAheadLog();

    sqlite3* handle() const { return m_db; }

private:
    explicit SqliteDatabase(sqlite3* db) : m_db(db) {}
    sqlite3* m_db;
};

} // namespace quillmarsh
