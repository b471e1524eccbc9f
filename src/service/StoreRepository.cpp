#include "service/StoreRepository.h"

#include "service/StoreDatabase.h"
#include "service/ReplySource.h"
#include "service/StoreError.h"
#include "service/StoreSearch.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <cmath>

namespace quillmarsh {

namespace {

const QString userColumns = QStringLiteral(
    "local_id, user_uuid, email, display_name, photo_url, email_verified, password_hash");
const QString programColumns = QStringLiteral(
    "p.program_uuid, p.owner, p.title, p.description, p.icon, p.download_key, p.created_at, p.updated_at");
// As programColumns, each text cut to the listing's lengths (bound first, in this order).
const QString listingColumns = QStringLiteral(
    "p.program_uuid, p.owner, SUBSTR(p.title, 1, ?), SUBSTR(p.description, 1, ?), SUBSTR(p.icon, 1, ?),"
    " p.download_key, p.created_at, p.updated_at");

// A document that is served: not retired.
const QString served = QStringLiteral(
    "NOT EXISTS (SELECT 1 FROM retired_binaries r WHERE r.download_key = binaries.download_key)");

// A retired document (`r` a row of retired_binaries) that may go: no download
// holds it and every live process has looked past its retirement (and so
// recorded the holds its downloads need), or it was retired longer ago than
// any download may last. `now` is the database's clock, which retirements,
// holds and leases are all taken on. Binds the longest hold.
QString unread(const QString& r, const QString& now)
{
    return QStringLiteral("((NOT EXISTS (SELECT 1 FROM binary_reads h WHERE h.download_key = %1.download_key"
                          " AND h.held_until >= %2) AND NOT EXISTS (SELECT 1 FROM store_processes s"
                          " WHERE s.looked_at < %1.retired_seq AND s.lease_until >= %2)) OR %1.retired_at < %2 - ?)")
        .arg(r, now);
}

QVariantList unreadValues()
{
    return {qint64(StoreRepository::retiredHold.count())};
}

// A store of the version before, still running beside this one on a shared
// database, removes a retired document once retired_until has passed and no
// hold is recorded for it: this gives every process of this version time to
// record the holds of its downloads first. This version reads it nowhere.
constexpr qint64 earlierStoresGraceMs = 5000;

// The database's clock in ms since 1970, as SQL.
QString databaseClock(DatabaseSettings::Engine engine)
{
    if (engine == DatabaseSettings::Engine::postgresql)
        return QStringLiteral("CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)");
    return QStringLiteral("CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)");
}

const QString unpublished = QStringLiteral("NOT EXISTS (SELECT 1 FROM programs p WHERE p.download_key = %1.download_key)");

QVariantList lengths(const ListingQuery& query)
{
    return {query.titleLength, query.descriptionLength, query.iconLength};
}

StoredUser readUser(const QSqlQuery& q)
{
    return StoredUser{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                      q.value(3).toString(), q.value(4).toString(), q.value(5).toLongLong() != 0,
                      q.value(6).toString()};
}

StoredProgram readProgram(const QSqlQuery& q, int first = 0)
{
    return StoredProgram{q.value(first).toString(),     q.value(first + 1).toString(),
                         q.value(first + 2).toString(), q.value(first + 3).toString(),
                         q.value(first + 4).toString(), q.value(first + 5).toString(),
                         q.value(first + 6).toLongLong(), q.value(first + 7).toLongLong()};
}

// Search is case-insensitive for every script: both sides are case-folded by
// Qt, not by the engine (SQLite's LOWER only knows ASCII).
QString folded(const QString& text)
{
    return text.toCaseFolded();
}

// A null QString binds as SQL NULL; the text columns are NOT NULL.
QString text(const QString& value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

QString likeContaining(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size() + 2);
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

} // namespace

bool StoreRepository::insertUser(const StoredUser& user, const QString& emailKey, qint64 now)
{
    // A taken address or id inserts nothing; any other failure (a full disk) is thrown.
    const QSqlQuery q = m_db.run(QStringLiteral("INSERT INTO users (local_id, user_uuid, email, email_key, display_name,"
                                                " photo_url, email_verified, password_hash, created_at)"
                                                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"),
                                 {user.localId, user.userUuid, text(user.email), emailKey, text(user.displayName),
                                  text(user.photoUrl), user.emailVerified ? 1 : 0, user.passwordHash, now});
    return q.numRowsAffected() == 1;
}

std::optional<StoredUser> StoreRepository::userByEmailKey(const QString& emailKey)
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT %1 FROM users WHERE email_key = ?").arg(userColumns), {emailKey});
    if (!q.next())
        return std::nullopt;
    return readUser(q);
}

std::optional<StoredUser> StoreRepository::userByLocalId(const QString& localId)
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT %1 FROM users WHERE local_id = ?").arg(userColumns), {localId});
    if (!q.next())
        return std::nullopt;
    return readUser(q);
}

void StoreRepository::insertSession(const QByteArray& tokenHash, const QString& localId, qint64 expiresAt)
{
    m_db.run(QStringLiteral("INSERT INTO sessions (token_hash, local_id, expires_at) VALUES (?, ?, ?)"),
             {QString::fromLatin1(tokenHash), localId, expiresAt});
}

std::optional<std::pair<QString, qint64>> StoreRepository::session(const QByteArray& tokenHash)
{
    if (auto read = m_db.sqliteRead("SELECT local_id, expires_at FROM sessions WHERE token_hash = ?")) {
        read->bind(1, tokenHash);
        if (!read->next())
            return std::nullopt;
        return std::make_pair(QString::fromUtf8(read->text(0)), read->integer(1));
    }
    QSqlQuery q = m_db.run(QStringLiteral("SELECT local_id, expires_at FROM sessions WHERE token_hash = ?"),
                           {QString::fromLatin1(tokenHash)});
    if (!q.next())
        return std::nullopt;
    return std::make_pair(q.value(0).toString(), q.value(1).toLongLong());
}

void StoreRepository::deleteSessionsExpiredBefore(qint64 now)
{
    m_db.run(QStringLiteral("DELETE FROM sessions WHERE expires_at < ?"), {now});
}

void StoreRepository::insertBinary(const QString& downloadKey, const QString& owner, const QByteArray& body,
                                   qint64 now)
{
    m_db.run(QStringLiteral("INSERT INTO binaries (download_key, owner, body, created_at) VALUES (?, ?, ?, ?)"),
             {downloadKey, owner, body, now});
}

std::optional<QString> StoreRepository::binaryOwner(const QString& downloadKey)
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT owner FROM binaries WHERE download_key = ? AND %1").arg(served),
                           {downloadKey});
    if (!q.next())
        return std::nullopt;
    return q.value(0).toString();
}

