// The store's schema: the tables of a new database and the upgrades of one
// made by an earlier version.
#include "service/StoreDatabase.h"

#include "core/Logger.h"
#include "service/ChatHistory.h"
#include "service/StoreError.h"
#include "service/StoreSearch.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace quillmarsh {

namespace {

[[noreturn]] void failSchema(const QString& message)
{
    throw std::runtime_error(message.toStdString());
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

// From schema version 2 to 3: the indexes that serve a search by what it
// finds, whatever the size of the store. Texts of three characters or more:
// the engine's trigram index (on SQLite an FTS5 table kept in step with the
// entries by triggers, whoever changes them; its rows are keyed by search_id,
// a number that VACUUM, unlike the rowid, leaves alone). Shorter texts have
// no trigram to look up: each entry keeps its one- and two-character texts
// (search_grams, written by the store with the texts), indexed by a GIN index
// on PostgreSQL and an FTS5 table on SQLite, both of which keep a short
// posting per gram and entry. Before the entries' grams are written:
QStringList upgradeToVersion3(DatabaseSettings::Engine engine)
{
    if (engine == DatabaseSettings::Engine::postgresql)
        return {
            QStringLiteral("CREATE EXTENSION IF NOT EXISTS pg_trgm"),
            QStringLiteral("CREATE INDEX programs_title_trigrams ON programs USING gin (title_folded gin_trgm_ops)"),
            QStringLiteral("CREATE INDEX programs_description_trigrams ON programs"
                           " USING gin (description_folded gin_trgm_ops)"),
            QStringLiteral("ALTER TABLE programs ADD COLUMN search_grams TEXT[] NOT NULL DEFAULT '{}'"),
        };
    return {
        QStringLiteral("ALTER TABLE programs ADD COLUMN search_id INTEGER"),
        QStringLiteral("UPDATE programs SET search_id = rowid"),
        QStringLiteral("CREATE UNIQUE INDEX programs_search_id ON programs (search_id)"),
        QStringLiteral("ALTER TABLE programs ADD COLUMN search_grams TEXT NOT NULL DEFAULT ''"),
    };
}

// And after.
QStringList indexesOfVersion3(DatabaseSettings::Engine engine)
{
    if (engine == DatabaseSettings::Engine::postgresql)
        return {QStringLiteral("CREATE INDEX programs_grams ON programs USING gin (search_grams)")};
    const QString forget = QStringLiteral(
        "INSERT INTO programs_search (programs_search, rowid, title_folded, description_folded)"
        " VALUES ('delete', OLD.search_id, OLD.title_folded, OLD.description_folded);"
        " INSERT INTO program_grams (program_grams, rowid, search_grams)"
        " VALUES ('delete', OLD.search_id, OLD.search_grams);");
    const QString index = QStringLiteral(
        "INSERT INTO programs_search (rowid, title_folded, description_folded)"
        " SELECT search_id, title_folded, description_folded FROM programs WHERE rowid = NEW.rowid;"
        " INSERT INTO program_grams (rowid, search_grams)"
        " SELECT search_id, search_grams FROM programs WHERE rowid = NEW.rowid;");
    return {
        QStringLiteral("CREATE VIRTUAL TABLE programs_search USING fts5(title_folded, description_folded,"
                       " content='programs', content_rowid='search_id', tokenize='trigram')"),
        // Grams as tokens of hex digits ("61x62" for "ab"), without positions.
        QStringLiteral("CREATE VIRTUAL TABLE program_grams USING fts5(search_grams, content='programs',"
                       " content_rowid='search_id', tokenize='ascii', detail='none')"),
        QStringLiteral("INSERT INTO programs_search (programs_search) VALUES ('rebuild')"),
        QStringLiteral("INSERT INTO program_grams (program_grams) VALUES ('rebuild')"),
        QStringLiteral("CREATE TRIGGER programs_searched_insert AFTER INSERT ON programs BEGIN"
                       " UPDATE programs SET search_id = (SELECT IFNULL(MAX(search_id), 0) + 1 FROM programs)"
                       " WHERE rowid = NEW.rowid; %1 END").arg(index),
        QStringLiteral("CREATE TRIGGER programs_searched_update AFTER UPDATE OF title_folded, description_folded,"
                       " search_grams ON programs BEGIN %1 %2 END").arg(forget, index),
        QStringLiteral("CREATE TRIGGER programs_searched_delete AFTER DELETE ON programs BEGIN %1 END").arg(forget),
    };
}

// From schema version 3 to 4: each hold names the process that owns it, and
// a process gives its holds back by that name, not by a range of read_id,
// whose order is the database's collation. Holds written by a store from
// before name none and lapse at their end. A database without holds yet
// gets the table with the column (valueVersionStatements).
QStringList upgradeToVersion4(QSqlDatabase& db)
{
    if (!db.tables().contains(QStringLiteral("binary_reads"))
        || db.record(QStringLiteral("binary_reads")).contains(QStringLiteral("process_id")))
        return {};
    return {QStringLiteral("ALTER TABLE binary_reads ADD COLUMN process_id TEXT")};
}

// How PostgreSQL serves a search. Its GIN indexes keep no list of pending
// entries, which every search would read whole, however little it finds, and
// which makes the planner price the indexes above walking every entry. And it
// picks a search's plan by how many entries it expects to contain the text,
// read off a histogram of the folded texts: with the default 100 values a
// text found in one of them counts as 1% of the store, and the planner walks
// every entry in listing order for what is one entry or none; with 1000 such
// a text stays on the trigram indexes up to a few million entries. Made so
// once, the pending entries merged and the statistics gathered at once rather
// than when autovacuum gets to them (an upgraded store has none for its grams),
// by analyseForSearch() once the settings are committed: ALTER INDEX locks out
// every read of the entries until then.
constexpr int searchStatistics = 1000;
const char* const searchIndexes[] = {"programs_title_trigrams", "programs_description_trigrams", "programs_grams"};

QStringList searchPlanStatements(QSqlDatabase& db, DatabaseSettings::Engine engine)
{
    if (engine != DatabaseSettings::Engine::postgresql)
        return {};
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT (SELECT MIN(attstattarget) FROM pg_attribute WHERE attrelid = 'programs'::regclass"
                                   "  AND attname IN ('title_folded', 'description_folded')),"
                                   " (SELECT COUNT(*) FROM pg_class WHERE oid IN ('%1'::regclass, '%2'::regclass, '%3'::regclass)"
                                   "  AND reloptions @> ARRAY['fastupdate=off'])")
                        .arg(QLatin1String(searchIndexes[0]), QLatin1String(searchIndexes[1]),
                             QLatin1String(searchIndexes[2])))
        || !query.next())
        failSchema(QStringLiteral("cannot read the schema: %1").arg(query.lastError().text()));
    QStringList statements;
    if (query.value(1).toInt() < int(std::size(searchIndexes)))
        for (const char* index : searchIndexes)
            statements << QStringLiteral("ALTER INDEX %1 SET (fastupdate = off)").arg(QLatin1String(index))
                       << QStringLiteral("SELECT gin_clean_pending_list('%1'::regclass)").arg(QLatin1String(index));
    if (query.value(0).toInt() < searchStatistics)
        statements << QStringLiteral("ALTER TABLE programs ALTER COLUMN title_folded SET STATISTICS %1,"
                                     " ALTER COLUMN description_folded SET STATISTICS %1")
                          .arg(searchStatistics);
    return statements;
}

