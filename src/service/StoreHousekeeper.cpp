#include "service/StoreHousekeeper.h"

#include "core/Logger.h"
#include "service/OpenDownloads.h"
#include "service/StoreDatabase.h"
#include "service/StoreError.h"
#include "service/StoreRepository.h"
#include "service/StoreService.h"

#include <QDateTime>
#include <QScopeGuard>
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace quillmarsh {

namespace {

qint64 clockMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// A round about once a second, and the holds recorded as often while a round
// goes on: the other processes remove a replaced version only once this one
// has looked past its retirement, so a round's length holds up removals.
constexpr std::chrono::milliseconds roundInterval{1000};
// Holds recorded in one statement at most; more wait for the next round.
constexpr qsizetype holdsAtOnce = 200;
// Documents looked up in one read at most.
constexpr qsizetype keysAtOnceRead = 500;

} // namespace

StoreHousekeeper::StoreHousekeeper(StoreService& service)
    : m_database(service.database()),
      m_repository(service.repository()),
      m_downloads(service.openDownloads()),
      m_unpublishedLifetimeMs(service.limits().unpublishedLifetime.count()),
      m_lease(service.limits().processLease),
      m_processId(service.processId())
{
    m_database.addConnectionThreads(1);
    std::mutex opening;
    std::condition_variable opened;
    std::optional<std::exception_ptr> failure;
    m_thread = std::thread([&] {
        std::exception_ptr error;
        try {
            m_database.waitBrieflyOnThisThread(m_stopping);
            recordFirstLease();
        } catch (...) {
            error = std::current_exception();
        }
        {
            // Notified under the lock: the waiter's locals go as soon as it sees this.
            const std::lock_guard lock(opening);
            failure = error;
            opened.notify_one();
        }
        if (!error)
            run();
    });
    std::unique_lock lock(opening);
    opened.wait(lock, [&] { return failure.has_value(); });
    if (*failure) {
        lock.unlock();
        m_thread.join();
        m_database.addConnectionThreads(-1);
        std::rethrow_exception(*failure);
    }
    m_database.setLogGrowthWake([this] {
        {
            const std::lock_guard lock(m_mutex);
            m_logGrew = true;
        }
        m_wake.notify_one();
    });
}

StoreHousekeeper::~StoreHousekeeper()
{
    m_database.setLogGrowthWake({});
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    m_database.addConnectionThreads(-1);
}

void StoreHousekeeper::run()
{
    auto nextRound = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_until(lock, nextRound, [this] { return m_stopping.load() || m_logGrew; });
            m_logGrew = false;
        }
        if (m_stopping)
            break;
        if (std::chrono::steady_clock::now() >= nextRound) {
            // No removal in a round whose holds could not be recorded: a
            // version a download still reads would not be seen as held.
            if (attempt("the holds", &StoreHousekeeper::syncHolds))
                attempt("the removals", &StoreHousekeeper::work);
            attempt("the values kept compressed", &StoreHousekeeper::uncompress);
            attempt("the searched texts", &StoreHousekeeper::deriveChangedTexts);
            nextRound = std::chrono::steady_clock::now() + roundInterval;
        }
        attempt("the log's checkpoint", &StoreHousekeeper::checkpoint);
    }
    // What the downloads of a process that stops hold goes with it, and so
    // does its lease (tried once, without waiting for a lock: else they lapse).
    attempt("the holds", &StoreHousekeeper::releaseHolds);
}