bool StoreRepository::isServed(const QString& downloadKey)
{
    // Read as a download's pieces are: on SQLite through this thread's read connection.
    static const QByteArray sql = "SELECT 1 FROM binaries WHERE download_key = ? AND " + served.toLatin1();
    if (auto read = m_db.sqliteRead(sql.constData())) {
        const QByteArray utf8 = downloadKey.toUtf8();
        read->bind(1, utf8);
        return read->next();
    }
    return m_db.run(QString::fromLatin1(sql), {downloadKey}).next();
}

std::optional<StoredValue> StoreRepository::binaryValue(const QString& downloadKey)
{
    return value(binariesTable, downloadKey);
}

void StoreRepository::retireBinaryIfUnpublished(const QString& downloadKey)
{
    m_db.run(QStringLiteral("INSERT INTO retired_binaries (download_key, retired_at, retired_until)"
                            " SELECT b.download_key, %2, %2 + ? FROM binaries b WHERE b.download_key = ? AND %1"
                            " ON CONFLICT DO NOTHING").arg(unpublished.arg(QLatin1String("b")), databaseNow()),
             {earlierStoresGraceMs, downloadKey});
}

void StoreRepository::deleteBinary(const QString& downloadKey)
{
    m_db.run(QStringLiteral("DELETE FROM binaries WHERE download_key = ?"), {downloadKey});
}

qint64 StoreRepository::unpublishedBytes(const QString& owner)
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT COALESCE(SUM(LENGTH(body)), 0) FROM binaries WHERE owner = ?"
                                          " AND %1 AND %2").arg(unpublished.arg(QLatin1String("binaries")), served),
                           {owner});
    return q.next() ? q.value(0).toLongLong() : 0;
}

qint64 StoreRepository::storedBytes(const QString& owner)
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT COALESCE(SUM(LENGTH(body)), 0) FROM binaries WHERE owner = ? AND %1")
                               .arg(served),
                           {owner});
    return q.next() ? q.value(0).toLongLong() : 0;
}

int StoreRepository::retireUnpublishedBefore(qint64 time, int count)
{
    const QSqlQuery q = m_db.run(
        // The old unpublished uploads are found by their own index, never by
        // reading every published document under the write lock.
        QStringLiteral("INSERT INTO retired_binaries (download_key, retired_at, retired_until)"
                       " SELECT u.download_key, %2, %2 + ? FROM unpublished_uploads u WHERE u.created_at < ? AND %1"
                       " AND NOT EXISTS (SELECT 1 FROM retired_binaries r WHERE r.download_key = u.download_key)"
                       " LIMIT ? ON CONFLICT DO NOTHING").arg(unpublished.arg(QLatin1String("u")), databaseNow()),
        {earlierStoresGraceMs, time, count});
    return q.numRowsAffected();
}

QStringList StoreRepository::unreadRetired(int count)
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT r.download_key FROM retired_binaries r WHERE %1 LIMIT ?")
                               .arg(unread(QStringLiteral("r"), databaseNow())),
                           unreadValues() << count);
    QStringList keys;
    while (q.next())
        keys << q.value(0).toString();
    return keys;
}

void StoreRepository::removeRetiredIfUnread(const QString& downloadKey)
{
    // A retired document an entry points at again (published in a race with
    // its retirement) stays, and is served again once its retirement ends.
    m_db.run(QStringLiteral("DELETE FROM binaries WHERE download_key = ? AND %1"
                            " AND EXISTS (SELECT 1 FROM retired_binaries r WHERE r.download_key = binaries.download_key"
                            " AND %2)")
                 .arg(unpublished.arg(QLatin1String("binaries")), unread(QStringLiteral("r"), databaseNow())),
             QVariantList{downloadKey} + unreadValues());
    // The retirement goes only with the document, or when an entry points at
    // it again: a hold released between the two statements leaves both for
    // the next sweep rather than a document served again.
    m_db.run(QStringLiteral("DELETE FROM retired_binaries WHERE download_key = ? AND %1"
                            " AND NOT EXISTS (SELECT 1 FROM binaries WHERE binaries.download_key ="
                            " retired_binaries.download_key AND %2)")
                 .arg(unread(QStringLiteral("retired_binaries"), databaseNow()), unpublished.arg(QLatin1String("binaries"))),
             QVariantList{downloadKey} + unreadValues());
}

void StoreRepository::forgetExpiredHolds()
{
    // Read first: most rounds find none, and a read takes no lock.
    const QString expired = QStringLiteral(" FROM binary_reads WHERE held_until < %1").arg(databaseNow());
    if (m_db.run(QStringLiteral("SELECT 1") + expired + QStringLiteral(" LIMIT 1")).next())
        m_db.run(QStringLiteral("DELETE") + expired);
    // And the leases of processes that died: one that comes back renews its own.
    const QString lapsed = QStringLiteral(" FROM store_processes WHERE lease_until < %1").arg(databaseNow());
    if (m_db.run(QStringLiteral("SELECT 1") + lapsed + QStringLiteral(" LIMIT 1")).next())
        m_db.run(QStringLiteral("DELETE") + lapsed);
}