void analyseForSearch(QSqlDatabase& db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("ANALYZE programs")))
        Logger(QStringLiteral("Store")).warning(
            QStringLiteral("cannot gather the statistics of searches: %1").arg(query.lastError().text()));
}

// Every change to what the listings show bumps listing_version, whoever makes
// it (an operator's DELETE included), in the change's own transaction: a
// process keeps a listing only while the version it was built at is current.
const char* const listedTables[] = {"programs", "recommendations"};

QStringList listingTriggers(DatabaseSettings::Engine engine)
{
    QStringList statements;
    if (engine == DatabaseSettings::Engine::postgresql) {
        statements << QStringLiteral("CREATE OR REPLACE FUNCTION listing_changed() RETURNS trigger LANGUAGE plpgsql AS"
                                     " $$BEGIN UPDATE listing_version SET version = version + 1; RETURN NULL; END$$");
        for (const char* table : listedTables)
            statements << QStringLiteral("CREATE TRIGGER %1_listed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON %1"
                                         " FOR EACH STATEMENT EXECUTE FUNCTION listing_changed()")
                              .arg(QLatin1String(table));
        return statements;
    }
    // SQLite has row triggers only, one event each; with one, DELETE without WHERE removes row by row.
    for (const char* table : listedTables)
        for (const char* event : {"insert", "update", "delete"})
            statements << QStringLiteral("CREATE TRIGGER %1_listed_%2 AFTER %2 ON %1"
                                         " BEGIN UPDATE listing_version SET version = version + 1; END")
                              .arg(QLatin1String(table), QLatin1String(event));
    return statements;
}

