#pragma once

#include "service/RetiredVersion.h"
#include "service/StoreSearch.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quillmarsh {

class ReplySource;
class SqliteRead;
class StoreDatabase;

struct StoredUser {
    QString localId;
    QString userUuid;
    QString email;
    QString displayName;
    QString photoUrl;
    bool emailVerified = false;
    QString passwordHash;
};

struct StoredProgram {
    QString programUuid;
    QString owner;
    QString title;
    QString description;
    QString icon;
    QString downloadKey;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
};

// One listing row: UTF-8 texts, valid only while the row is looked at.
struct ProgramRow {
    QByteArrayView programUuid;
    QByteArrayView owner;
    QByteArrayView title;
    QByteArrayView description;
    QByteArrayView icon;
    QByteArrayView downloadKey;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
};

struct StoredRecommendation {
    QString recommendationUuid;
    QString coverImageKey;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    StoredProgram program;
};

// A document, or a picture with its content type, as it is sent: whole when
// it fits in one piece, else a source that reads it a piece at a time.
struct StoredValue {
    QByteArray contentType;
    QByteArray bytes;
    std::shared_ptr<ReplySource> source;
};

// A table of values read in pieces: its name, its key column, whether its
// rows have a content type, and whether they are retired before removal.
struct ValueTable {
    const char* name;
    const char* key;
    bool typed;
    bool retirable;
};
inline constexpr ValueTable binariesTable{"binaries", "download_key", false, true};
inline constexpr ValueTable imagesTable{"images", "image_key", true, false};

// Which rows of a listing: newest first, `limit` rows from index `start`.
struct ListingQuery {
    int limit = 40;
    int start = 0;
    std::optional<QString> searchText;
    std::optional<QString> uuid;
    // Characters of each field read at most: rows stored before a limit
    // existed never cost more than a row stored today.
    int titleLength = 200;
    int descriptionLength = 20000;
    int iconLength = 200;
};

// Every statement the store runs. Values are always bound, never spliced into
// the statement text; the same statements run on SQLite and PostgreSQL.
class StoreRepository {
public:
    // How long a hold on a retired document lasts unless renewed: the
    // housekeeping of the process whose downloads read it renews it while
    // they last and gives it back when they end, so a process that dies
    // leaves nothing held past this.
    static constexpr std::chrono::milliseconds readHoldGrace{10 * 60 * 1000};
    // How long at most a retired document is kept for its downloads: one that
    // takes longer is cut short.
    static constexpr std::chrono::milliseconds retiredHold{2 * 60 * 60 * 1000};

    explicit StoreRepository(StoreDatabase& database, SearchBudget budget = {}) : m_db(database), m_budget(budget) {}

    // False when the address (or an id) is taken; throws StoreError when the database fails.
    bool insertUser(const StoredUser& user, const QString& emailKey, qint64 now);
    std::optional<StoredUser> userByEmailKey(const QString& emailKey);
    std::optional<StoredUser> userByLocalId(const QString& localId);

    void insertSession(const QByteArray& tokenHash, const QString& localId, qint64 expiresAt);
    // The owner and expiry of a session.
    std::optional<std::pair<QString, qint64>> session(const QByteArray& tokenHash);
    void deleteSessionsExpiredBefore(qint64 now);

    void insertBinary(const QString& downloadKey, const QString& owner, const QByteArray& body, qint64 now);
    // The owner of a document that is served (not retired).
    std::optional<QString> binaryOwner(const QString& downloadKey);
    std::optional<StoredValue> binaryValue(const QString& downloadKey);
    // Whether a document is served (there and not retired).
    bool isServed(const QString& downloadKey);
    // Retires a document no entry points at (a superseded one): no new
    // download gets it. Removed by the housekeeping once every live process
    // has looked past its retirement, unless a download of it holds it; kept
    // (never counted in its owner's storage) until those have ended.
    void retireBinaryIfUnpublished(const QString& downloadKey);
    // Removes a document nobody was handed the key of yet.
    void deleteBinary(const QString& downloadKey);
    // Bytes of the documents `owner` uploaded that no entry points at and that are served.
    qint64 unpublishedBytes(const QString& owner);
    // Bytes of the documents `owner` keeps: served, published or not (not
    // those retired and kept only for downloads).
    qint64 storedBytes(const QString& owner);
    // Retires up to `count` documents no entry points at that were uploaded
    // before `time`; answers how many.
    int retireUnpublishedBefore(qint64 time, int count);
    // Up to `count` retired documents that no download holds now. Retirements,
    // holds and leases are all dated by the database's clock.
    QStringList unreadRetired(int count);
    // Removes a retired document (one statement, one document) unless a
    // download holds it; ends the retirement of one an entry points at again.
    void removeRetiredIfUnread(const QString& downloadKey);
    // Forgets the holds of downloads that ended without giving them back,
    // and the leases of processes that stopped without ending theirs.
    void forgetExpiredHolds();
    // PostgreSQL only: the first value after `after`, in key order, that an
    // older store kept compressed (a slice of it is unpacked from its start
    // each time it is read), and writing it again uncompressed.
    std::optional<QString> nextCompressed(const ValueTable& table, const QString& after);
    void uncompress(const ValueTable& table, const QString& key);
    // Of `keys`, the documents retired (and still there), with when and whose.
    QHash<QString, RetiredVersion> retiredAmong(const QStringList& keys);
    // Records or renews holds of the process `processId` for `heldFor` from
    // now, or gives them back (`heldFor` 0), in one statement.
    struct Hold {
        QString downloadKey;
        std::chrono::milliseconds heldFor{0};
    };
    void recordHolds(const QString& processId, const QList<Hold>& holds);
    // Whether the process `processId` holds `downloadKey` now: nothing removes
    // it meanwhile, whatever that process's lease.
    bool holds(const QString& processId, const QString& downloadKey);
    // The place of the latest retirement: every retirement up to it is
    // committed and seen by any read that starts after this one.
    qint64 lastRetirement();
    // Records that the process `processId` has looked at the retirements up
    // to `lookedAt` and counts as live for `lease` more on the database's
    // clock; endLease forgets it (a process that stops).
    void renewLease(const QString& processId, qint64 lookedAt, std::chrono::milliseconds lease);
    void endLease(const QString& processId);
    // Gives back every hold of the process `processId`.
    void releaseHolds(const QString& processId);