std::optional<QString> StoreRepository::nextCompressed(const ValueTable& table, const QString& after)
{
    // An empty key is bound as NULL, which no key is greater than.
    const QString sql = QStringLiteral("SELECT %2 FROM %1 WHERE %3 pg_column_compression(body) IS NOT NULL"
                                       " ORDER BY %2 LIMIT 1")
                            .arg(QLatin1String(table.name), QLatin1String(table.key),
                                 after.isEmpty() ? QString() : QLatin1String(table.key) + QLatin1String(" > ? AND"));
    QSqlQuery q = m_db.run(sql, after.isEmpty() ? QVariantList{} : QVariantList{after});
    if (!q.next())
        return std::nullopt;
    return q.value(0).toString();
}

void StoreRepository::uncompress(const ValueTable& table, const QString& key)
{
    // The same bytes, written again: the column keeps what it stores uncompressed.
    m_db.run(QStringLiteral("UPDATE %1 SET body = body || ''::bytea WHERE %2 = ? AND pg_column_compression(body) IS NOT NULL")
                 .arg(QLatin1String(table.name), QLatin1String(table.key)),
             {key});
}

QHash<QString, RetiredVersion> StoreRepository::retiredAmong(const QStringList& keys)
{
    QHash<QString, RetiredVersion> retired;
    if (keys.isEmpty())
        return retired;
    QStringList marks;
    QVariantList values;
    for (const QString& key : keys) {
        marks << QStringLiteral("?");
        values << key;
    }
    QSqlQuery q = m_db.run(QStringLiteral("SELECT r.download_key, r.retired_at, b.owner FROM retired_binaries r"
                                          " JOIN binaries b ON b.download_key = r.download_key"
                                          " WHERE r.download_key IN (%1)").arg(marks.join(QLatin1Char(','))),
                           values);
    while (q.next())
        retired.insert(q.value(0).toString(), RetiredVersion{q.value(1).toLongLong(), q.value(2).toString()});
    return retired;
}

void StoreRepository::recordHolds(const QString& processId, const QList<Hold>& holds)
{
    if (holds.isEmpty())
        return;
    QStringList rows;
    QVariantList values;
    for (const Hold& hold : holds) {
        rows << QStringLiteral("(?, ?, COALESCE(NULLIF(CAST(? AS BIGINT), 0) + %1, 0), ?)").arg(databaseNow());
        // A hold is one row per process and document, renewed in place by
        // that pair; read_id, the table's key from before process_id, is the
        // row's own, kept when it is renewed. A store of the version before,
        // running beside this one, renews its holds by a read_id made of its
        // process, a space and the document (no UUID here has a space) and
        // names its own process: the two never meet on a row.
        values << QUuid::createUuid().toString(QUuid::WithoutBraces) << hold.downloadKey
               << qint64(hold.heldFor.count()) << processId;
    }
    m_db.run(QStringLiteral("INSERT INTO binary_reads (read_id, download_key, held_until, process_id) VALUES %1"
                            " ON CONFLICT (process_id, download_key) DO UPDATE SET held_until = excluded.held_until")
                 .arg(rows.join(QLatin1Char(','))),
             values);
}

QString StoreRepository::databaseNow() const
{
    return databaseClock(m_db.settings().engine);
}

qint64 StoreRepository::lastRetirement()
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT last FROM retirement_sequence"));
    return q.next() ? q.value(0).toLongLong() : 0;
}

void StoreRepository::renewLease(const QString& processId, qint64 lookedAt, std::chrono::milliseconds lease)
{
    m_db.run(QStringLiteral("INSERT INTO store_processes (process_id, looked_at, lease_until) VALUES (?, ?, %1 + ?)"
                            " ON CONFLICT (process_id) DO UPDATE SET looked_at = excluded.looked_at,"
                            " lease_until = excluded.lease_until")
                 .arg(databaseNow()),
             {processId, lookedAt, qint64(lease.count())});
}

void StoreRepository::endLease(const QString& processId)
{
    m_db.run(QStringLiteral("DELETE FROM store_processes WHERE process_id = ?"), {processId});
}

bool StoreRepository::holds(const QString& processId, const QString& downloadKey)
{
    // Read as a download's pieces are: on SQLite through this thread's read connection.
    static const QByteArray sql = "SELECT 1 FROM binary_reads WHERE download_key = ? AND process_id = ? AND held_until >= "
        + databaseClock(DatabaseSettings::Engine::sqlite).toLatin1();
    if (auto read = m_db.sqliteRead(sql.constData())) {
        const QByteArray key = downloadKey.toUtf8();
        const QByteArray process = processId.toUtf8();
        read->bind(1, key);
        read->bind(2, process);
        return read->next();
    }
    return m_db.run(QStringLiteral("SELECT 1 FROM binary_reads WHERE download_key = ? AND process_id = ?"
                                   " AND held_until >= %1").arg(databaseNow()),
                    {downloadKey, processId})
        .next();
}

void StoreRepository::releaseHolds(const QString& processId)
{
    m_db.run(QStringLiteral("DELETE FROM binary_reads WHERE process_id = ?"), {processId});
}

std::optional<StoredProgram> StoreRepository::program(const QString& programUuid)
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT %1 FROM programs p WHERE p.program_uuid = ?").arg(programColumns),
                           {programUuid});
    if (!q.next())
        return std::nullopt;
    return readProgram(q);
}

std::optional<StoredProgram> StoreRepository::programWithAnyKey(const QString& downloadKey)
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT %1 FROM program_keys k JOIN programs p ON p.program_uuid = k.program_uuid"
                                          " WHERE k.download_key = ?")
                               .arg(programColumns),
                           {downloadKey});
    if (!q.next())
        return std::nullopt;
    return readProgram(q);
}

