#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

namespace quillmarsh {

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

    static DatabaseSettings sqlite(const QString& dataDirectory);
    // postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE[?host=SOCKET_DIR&port=N].
    // Throws std::runtime_error for anything else.
    static DatabaseSettings fromUrl(const QString& url);
    // For messages: never includes the password.
    QString description() const;
};

// The store's database. Qt SQL connections belong to the thread that opened
// them, so every thread gets its own connection on first use; the object itself
// may be shared by all threads.
class StoreDatabase {
public:
    static constexpr int schemaVersion = 2;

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
    // As run(), but answers false instead of throwing when a constraint refuses
    // the statement (or anything else goes wrong); the query is left unused.
    bool tryRun(const QString& sql, const QVariantList& values = {});

private:
    QSqlDatabase connection();
    QSqlQuery execute(const QString& sql, const QVariantList& values, bool& ok);
    void createTables(QSqlDatabase& db);
    void runStatements(QSqlDatabase& db, const QStringList& statements);

    DatabaseSettings m_settings;
    QString m_connectionPrefix;
};

} // namespace quillmarsh