    std::optional<StoredProgram> program(const QString& programUuid);
    // The entry that any key it was ever published with belongs to, as it is now.
    std::optional<StoredProgram> programWithAnyKey(const QString& downloadKey);
    // Remembers that `downloadKey` was handed out for the entry.
    void recordProgramKey(const QString& downloadKey, const QString& programUuid);
    void insertProgram(const StoredProgram& program);
    void updateProgram(const StoredProgram& program);
    // Calls `each` with the listing's rows in order while it answers true. A
    // search reads within SearchBudget; past it the rows given are the start
    // of its answer, and it answers that it was cut.
    ListingCoverage programs(const ListingQuery& query, const std::function<bool(const ProgramRow&)>& each);

    // Entries whose texts another writer changed (changedTextStatements), up
    // to `count`: as they are now (no title when the entry is gone).
    struct ChangedTexts {
        QString programUuid;
        qint64 changes = 0;
        std::optional<QString> title;
        QString description;
    };
    QList<ChangedTexts> changedTexts(int count);
    // Writes their folded texts and grams, in one transaction, and takes back
    // the mark of each that did not change again since it was read.
    void deriveTexts(const QList<ChangedTexts>& entries);

    // Grows with every change to what listings show (entries, recommendations).
    qint64 listingVersion();

    void insertImage(const QString& imageKey, const QString& contentType, const QByteArray& body);
    std::optional<StoredValue> imageValue(const QString& imageKey);

    void insertRecommendation(const QString& recommendationUuid, const QString& programUuid,
                              const QString& coverImageKey, qint64 now);
    QList<StoredRecommendation> recommendations(const ListingQuery& query);

private:
    void listingChanged();
    // The database's clock in ms since 1970, as SQL: one clock for every process.
    QString databaseNow() const;
    // The entry's search_grams.
    QString grams(const StoredProgram& p) const;
    struct SearchLists;
    SearchLists searchLists(const QString& foldedText) const;
    // How many entries one of the lists offers, counted up to `most`.
    qint64 searchCandidates(const SearchLists& lists, int list, qint64 most);
    // The fewest entries any of the lists offers, counted up to `most`.
    qint64 rarestList(const SearchLists& lists, qint64 most);
    // About how many entries there are, at the cost of one look-up.
    qint64 searchedEntries();
    // The rows of the listing's `selection` (from FROM, without order and
    // page), `limit` from `start`; answers how many were given to `each`, and
    // sets `stopped` when it answered false.
    struct Selection;
    int readPrograms(Selection selection, const ListingQuery& query, int limit, qint64 start,
                     const std::function<bool(const ProgramRow&)>& each, bool& stopped);
    // What a search may still compare: characters of entries' texts, each
    // costing as many comparisons as the searched text has characters.
    struct Work {
        qint64 left = 0;
        qint64 perCharacter = 1;
        // Counts an entry's `characters`; false once the budget is spent.
        bool spend(qint64 characters)
        {
            left -= characters * perCharacter;
            return left >= 0;
        }
        bool affords(qint64 characters) const { return characters <= affordable(); }
        qint64 affordable() const { return std::max<qint64>(left, 0) / perCharacter; }
    };
    // A part of a search's page: the rows it gave; `ended` when they are the
    // whole page (full, stopped, or no entry is older); `cut` when the work
    // ran out before the page was read.
    struct Part {
        int rows = 0;
        bool ended = false;
        bool cut = false;
    };
    // The entries containing the search's `pattern` among the lists' candidates.
    Part indexedPrograms(const SearchLists& lists, const QString& pattern, const ListingQuery& query, int limit,
                         qint64 start, Work& work, const std::function<bool(const ProgramRow&)>& each);
    // `limit` rows from the `start`th match among the newest `entries`
    // entries.
    Part walkedPrograms(const QString& pattern, const ListingQuery& query, int limit, qint64 start, qint64 entries,
                        Work& work, const std::function<bool(const ProgramRow&)>& each);
    // PostgreSQL: whether the pieces of a text go together in more entries
    // than a search reads, judged by the newest of the store's `entries`.
    // Its GIN indexes read every entry their lists offer, whatever limit
    // the statement sets: such a text is never looked up there.
    bool piecesGoTogether(const SearchLists& lists, qint64 entries, Work& work);
    // The first column of the first row of a read (0 when none).
    qint64 firstInteger(const QByteArray& sql, const QVariantList& values);
    // The characters of an entry's folded texts, as SQL over `p`; and their
    // running sum in listing order, as the column `characters`.
    const char* entryCharacters() const;
    QByteArray runningCharacters() const;
    // The search of `query`: its folded text and the LIKE pattern of it.
    ListingCoverage search(const QString& text, const QString& pattern, const ListingQuery& query,
                           const std::function<bool(const ProgramRow&)>& each);
    std::optional<StoredValue> value(const ValueTable& table, const QString& key);

    StoreDatabase& m_db;
    const SearchBudget m_budget;
};

} // namespace quillmarsh