void StoreRepository::recordProgramKey(const QString& downloadKey, const QString& programUuid)
{
    // A key published for two entries stays with the first.
    m_db.run(QStringLiteral("INSERT INTO program_keys (download_key, program_uuid) VALUES (?, ?) ON CONFLICT DO NOTHING"),
             {downloadKey, programUuid});
}

qint64 StoreRepository::listingVersion()
{
    if (auto read = m_db.sqliteRead("SELECT version FROM listing_version"))
        return read->next() ? read->integer(0) : -1;
    QSqlQuery q = m_db.run(QStringLiteral("SELECT version FROM listing_version"));
    return q.next() ? q.value(0).toLongLong() : -1;
}

// After the change itself: a listing read between the two is taken for the
// version before, and so is never kept past this.
void StoreRepository::listingChanged()
{
    m_db.run(QStringLiteral("UPDATE listing_version SET version = version + 1"));
}

void StoreRepository::insertProgram(const StoredProgram& p)
{
    m_db.run(QStringLiteral("INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
                            " title_folded, description_folded, search_grams, created_at, updated_at)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, %1, ?, ?)").arg(QLatin1String(m_db.gramsMark())),
             {p.programUuid, p.owner, text(p.title), text(p.description), text(p.icon), p.downloadKey,
              text(folded(p.title)), text(folded(p.description)), grams(p), p.createdAt, p.updatedAt});
    listingChanged();
}

void StoreRepository::updateProgram(const StoredProgram& p)
{
    m_db.run(QStringLiteral("UPDATE programs SET title = ?, description = ?, icon = ?, download_key = ?,"
                            " title_folded = ?, description_folded = ?, search_grams = %1, updated_at = ?"
                            " WHERE program_uuid = ? AND owner = ?").arg(QLatin1String(m_db.gramsMark())),
             {text(p.title), text(p.description), text(p.icon), p.downloadKey, text(folded(p.title)),
              text(folded(p.description)), grams(p), p.updatedAt, p.programUuid, p.owner});
    listingChanged();
}

QList<StoreRepository::ChangedTexts> StoreRepository::changedTexts(int count)
{
    // Most rounds find nothing marked, and then read no entry: the join would
    // wait behind any lock held on the entries, holding the housekeeping up.
    if (!m_db.run(QStringLiteral("SELECT 1 FROM search_texts_changed LIMIT 1")).next())
        return {};
    QSqlQuery q = m_db.run(QStringLiteral("SELECT c.program_uuid, c.changes, p.title, p.description FROM search_texts_changed c"
                                          " LEFT JOIN programs p ON p.program_uuid = c.program_uuid LIMIT ?"),
                           {count});
    QList<ChangedTexts> entries;
    while (q.next())
        entries << ChangedTexts{q.value(0).toString(), q.value(1).toLongLong(),
                                q.isNull(2) ? std::nullopt : std::optional<QString>(q.value(2).toString()),
                                q.value(3).toString()};
    return entries;
}

void StoreRepository::deriveTexts(const QList<ChangedTexts>& entries)
{
    const QString write = QStringLiteral("UPDATE programs SET title_folded = ?, description_folded = ?, search_grams = %1"
                                         " WHERE program_uuid = ? AND title = ? AND description = ?")
                              .arg(QLatin1String(m_db.gramsMark()));
    m_db.inTransaction([&] {
        for (const ChangedTexts& entry : entries) {
            if (entry.title) {
                const StoredProgram p{entry.programUuid, {}, *entry.title, entry.description, {}, {}, 0, 0};
                m_db.run(write, {text(folded(p.title)), text(folded(p.description)), grams(p), p.programUuid,
                                 text(p.title), text(p.description)});
            }
            m_db.run(QStringLiteral("DELETE FROM search_texts_changed WHERE program_uuid = ? AND changes = ?"),
                     {entry.programUuid, entry.changes});
        }
    });
}

QString StoreRepository::grams(const StoredProgram& p) const
{
    return m_db.searchGrams({folded(p.title), folded(p.description)});
}

qint64 StoreRepository::searchedEntries()
{
    if (auto read = m_db.sqliteRead("SELECT IFNULL(MAX(search_id), 0) FROM programs"))
        // The newest search_id: the entries ever indexed, read off its index.
        return read->next() ? read->integer(0) : 0;
    // The planner's own count, kept by autovacuum and the store's ANALYZE.
    QSqlQuery q = m_db.run(QStringLiteral("SELECT GREATEST(reltuples, 0)::BIGINT FROM pg_class WHERE oid = 'programs'::regclass"));
    return q.next() ? q.value(0).toLongLong() : 0;
}

// The index lists a search's text is looked up in: on SQLite those of the
// FTS5 tables (trigrams as phrases, or a gram's token), each counted on its
// own; on PostgreSQL one condition that the GIN indexes answer whole, so that
// every entry they offer meets it: the trigrams pg_trgm takes from the text,
// or the entries' own grams for a text it takes none from.
struct StoreRepository::SearchLists {
    QByteArray table;
    QStringList lookUps;
    QByteArray condition;
    QVariantList values;
    int count() const { return table.isEmpty() ? 1 : int(lookUps.size()); }
};