// PostgreSQL keeps documents and pictures uncompressed: a download reads them
// in slices, and a slice of a compressed value is unpacked from its start each
// time. Values stored before keep their form.
void storeBinariesUncompressed(QSqlDatabase& db, DatabaseSettings::Engine engine)
{
    if (engine != DatabaseSettings::Engine::postgresql)
        return;
    for (const char* table : {"binaries", "images"}) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("SELECT attstorage FROM pg_attribute WHERE attrelid = '%1'::regclass"
                                       " AND attname = 'body'").arg(QLatin1String(table))) || !query.next())
            failSchema(QStringLiteral("cannot read the schema: %1").arg(query.lastError().text()));
        if (query.value(0).toString() == QLatin1String("e"))
            continue;
        QSqlQuery alter(db);
        if (!alter.exec(QStringLiteral("ALTER TABLE %1 ALTER COLUMN body SET STORAGE EXTERNAL").arg(QLatin1String(table))))
            failSchema(QStringLiteral("cannot change the schema: %1").arg(alter.lastError().text()));
    }
}

// Documents that are no longer served to new downloads (retired_binaries),
// and the holds on those that downloads still read (binary_reads: one per
// process and document, recorded by that process's housekeeping, until
// `held_until`, ms since 1970, which it extends while its downloads last;
// `process_id` names the process, none for a store before schema version 4:
// its holds stay apart in the unique index of process and document, where
// no NULL matches another; `read_id`, the key, is the row's own):
// the database, not a process, tells every process sharing it when a
// retired document may go, at the latest `retiredHold` after `retired_at`. And on SQLite, a count of in-place changes to a
// value's bytes (by anyone, as an operator's UPDATE): a download reads each
// piece in a transaction of its own and checks the value is the one it began
// with (PostgreSQL: its body_version, see handOffStatements). Made if missing,
// without a new schema version: a store that predates them runs on beside them.
QStringList valueVersionStatements(DatabaseSettings::Engine engine)
{
    QStringList statements{
        QStringLiteral("CREATE TABLE IF NOT EXISTS retired_binaries ("
                       " download_key TEXT PRIMARY KEY, retired_at BIGINT NOT NULL, retired_until BIGINT NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS retired_binaries_until ON retired_binaries (retired_until)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS binary_reads (read_id TEXT PRIMARY KEY,"
                       " download_key TEXT NOT NULL, held_until BIGINT NOT NULL, process_id TEXT)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS binary_reads_key ON binary_reads (download_key, held_until)"),
        // The housekeeping's expiry statement looks holds up by their end.
        QStringLiteral("CREATE INDEX IF NOT EXISTS binary_reads_until ON binary_reads (held_until)"),
        // A process renews its hold of a document in place, and gives its
        // holds back by its id, by this index.
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS binary_reads_process_key ON binary_reads (process_id, download_key)"),
        // Its first column's index, from before: this one serves for it.
        QStringLiteral("DROP INDEX IF EXISTS binary_reads_process"),
    };
    if (engine == DatabaseSettings::Engine::postgresql)
        return statements;
    statements << QStringLiteral("CREATE TABLE IF NOT EXISTS value_changes ("
                                 " value_key TEXT PRIMARY KEY, version BIGINT NOT NULL)");
    for (const auto& [table, key] : {std::pair{"binaries", "download_key"}, std::pair{"images", "image_key"}}) {
        const QByteArray changeKey = valueChangeKey(table, QByteArray("OLD.") + key);
        statements << QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_body_changed AFTER UPDATE OF body ON %1"
                                     " BEGIN INSERT INTO value_changes (value_key, version) VALUES (%2, 1)"
                                     " ON CONFLICT (value_key) DO UPDATE SET version = version + 1; END")
                          .arg(QLatin1String(table), QLatin1String(changeKey))
                   << QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1_body_removed AFTER DELETE ON %1"
                                     " BEGIN DELETE FROM value_changes WHERE value_key = %2; END")
                          .arg(QLatin1String(table), QLatin1String(changeKey));
    }
    return statements;
}

