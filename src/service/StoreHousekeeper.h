#pragma once

#include <QHash>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillmarsh {

class OpenDownloads;
class StoreDatabase;
class StoreRepository;
class StoreService;

// The store's upkeep, on a thread of its own with a database connection of
// its own (counted with the threads that keep one): old unpublished uploads
// retired; holds recorded, renewed and given back for the retired documents
// this process's downloads still read, in one statement a round; retired
// documents no download holds removed a document at a time; SQLite's log
// checkpointed, and cut back a step at a time once it has grown past its
// limit. No request waits for any of it. Its statements give up a
// lock after a moment and are tried again on the next round, and a stop
// does not wait for a lock at all.
class StoreHousekeeper {
public:
    // Starts it once this process's lease is recorded. Throws StoreError when
    // its connection cannot be opened or the lease not recorded.
    explicit StoreHousekeeper(StoreService& service);
    // Stops it, waiting for the statement under way, and gives back this
    // process's holds (those that cannot be given back lapse).
    ~StoreHousekeeper();
    StoreHousekeeper(const StoreHousekeeper&) = delete;
    StoreHousekeeper& operator=(const StoreHousekeeper&) = delete;

private:
    void run();
    // One round's statements, `step()` between two that may take a while.
    void work();
    // Waits a moment between two steps; records holds when due, and checkpoints
    // the log when it grew; false once stopping.
    bool step();
    // Looks at the retirements, records the holds its downloads need, and
    // renews the lease with how far it looked.
    void syncHolds();
    void lookAndHold(bool leaseLapsed);
    // Records the lease, trying again for a while; throws StoreError past that.
    void recordFirstLease();
    void renewLease();
    // Writes again, one at a time, the values an older store kept compressed
    // on PostgreSQL, which a download reads slowly: never on a request's path.
    // Derives again the folded texts and grams of the entries whose texts
    // another writer changed, so that every search finds them.
    void deriveChangedTexts();
    void uncompress();
    // Gives back this process's holds and its lease.
    void releaseHolds();
    // False when `part` failed (logged; the next round tries again).
    bool attempt(const char* what, void (StoreHousekeeper::*part)());
    // Checkpoints the log, and past its limit cuts it back with step()
    // between two cuts.
    void checkpoint();

    StoreDatabase& m_database;
    StoreRepository& m_repository;
    OpenDownloads& m_downloads;
    const qint64 m_unpublishedLifetimeMs;
    const std::chrono::milliseconds m_lease;
    // This process among those sharing the database: names its lease and its holds.
    const QString m_processId;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_logGrew = false;
    // Of the housekeeping thread only: a cut of the log is under way.
    bool m_cuttingLog = false;
    std::atomic<bool> m_stopping = false;
    std::thread m_thread;

    // Of the housekeeping thread only: holds recorded, until when; and when
    // the holds were last recorded and old uploads last looked for.
    QHash<QString, qint64> m_held;
    // The retirements this process has looked past.
    qint64 m_lookedAt = 0;
    qint64 m_lastHoldSync = 0;
    qint64 m_lastUploadSweep = 0;
    // Of the documents and the pictures: the key up to which no value is left
    // compressed, and whether none is left at all.
    struct CompressedValues {
        QString after;
        bool none = false;
    };
    CompressedValues m_compressed[2];
};

} // namespace quillmarsh