StoreRepository::SearchLists StoreRepository::searchLists(const QString& text) const
{
    const qsizetype length = text.toUcs4().size();
    SearchLists lists;
    if (m_db.settings().engine == DatabaseSettings::Engine::sqlite) {
        if (length < 3) {
            lists.table = "program_grams";
            lists.lookUps << m_db.gramLookUp(text);
            return lists;
        }
        lists.table = "programs_search";
        for (const QString& trigram : spreadPieces(text, 3))
            lists.lookUps << QLatin1Char('"') + QString(trigram).replace(QLatin1Char('"'), QStringLiteral("\"\""))
                                 + QLatin1Char('"');
        return lists;
    }
    const QStringList trigrams = asciiWordTrigrams(text);
    if (!trigrams.isEmpty()) {
        // One index scan a column, all of its trigrams in it.
        QByteArrayList title, description;
        for (const QString& trigram : trigrams) {
            title << "p.title_folded LIKE ?";
            description << "p.description_folded LIKE ?";
            lists.values << QLatin1Char('%') + trigram + QLatin1Char('%');
        }
        lists.values += lists.values;
        lists.condition = "((" + title.join(" AND ") + ") OR (" + description.join(" AND ") + "))";
        return lists;
    }
    QByteArrayList marks;
    for (const QString& gram : length < 3 ? QStringList{text} : spreadPieces(text, 2)) {
        marks << "CAST(? AS TEXT)";
        lists.values << gram;
    }
    lists.condition = "p.search_grams @> ARRAY[" + marks.join(", ") + "]";
    return lists;
}

qint64 StoreRepository::searchCandidates(const SearchLists& lists, int list, qint64 most)
{
    if (!lists.table.isEmpty()) {
        auto read = m_db.sqliteRead(lists.table == "programs_search"
                                        ? "SELECT COUNT(*) FROM (SELECT 1 FROM programs_search"
                                          " WHERE programs_search MATCH ? LIMIT ?)"
                                        : "SELECT COUNT(*) FROM (SELECT 1 FROM program_grams"
                                          " WHERE program_grams MATCH ? LIMIT ?)");
        const QByteArray key = lists.lookUps.at(list).toUtf8();
        read->bind(1, QByteArrayView(key));
        read->bind(2, most);
        return read->next() ? read->integer(0) : 0;
    }
    QSqlQuery q = m_db.run(QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM programs p WHERE %1 LIMIT ?) c")
                               .arg(QLatin1String(lists.condition)),
                           lists.values + QVariantList{most});
    return q.next() ? q.value(0).toLongLong() : 0;
}

qint64 StoreRepository::rarestList(const SearchLists& lists, qint64 most)
{
    qint64 rarest = most;
    for (int list = 0; list < lists.count() && rarest > 0; ++list)
        rarest = std::min(rarest, searchCandidates(lists, list, rarest));
    return rarest;
}

namespace {

// Whether the folded title or description contains the search's text
// (likeContaining), bound twice.
const QByteArray containing = "(p.title_folded LIKE ? ESCAPE '\\' OR p.description_folded LIKE ? ESCAPE '\\')";
const QByteArray listingOrder = " ORDER BY p.created_at DESC, p.program_uuid DESC";

// Whether an entry contains the search's text, compared only when its
// running count of characters (runningCharacters) is within the work left:
// binds that, then the pattern twice.
const QByteArray affordableContaining = "CASE WHEN p.characters <= ? THEN " + containing + " ELSE FALSE END";

// Binds `values` to a read's marks in order; answers the UTF-8 of its texts,
// which the read uses until it ends.
QByteArrayList bindAll(SqliteRead& read, const QVariantList& values)
{
    QByteArrayList texts;
    for (const QVariant& value : values)
        texts << (value.typeId() == QMetaType::QString ? value.toString().toUtf8() : QByteArray());
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (values.at(i).typeId() == QMetaType::QString)
            read.bind(int(i + 1), QByteArrayView(texts.at(i)));
        else
            read.bind(int(i + 1), values.at(i).toLongLong());
    }
    return texts;
}

} // namespace

// A statement from FROM on, and the values bound to its marks in order: a
// clause is added with its own values, so the two never part.
struct StoreRepository::Selection {
    explicit Selection(const QByteArray& from, const QVariantList& bound = {}) : sql(from), values(bound) {}

    QByteArray sql;
    QVariantList values;
    int conditions = 0;

    // The first condition follows WHERE, the others AND.
    Selection& where(const QByteArray& condition, const QVariantList& bound = {})
    {
        sql += (conditions++ == 0 ? " WHERE " : " AND ") + condition;
        values += bound;
        return *this;
    }
};

int StoreRepository::readPrograms(Selection selection, const ListingQuery& query, int limit, qint64 start,
                                  const std::function<bool(const ProgramRow&)>& each, bool& stopped)
{
    selection.sql += listingOrder + " LIMIT ? OFFSET ?";
    selection.values << limit << start;
    const QVariantList& values = selection.values;
    int rows = 0;
    // On SQLite the texts are cut while they are read instead of copied by SUBSTR.
    if (auto read = m_db.sqliteRead(("SELECT " + programColumns.toLatin1() + selection.sql).constData())) {
        const QByteArrayList texts = bindAll(*read, values);
        while (read->next()) {
            ++rows;
            if (!each(ProgramRow{read->text(0), read->text(1), read->text(2, query.titleLength),
                                 read->text(3, query.descriptionLength), read->text(4, query.iconLength),
                                 read->text(5), read->integer(6), read->integer(7)})) {
                stopped = true;
                break;
            }
        }
        return rows;
    }
    QSqlQuery q = m_db.run(QString::fromLatin1("SELECT " + listingColumns.toLatin1() + selection.sql),
                           lengths(query) + values);
    while (q.next()) {
        ++rows;
        const StoredProgram p = readProgram(q);
        const QByteArray texts[] = {p.programUuid.toUtf8(), p.owner.toUtf8(), p.title.toUtf8(),
                                    p.description.toUtf8(), p.icon.toUtf8(),  p.downloadKey.toUtf8()};
        if (!each(ProgramRow{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], p.createdAt, p.updatedAt})) {
            stopped = true;
            break;
        }
    }
    ReadsForCaller::stopIfGone();
    return rows;
}