// Uploads no entry points at (never published, or replaced), with when they
// were stored: the housekeeping finds the old ones by this table's index
// instead of reading every published document. Kept by triggers, whoever
// writes; made if missing, without a new schema version, from what is stored.
bool hasTable(QSqlDatabase& db, DatabaseSettings::Engine engine, const QString& table)
{
    QSqlQuery query(db);
    query.prepare(engine == DatabaseSettings::Engine::postgresql
                      ? QStringLiteral("SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename = ?")
                      : QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?"));
    query.addBindValue(table);
    if (!query.exec() || !query.next())
        failSchema(QStringLiteral("cannot read the schema: %1").arg(query.lastError().text()));
    return query.value(0).toInt() > 0;
}

QStringList unpublishedUploadStatements(DatabaseSettings::Engine engine)
{
    // The upload under `key` (an expression) if no entry points at it.
    const auto unpublishedNow = [](const QString& key) {
        return QStringLiteral("INSERT INTO unpublished_uploads (download_key, created_at)"
                              " SELECT b.download_key, b.created_at FROM binaries b WHERE b.download_key = %1"
                              " AND NOT EXISTS (SELECT 1 FROM programs p WHERE p.download_key = b.download_key)"
                              " ON CONFLICT DO NOTHING")
            .arg(key);
    };
    QStringList statements{
        QStringLiteral("CREATE TABLE unpublished_uploads (download_key TEXT PRIMARY KEY, created_at BIGINT NOT NULL)"),
        QStringLiteral("CREATE INDEX unpublished_uploads_created ON unpublished_uploads (created_at)"),
        QStringLiteral("INSERT INTO unpublished_uploads (download_key, created_at) SELECT b.download_key, b.created_at"
                       " FROM binaries b WHERE NOT EXISTS (SELECT 1 FROM programs p WHERE p.download_key = b.download_key)"),
    };
    const QString forget = QStringLiteral("DELETE FROM unpublished_uploads WHERE download_key = %1");
    if (engine == DatabaseSettings::Engine::postgresql) {
        statements
            << QStringLiteral("CREATE OR REPLACE FUNCTION binary_stored() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
                              " IF TG_OP = 'INSERT' THEN %1; ELSE %2; END IF; RETURN NULL; END$$")
                   .arg(unpublishedNow(QStringLiteral("NEW.download_key")), forget.arg(QLatin1String("OLD.download_key")))
            << QStringLiteral("CREATE TRIGGER binaries_unpublished AFTER INSERT OR DELETE ON binaries"
                              " FOR EACH ROW EXECUTE FUNCTION binary_stored()")
            << QStringLiteral("CREATE OR REPLACE FUNCTION program_keyed() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
                              " IF TG_OP <> 'DELETE' THEN %1; END IF;"
                              " IF TG_OP <> 'INSERT' THEN %2; END IF; RETURN NULL; END$$")
                   .arg(forget.arg(QLatin1String("NEW.download_key")), unpublishedNow(QStringLiteral("OLD.download_key")))
            << QStringLiteral("CREATE TRIGGER programs_unpublished AFTER INSERT OR UPDATE OF download_key OR DELETE"
                              " ON programs FOR EACH ROW EXECUTE FUNCTION program_keyed()");
        return statements;
    }
    const auto trigger = [](const char* name, const char* event, const QString& body) {
        return QStringLiteral("CREATE TRIGGER %1 AFTER %2 BEGIN %3; END")
            .arg(QLatin1String(name), QLatin1String(event), body);
    };
    return statements
        << trigger("binaries_unpublished_insert", "INSERT ON binaries", unpublishedNow(QStringLiteral("NEW.download_key")))
        << trigger("binaries_unpublished_delete", "DELETE ON binaries", forget.arg(QLatin1String("OLD.download_key")))
        << trigger("programs_unpublished_insert", "INSERT ON programs", forget.arg(QLatin1String("NEW.download_key")))
        << trigger("programs_unpublished_update", "UPDATE OF download_key ON programs",
                   forget.arg(QLatin1String("NEW.download_key")) + QStringLiteral("; ")
                       + unpublishedNow(QStringLiteral("OLD.download_key")))
        << trigger("programs_unpublished_delete", "DELETE ON programs", unpublishedNow(QStringLiteral("OLD.download_key")));
}

// How far each process sharing the database has looked at retirements, and
// until when it counts as live (store_processes, by the database's clock); a
// retired document goes only once every live process has looked past its
// place in retirement_sequence. A retirement takes its place when its row is
// written, under the sequence's row lock held to its commit, so a process that
// sees the sequence at n sees every retirement up to n (retired_until, the
// clock-based grace before, is no longer read). Made if missing.
QStringList handOffStatements(QSqlDatabase& db, DatabaseSettings::Engine engine)
{
    const bool postgresql = engine == DatabaseSettings::Engine::postgresql;
    if (db.tables().contains(QStringLiteral("store_processes")))
        return {};
    QStringList statements{
        QStringLiteral("ALTER TABLE retired_binaries ADD COLUMN retired_seq BIGINT NOT NULL DEFAULT 0"),
        QStringLiteral("CREATE TABLE retirement_sequence (last BIGINT NOT NULL)"),
        QStringLiteral("INSERT INTO retirement_sequence (last) VALUES (0)"),
    };
    if (postgresql) {
        // A download checks that each piece comes from the value it began
        // with by body_version, which changes only with the bytes: writing a
        // value again as it was (uncompressed) cuts no download.
        statements << QStringLiteral("CREATE SEQUENCE value_versions")
                   << QStringLiteral("CREATE OR REPLACE FUNCTION value_rewritten() RETURNS trigger LANGUAGE plpgsql AS"
                                     " $$BEGIN IF NEW.body IS DISTINCT FROM OLD.body THEN"
                                     " NEW.body_version := nextval('value_versions'); END IF; RETURN NEW; END$$");
        for (const char* table : {"binaries", "images"})
            statements << QStringLiteral("ALTER TABLE %1 ADD COLUMN body_version BIGINT NOT NULL DEFAULT 0")
                              .arg(QLatin1String(table))
                       << QStringLiteral("ALTER TABLE %1 ALTER COLUMN body_version SET DEFAULT nextval('value_versions')")
                              .arg(QLatin1String(table))
                       << QStringLiteral("CREATE TRIGGER %1_body_version BEFORE UPDATE OF body ON %1"
                                         " FOR EACH ROW EXECUTE FUNCTION value_rewritten()")
                              .arg(QLatin1String(table));
        statements << QStringLiteral("CREATE OR REPLACE FUNCTION retirement_placed() RETURNS trigger LANGUAGE plpgsql AS"
                                     " $$BEGIN UPDATE retirement_sequence SET last = last + 1 RETURNING last"
                                     " INTO NEW.retired_seq; RETURN NEW; END$$")
                   << QStringLiteral("CREATE TRIGGER retired_binaries_placed BEFORE INSERT ON retired_binaries"
                                     " FOR EACH ROW EXECUTE FUNCTION retirement_placed()");
    } else {
        statements << QStringLiteral("CREATE TRIGGER retired_binaries_placed AFTER INSERT ON retired_binaries"
                                     " BEGIN UPDATE retirement_sequence SET last = last + 1;"
                                     " UPDATE retired_binaries SET retired_seq = (SELECT last FROM retirement_sequence)"
                                     " WHERE download_key = NEW.download_key; END");
    }
    statements << QStringLiteral("CREATE TABLE store_processes (process_id TEXT PRIMARY KEY,"
                                 " looked_at BIGINT NOT NULL, lease_until BIGINT NOT NULL)");
    return statements;
}

// Whether a database made before the triggers has them yet (made in one
// transaction: the last one stands for all).
bool hasListingTriggers(QSqlDatabase& db, DatabaseSettings::Engine engine)
{
    QSqlQuery query(db);
    const bool ok = query.exec(engine == DatabaseSettings::Engine::postgresql
                                   ? QStringLiteral("SELECT COUNT(*) FROM pg_trigger WHERE tgname = 'recommendations_listed'")
                                   : QStringLiteral("SELECT COUNT(*) FROM sqlite_master"
                                                    " WHERE type = 'trigger' AND name = 'recommendations_listed_delete'"));
    if (!ok || !query.next())
        failSchema(QStringLiteral("cannot read the schema: %1").arg(query.lastError().text()));
    return query.value(0).toInt() > 0;
}


} // namespace