void StoreHousekeeper::recordFirstLease()
{
    // Before the store serves anything: a download begun earlier is known to
    // no other process, which may remove what it reads, and the first round
    // would end it as one whose lease lapsed.
    // It waits as long as a request would for a lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StoreDatabase::lockWaitMs);
    while (!attempt("the holds", &StoreHousekeeper::syncHolds)) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw StoreError(StoreError::busy, QStringLiteral("cannot record this process's lease on %1")
                                                   .arg(m_database.settings().description()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool StoreHousekeeper::attempt(const char* what, void (StoreHousekeeper::*part)())
{
    try {
        (this->*part)();
        return true;
    } catch (const std::exception& error) {
        // A database that is away or locked for a while: the next round tries again.
        Logger(QStringLiteral("Store")).warning(QStringLiteral("housekeeping of %1 (%2) did not finish: %3")
                                                    .arg(m_database.settings().description(), QLatin1String(what),
                                                         QString::fromUtf8(error.what())));
        return false;
    }
}

bool StoreHousekeeper::step()
{
    // Between two steps the write lock is free for a while, and a writer
    // waiting for it (which looks again every few milliseconds) takes it.
    constexpr auto pause = std::chrono::milliseconds(10);
    bool logGrew = false;
    {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, pause, [this] { return m_stopping.load(); }))
            return false;
        logGrew = std::exchange(m_logGrew, false);
    }
    if (clockMs() - m_lastHoldSync >= roundInterval.count())
        syncHolds();
    // A long round keeps the log near its bound, not only the gaps between
    // rounds (a cut of the log checkpoints every step anyway).
    if (logGrew && !m_cuttingLog)
        attempt("the log's checkpoint", &StoreHousekeeper::checkpoint);
    return true;
}

void StoreHousekeeper::work()
{
    // Small steps, each its own transaction, so that no request waits for
    // more than one of them however much there is to remove.
    constexpr int retiredAtOnce = 64;
    constexpr int keysAtOnce = 16;
    const qint64 time = clockMs();
    // Once a minute is enough for a lifetime of a day; short lifetimes are swept sooner.
    if (time - m_lastUploadSweep >= std::min<qint64>(60000, m_unpublishedLifetimeMs / 2)) {
        m_lastUploadSweep = time;
        while (m_repository.retireUnpublishedBefore(time - m_unpublishedLifetimeMs, retiredAtOnce)
               == retiredAtOnce)
            if (!step())
                return;
    }
    m_repository.forgetExpiredHolds();
    for (;;) {
        const QStringList keys = m_repository.unreadRetired(keysAtOnce);
        for (const QString& key : keys) {
            if (!step())
                return;
            m_repository.removeRetiredIfUnread(key);
        }
        if (keys.size() < keysAtOnce)
            return;
    }
}

void StoreHousekeeper::deriveChangedTexts()
{
    // A few entries a step, each step its own transaction.
    constexpr int entriesAtOnce = 16;
    for (;;) {
        const QList<StoreRepository::ChangedTexts> entries = m_repository.changedTexts(entriesAtOnce);
        if (!entries.isEmpty())
            m_repository.deriveTexts(entries);
        if (entries.size() < entriesAtOnce || !step())
            return;
    }
}

void StoreHousekeeper::uncompress()
{
    if (m_database.settings().engine != DatabaseSettings::Engine::postgresql)
        return;
    const ValueTable* const tables[] = {&binariesTable, &imagesTable};
    for (std::size_t i = 0; i < std::size(tables); ++i) {
        CompressedValues& left = m_compressed[i];
        while (!left.none) {
            const std::optional<QString> key = m_repository.nextCompressed(*tables[i], left.after);
            if (!key) {
                left.none = true;
                break;
            }
            // The same bytes: no download of it, here or in another process, ends.
            m_repository.uncompress(*tables[i], *key);
            left.after = *key;
            if (!step())
                return;
        }
    }
}

void StoreHousekeeper::syncHolds()
{
    const bool lapsed = !m_downloads.leaseHeld();
    try {
        lookAndHold(lapsed);
    } catch (...) {
        // Held holds and a lease with the retirements looked at before: no
        // other process removes what this one has not looked at. A lapsed
        // lease is renewed only once the downloads it may have lost are ended.
        if (!lapsed)
            renewLease();
        throw;
    }
    renewLease();
}

void StoreHousekeeper::lookAndHold(bool leaseLapsed)
{
    const qint64 time = clockMs();
    // Read before the downloads: one registered after this looks its document
    // up later, and finds none of the retirements up to here.
    const qint64 lookedAt = m_repository.lastRetirement();
    const QStringList reading = m_downloads.keys();
    QHash<QString, OpenDownloads::Retired> retired;
    for (qsizetype from = 0; from < reading.size(); from += keysAtOnceRead)
        retired.insert(m_repository.retiredAmong(reading.mid(from, keysAtOnceRead)));
    if (leaseLapsed) {
        // Taken for stopped meanwhile, this process may have lost any version
        // it held nothing for: its downloads of those end here.
        QStringList lost;
        for (auto it = retired.cbegin(); it != retired.cend(); ++it)
            if (!m_held.contains(it.key()))
                lost << it.key();
        for (const QString& key : std::as_const(lost))
            retired.remove(key);
        m_downloads.giveUp(lost);
    }
    const QStringList kept = m_downloads.keepRetired(retired);

    // New holds first (looking past a retirement waits for them), then those
    // given back, then renewals (at half of their grace). A hold lasts its
    // grace on the database's clock; this process counts it on its own only
    // to renew it in time.
    const auto grace = StoreRepository::readHoldGrace;
    QList<StoreRepository::Hold> holds;
    QList<StoreRepository::Hold> renewals;
    for (const QString& key : kept) {
        const auto held = m_held.constFind(key);
        if (held == m_held.cend())
            holds << StoreRepository::Hold{key, grace};
        else if (*held - time < grace.count() / 2)
            renewals << StoreRepository::Hold{key, grace};
    }
    const bool allNew = holds.size() <= holdsAtOnce;
    for (auto it = m_held.cbegin(); it != m_held.cend(); ++it)
        if (!kept.contains(it.key()))
            holds << StoreRepository::Hold{it.key(), std::chrono::milliseconds(0)};
    holds << renewals;
    holds = holds.mid(0, holdsAtOnce);
    m_repository.recordHolds(m_processId, holds);
    m_lastHoldSync = time;
    for (const StoreRepository::Hold& hold : std::as_const(holds)) {
        if (hold.heldFor.count() > 0)
            m_held.insert(hold.downloadKey, time + hold.heldFor.count());
        else
            m_held.remove(hold.downloadKey);
    }
    if (allNew)
        m_lookedAt = lookedAt;
}

void StoreHousekeeper::renewLease()
{
    // Counted from before the statement: the database's lease ends later.
    const auto sent = std::chrono::steady_clock::now();
    m_repository.renewLease(m_processId, m_lookedAt, m_lease);
    m_downloads.leaseRenewed(sent + m_lease / 2);
}

void StoreHousekeeper::releaseHolds()
{
    if (!m_held.isEmpty())
        m_repository.releaseHolds(m_processId);
    m_held.clear();
    m_repository.endLease(m_processId);
}

void StoreHousekeeper::checkpoint()
{
    // A log past its limit (after a reader another program kept open) is
    // cut a step at a time, with a pause between two in which writers go
    // first. While a request's write or a reader is in the way it is tried
    // again a few times; while some of the log is not copied back, on the
    // next round or wake.
    using Left = StoreDatabase::LogCheckpoint;
    constexpr int triesInTheWay = 10;
    m_cuttingLog = true;
    const auto done = qScopeGuard([this] { m_cuttingLog = false; });
    for (int tries = 0; tries < triesInTheWay;) {
        const Left left = m_database.checkpointLog();
        if (left == Left::withinLimit || left == Left::notAllCopied)
            return;
        if (left == Left::inTheWay)
            ++tries;
        if (!step())
            return;
    }
}

} // namespace quillmarsh