bool StoreRepository::piecesGoTogether(const SearchLists& lists, qint64 entries, Work& work)
{
    // Read again with the pieces' own conditions, through no index: the
    // newest entries stand for the others.
    constexpr qint64 sampled = 64;
    QSqlQuery q = m_db.run(QStringLiteral("SELECT COUNT(*) FILTER (WHERE %1), COALESCE(SUM(%2), 0), COUNT(*)"
                                          " FROM (SELECT * FROM programs p%3 LIMIT ?) p")
                               .arg(QLatin1String(lists.condition), QLatin1String(entryCharacters()),
                                    QLatin1String(listingOrder)),
                           lists.values + QVariantList{sampled});
    if (!q.next() || q.value(2).toLongLong() == 0)
        return false;
    work.spend(q.value(1).toLongLong());
    return q.value(0).toLongLong() * std::max(entries, q.value(2).toLongLong()) / q.value(2).toLongLong()
           > m_budget.candidates;
}

qint64 StoreRepository::firstInteger(const QByteArray& sql, const QVariantList& values)
{
    // On SQLite through the read connection: within the search's snapshot.
    if (auto read = m_db.sqliteRead(sql.constData())) {
        const QByteArrayList texts = bindAll(*read, values);
        return read->next() ? read->integer(0) : 0;
    }
    QSqlQuery q = m_db.run(QString::fromLatin1(sql), values);
    return q.next() ? q.value(0).toLongLong() : 0;
}

QByteArray StoreRepository::runningCharacters() const
{
    return "SUM(" + QByteArray(entryCharacters()) + ") OVER (" + listingOrder.mid(1) + ") AS characters";
}

const char* StoreRepository::entryCharacters() const
{
    // PostgreSQL's octet_length reads a stored text's size without unpacking it.
    return m_db.settings().engine == DatabaseSettings::Engine::sqlite
               ? "LENGTH(p.title_folded) + LENGTH(p.description_folded)"
               : "octet_length(p.title_folded) + octet_length(p.description_folded)";
}

StoreRepository::Part StoreRepository::indexedPrograms(const SearchLists& lists, const QString& pattern,
                                                       const ListingQuery& query, int limit, qint64 start, Work& work,
                                                       const std::function<bool(const ProgramRow&)>& each)
{
    Selection candidates{""};
    if (!lists.table.isEmpty()) {
        // Every list looked at, together: FTS5 steps through them side by
        // side, each step past an entry of the rarest, so this reads no more
        // than that list's entries in each. CROSS JOIN keeps SQLite from
        // walking every entry in listing order instead.
        const QByteArray& table = lists.table;
        candidates = Selection{" FROM " + table + " CROSS JOIN programs p ON p.search_id = " + table + ".rowid"};
        candidates.where(table + " MATCH ?", {lists.lookUps.join(QStringLiteral(" AND "))});
    } else {
        // The candidates, read whole, and no more: the planner cannot take a
        // walk of every entry for this.
        candidates = Selection{" FROM (SELECT * FROM programs p WHERE " + lists.condition + " LIMIT ?) p",
                               lists.values + QVariantList{m_budget.candidates + 1}};
    }
    // Their characters first (no comparison), so that long texts cannot
    // make the candidates cost more than the work left.
    const qint64 characters = firstInteger("SELECT COALESCE(SUM(" + QByteArray(entryCharacters()) + "), 0)"
                                               + candidates.sql,
                                           candidates.values);
    Part part;
    bool stopped = false;
    if (work.affords(characters)) {
        work.spend(characters);
        part.rows = readPrograms(Selection(candidates).where(containing, {pattern, pattern}), query, limit, start,
                                 each, stopped);
        part.ended = true;
        return part;
    }
    // Only the newest candidates the work left pays for are compared: the
    // rows are the start of the page, and the search is cut.
    part.cut = true;
    part.rows = readPrograms(Selection{" FROM (SELECT p.*, " + runningCharacters() + candidates.sql + ") p",
                                       candidates.values}
                                 .where(affordableContaining, {work.affordable(), pattern, pattern}),
                             query, limit, start, each, stopped);
    work.spend(work.affordable());
    return part;
}

StoreRepository::Part StoreRepository::walkedPrograms(const QString& pattern, const ListingQuery& query, int limit,
                                                      qint64 start, qint64 entries, Work& work,
                                                      const std::function<bool(const ProgramRow&)>& each)
{
    Part walk;
    if (auto read = m_db.sqliteRead(("SELECT " + programColumns.toLatin1() + ", " + containing + ", "
                                     + entryCharacters() + " FROM programs p" + listingOrder)
                                        .constData())) {
        const QByteArray like = pattern.toUtf8();
        read->bind(1, QByteArrayView(like));
        read->bind(2, QByteArrayView(like));
        qint64 walked = 0;
        qint64 matches = 0;
        while (walk.rows < limit) {
            if (!read->next()) {
                walk.ended = true;
                return walk;
            }
            if (walked++ == entries)
                return walk;
            // The entry is compared as it is read: one entry past the budget at most.
            if (!work.spend(read->integer(9))) {
                walk.cut = true;
                return walk;
            }
            if (read->integer(8) == 0 || matches++ < start)
                continue;
            ++walk.rows;
            if (!each(ProgramRow{read->text(0), read->text(1), read->text(2, query.titleLength),
                                 read->text(3, query.descriptionLength), read->text(4, query.iconLength),
                                 read->text(5), read->integer(6), read->integer(7)}))
                break;
        }
        walk.ended = true;
        return walk;
    }
    // The newest entries, in listing order from programs_newest, each
    // compared only while the work left pays for it (their sizes are read
    // without their texts): the page ends as soon as it is full.
    bool stopped = false;
    walk.rows = readPrograms(Selection{" FROM (SELECT p.*, " + runningCharacters() + " FROM programs p" + listingOrder
                                           + " LIMIT ?) p",
                                       {entries}}
                                 .where(affordableContaining, {work.affordable(), pattern, pattern}),
                             query, limit, start, each, stopped);
    if (stopped || walk.rows == limit) {
        walk.ended = true;
        return walk;
    }
    // What the walk compared, and whether it met the oldest entry or the end of the work.
    QSqlQuery sized = m_db.run(QStringLiteral("SELECT COUNT(*) FILTER (WHERE characters <= ?),"
                                              " COALESCE(MAX(characters) FILTER (WHERE characters <= ?), 0), COUNT(*)"
                                              " FROM (SELECT %1 FROM programs p%2 LIMIT ?) p")
                                   .arg(QLatin1String(runningCharacters()), QLatin1String(listingOrder)),
                               {work.affordable(), work.affordable(), entries});
    if (!sized.next())
        return walk;
    const qint64 compared = sized.value(0).toLongLong();
    const qint64 read = sized.value(2).toLongLong();
    work.spend(sized.value(1).toLongLong());
    walk.cut = compared < read;
    walk.ended = !walk.cut && read < entries;
    return walk;
}