void StoreDatabase::writeGramsOfEveryEntry()
{
    // A batch at a time, read whole before its grams are written: a
    // connection answers one statement at a time.
    QString after = QStringLiteral(""); // not null: NULL compares with nothing
    const QString write = QStringLiteral("UPDATE programs SET search_grams = %1 WHERE program_uuid = ?")
                              .arg(QLatin1String(gramsMark()));
    for (;;) {
        QSqlQuery entries = run(QStringLiteral("SELECT program_uuid, title_folded, description_folded FROM programs"
                                               " WHERE program_uuid > ? ORDER BY program_uuid LIMIT 256"),
                                {after});
        QList<std::pair<QString, QString>> batch;
        while (entries.next())
            batch.append({entries.value(0).toString(),
                          searchGrams({entries.value(1).toString(), entries.value(2).toString()})});
        entries.finish();
        if (batch.isEmpty())
            return;
        for (const auto& [uuid, grams] : batch)
            run(write, {grams, uuid});
        after = batch.constLast().first;
    }
}

void StoreDatabase::runStatements(QSqlDatabase& db, const QStringList& statements)
{
    for (const QString& statement : statements) {
        QSqlQuery query(db);
        if (!query.exec(statement))
            failSchema(QStringLiteral("cannot create the store's tables: %1").arg(query.lastError().text()));
    }
}

void StoreDatabase::createTables(QSqlDatabase& db)
{
    runStatements(db, schemaStatements(m_settings.engine) + upgradeToVersion2() + upgradeToVersion3(m_settings.engine)
                          + indexesOfVersion3(m_settings.engine));
    QSqlQuery insert(db);
    insert.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
    insert.addBindValue(schemaVersion);
    if (!insert.exec())
        failSchema(QStringLiteral("cannot record the schema version: %1").arg(insert.lastError().text()));
}

void StoreDatabase::prepareSchema()
{
    if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
        const QString folder = QFileInfo(m_settings.sqliteFile).absolutePath();
        if (!QDir().mkpath(folder))
            failSchema(QStringLiteral("cannot create the data folder %1").arg(folder));
    }
    QSqlDatabase db;
    try {
        db = connection();
    } catch (const StoreError& error) {
        failSchema(QStringLiteral("cannot open %1: %2").arg(m_settings.description(), error.reason()));
    }
    if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
        QSqlQuery wal(db);
        wal.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    }

    // Two processes starting on one new database race to create it: the loser
    // of the race finds the tables on its second attempt.
    for (int attempt = 0;; ++attempt) {
        if (!db.transaction())
            failSchema(QStringLiteral("cannot start a transaction: %1").arg(db.lastError().text()));
        try {
            if (!db.tables().contains(QStringLiteral("schema_version"))) {
                createTables(db);
            } else {
                QSqlQuery query(db);
                if (!query.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !query.next())
                    failSchema(QStringLiteral("cannot read the schema version: %1").arg(query.lastError().text()));
                const int version = query.value(0).toInt();
                if (version > schemaVersion)
                    failSchema(QStringLiteral("the database has schema version %1, newer than the version %2 this "
                                        "quillmarsh-store knows; use a newer quillmarsh-store")
                             .arg(version)
                             .arg(schemaVersion));
                if (version < 2)
                    runStatements(db, upgradeToVersion2());
                if (version < 3) {
                    runStatements(db, upgradeToVersion3(m_settings.engine));
                    writeGramsOfEveryEntry();
                    runStatements(db, indexesOfVersion3(m_settings.engine));
                }
                if (version < 4)
                    runStatements(db, upgradeToVersion4(db));
                if (version < schemaVersion) {
                    QSqlQuery update(db);
                    if (!update.exec(QStringLiteral("UPDATE schema_version SET version = %1").arg(schemaVersion)))
                        failSchema(QStringLiteral("cannot record the schema version: %1").arg(update.lastError().text()));
                }
            }
            // Without a new schema version: a store that predates them runs on beside them.
            if (!hasListingTriggers(db, m_settings.engine))
                runStatements(db, listingTriggers(m_settings.engine));
            storeBinariesUncompressed(db, m_settings.engine);
            runStatements(db, valueVersionStatements(m_settings.engine));
            if (!hasTable(db, m_settings.engine, QStringLiteral("unpublished_uploads")))
                runStatements(db, unpublishedUploadStatements(m_settings.engine));
            if (!hasTable(db, m_settings.engine, QStringLiteral("search_texts_changed")))
                runStatements(db, changedTextStatements(m_settings.engine == DatabaseSettings::Engine::postgresql));
            runStatements(db, handOffStatements(db, m_settings.engine));
            runStatements(db, ChatHistory::schemaStatements());
            const QStringList searchPlan = searchPlanStatements(db, m_settings.engine);
            runStatements(db, searchPlan);
            if (!db.commit())
                failSchema(QStringLiteral("cannot commit the schema: %1").arg(db.lastError().text()));
            if (!searchPlan.isEmpty())
                analyseForSearch(db);
            return;
        } catch (const std::runtime_error&) {
            db.rollback();
            if (attempt > 0 || db.tables().contains(QStringLiteral("schema_version")) == false)
                throw;
        }
    }
}

} // namespace quillmarsh