ListingCoverage StoreRepository::programs(const ListingQuery& query, const std::function<bool(const ProgramRow&)>& each)
{
    const QString text = query.searchText ? folded(*query.searchText) : QString();
    const QString pattern = text.isEmpty() ? QString() : likeContaining(text);
    if (text.isEmpty() || query.uuid) {
        // The listing, or one entry: every entry contains the empty text.
        Selection selection{" FROM programs p"};
        if (query.uuid)
            selection.where("p.program_uuid = ?", {*query.uuid});
        if (!text.isEmpty())
            selection.where(containing, {pattern, pattern});
        bool stopped = false;
        readPrograms(selection, query, query.limit, query.start, each, stopped);
        return ListingCoverage::whole;
    }
    // A search may read its page in parts (the newest entries walked, then
    // the index from where the walk ended): all from one snapshot, or an
    // entry written between two parts would shift the second by one and
    // repeat or skip rows.
    ListingCoverage coverage = ListingCoverage::whole;
    m_db.inSnapshot([&] { coverage = search(text, pattern, query, each); });
    return coverage;
}

ListingCoverage StoreRepository::search(const QString& text, const QString& pattern, const ListingQuery& query,
                                        const std::function<bool(const ProgramRow&)>& each)
{
    // A text many entries contain is found sooner by walking the entries in
    // listing order than by reading and sorting all its candidates: with C
    // candidates among N entries the walk meets a match every N / C entries
    // and stops after the page (P rows), reading about P * N / C entries. A
    // candidate costs about five times an entry walked past, so the walk
    // serves texts with more than sqrt(P * N / 5) candidates.
    const SearchLists lists = searchLists(text);
    const qint64 page = qint64(std::max(query.start, 0)) + std::max(query.limit, 0);
    const qint64 entries = searchedEntries();
    const qint64 common = std::clamp<qint64>(qint64(std::sqrt(double(page) * double(entries) / 5.0)), 64,
                                             m_budget.candidates);
    Work work{m_budget.work, std::max<qint64>(1, text.toUcs4().size())};
    // Rows given so far: the first of the page, a walk's.
    int given = 0;
    const auto covered = [](const Part& part) { return part.cut ? ListingCoverage::cut : ListingCoverage::whole; };
    const auto next = [&](const Part& part) {
        given += part.rows;
        return part.ended || part.cut;
    };
    // PostgreSQL's GIN index hands over its lists whole, however few
    // candidates are read from them: a common text is looked for among the
    // newest entries first, as many as the index would read at most.
    if (m_db.settings().engine == DatabaseSettings::Engine::postgresql) {
        const Part walk = walkedPrograms(pattern, query, query.limit, query.start, common, work, each);
        if (next(walk))
            return covered(walk);
        if (piecesGoTogether(lists, entries, work)) {
            const Part rest = walkedPrograms(pattern, query, query.limit - given, query.start + given,
                                             m_budget.walked, work, each);
            return next(rest) ? covered(rest) : ListingCoverage::cut;
        }
    }
    const qint64 candidates = rarestList(lists, common);
    if (candidates == 0)
        return ListingCoverage::whole;
    if (candidates < common)
        return covered(indexedPrograms(lists, pattern, query, query.limit - given, query.start + given, work, each));
    const Part walk = walkedPrograms(pattern, query, query.limit - given, query.start + given, m_budget.walked, work, each);
    if (next(walk))
        return covered(walk);
    // The walk found less than the page among the newest entries: the rest
    // of it comes from the index while the candidates are within the budget.
    if (rarestList(lists, m_budget.candidates + 1) > m_budget.candidates)
        return ListingCoverage::cut;
    return covered(indexedPrograms(lists, pattern, query, query.limit - given, query.start + given, work, each));
}

void StoreRepository::insertImage(const QString& imageKey, const QString& contentType, const QByteArray& body)
{
    m_db.run(QStringLiteral("INSERT INTO images (image_key, content_type, body) VALUES (?, ?, ?)"),
             {imageKey, text(contentType), body});
}

std::optional<StoredValue> StoreRepository::imageValue(const QString& imageKey)
{
    return value(imagesTable, imageKey);
}

namespace {

// A value read a piece at a time, each piece in a short transaction of its
// own, so that no download holds a snapshot (and SQLite's log) for its
// length. Each read checks that the row is the version the download began
// with (SQLite: its rowid, size and count of changes; PostgreSQL: the
// version of its bytes, which writing the same bytes again keeps).
class StoredPieces : public ReplySource {
public:
    StoredPieces(StoreDatabase& db, const ValueTable& table, QString key, qint64 size, QByteArray version,
                 qint64 rowid)
        : m_db(db),
          m_table(table),
          m_key(std::move(key)),
          m_utf8(m_key.toUtf8()),
          m_size(size),
          m_version(std::move(version)),
          m_rowid(rowid),
          m_sqlite(QByteArray("SELECT rowid, LENGTH(body), ") + versionColumn(table) + " FROM " + table.name
                   + " WHERE " + table.key + " = ?"),
          m_postgres(QStringLiteral("SELECT SUBSTRING(body FROM ? FOR ?), body_version::text FROM %1 WHERE %2 = ?")
                         .arg(QLatin1String(table.name), QLatin1String(table.key)))
    {
    }

    qint64 size() const override { return m_size; }

    QByteArray read(qint64 offset, qint64 bytes) override
    {
        QByteArray piece;
        if (auto read = m_db.sqliteRead(m_sqlite.constData())) {
            read->bind(1, m_utf8);
            if (!read->next() || read->integer(0) != m_rowid || read->integer(1) != m_size
                || QByteArray::number(read->integer(2)) != m_version)
                changed();
            piece = read->blob(m_table.name, "body", m_rowid, offset, bytes);
        } else {
            QSqlQuery q = m_db.run(m_postgres, {int(offset + 1), int(bytes), m_key});
            if (!q.next() || q.value(1).toString().toLatin1() != m_version)
                changed();
            piece = q.value(0).toByteArray();
        }
        if (piece.size() != bytes)
            changed();
        return piece;
    }

    // The column of a value's count of in-place changes (SQLite).
    static QByteArray versionColumn(const ValueTable& table)
    {
        return "COALESCE((SELECT c.version FROM value_changes c WHERE c.value_key = "
               + valueChangeKey(table.name, table.key) + "), 0)";
    }

private:
    [[noreturn]] static void changed()
    {
        throw StoreError(StoreError::notFound, QStringLiteral("the value changed while it was sent"));
    }

    StoreDatabase& m_db;
    const ValueTable& m_table;
    const QString m_key;
    const QByteArray m_utf8;
    const qint64 m_size;
    const QByteArray m_version;
    const qint64 m_rowid;
    const QByteArray m_sqlite;
    const QString m_postgres;
};

} // namespace

// Small values are read whole in one statement; larger ones a piece at a time
// as the connection sends them, from one version of the row. A retired
// document is found only by the downloads that began before it was retired.
std::optional<StoredValue> StoreRepository::value(const ValueTable& table, const QString& key)
{
    const QByteArray type = table.typed ? QByteArrayLiteral(", content_type") : QByteArray();
    QByteArray where = QByteArray(" FROM ") + table.name + " WHERE " + table.key + " = ?";
    if (table.retirable)
        where += " AND " + served.toLatin1();
    StoredValue found;
    if (auto read = m_db.sqliteRead(
            ("SELECT rowid, LENGTH(body), " + StoredPieces::versionColumn(table) + type + where).constData())) {
        const QByteArray utf8 = key.toUtf8();
        read->bind(1, utf8);
        if (!read->next())
            return std::nullopt;
        const qint64 rowid = read->integer(0);
        const qint64 size = read->integer(1);
        if (table.typed)
            found.contentType = read->text(3).toByteArray();
        if (size <= replyPieceBytes) {
            found.bytes = read->blob(table.name, "body", rowid);
        } else {
            const QByteArray version = QByteArray::number(read->integer(2));
            found.source = std::make_shared<StoredPieces>(m_db, table, key, size, version, rowid);
        }
        return found;
    }
    const QString sizeSql = QString::fromLatin1("SELECT LENGTH(body), body_version::text" + type + where);
    QSqlQuery q = m_db.run(sizeSql, {key});
    if (!q.next())
        return std::nullopt;
    // A value an older store kept compressed is read in slices all the same
    // (each unpacked from its start) until the housekeeping writes it again.
    const qint64 size = q.value(0).toLongLong();
    if (table.typed)
        found.contentType = q.value(2).toString().toLatin1();
    if (size <= replyPieceBytes) {
        QSqlQuery whole = m_db.run(QString::fromLatin1("SELECT body" + type + where), {key});
        if (!whole.next())
            return std::nullopt;
        found.bytes = whole.value(0).toByteArray();
        if (table.typed)
            found.contentType = whole.value(1).toString().toLatin1();
        return found;
    }
    found.source = std::make_shared<StoredPieces>(m_db, table, key, size, q.value(1).toString().toLatin1(), 0);
    return found;
}

void StoreRepository::insertRecommendation(const QString& recommendationUuid, const QString& programUuid,
                                           const QString& coverImageKey, qint64 now)
{
    m_db.run(QStringLiteral("INSERT INTO recommendations (recommendation_uuid, program_uuid, cover_image_key,"
                            " created_at, updated_at) VALUES (?, ?, ?, ?, ?)"),
             {recommendationUuid, programUuid, coverImageKey, now, now});
    listingChanged();
}

QList<StoredRecommendation> StoreRepository::recommendations(const ListingQuery& query)
{
    QString sql = QStringLiteral("SELECT r.recommendation_uuid, r.cover_image_key, r.created_at, r.updated_at, %1"
                                 " FROM recommendations r JOIN programs p ON p.program_uuid = r.program_uuid")
                      .arg(listingColumns);
    QVariantList values = lengths(query);
    if (query.uuid) {
        sql += QStringLiteral(" WHERE r.recommendation_uuid = ?");
        values << *query.uuid;
    }
    sql += QStringLiteral(" ORDER BY r.created_at DESC, r.recommendation_uuid DESC LIMIT ? OFFSET ?");
    values << query.limit << query.start;

    QSqlQuery q = m_db.run(sql, values);
    QList<StoredRecommendation> rows;
    while (q.next()) {
        rows << StoredRecommendation{q.value(0).toString(), q.value(1).toString(), q.value(2).toLongLong(),
                                     q.value(3).toLongLong(), readProgram(q, 4)};
    }
    return rows;
}

} // namespace quillmarsh
