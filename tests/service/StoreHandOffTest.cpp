// Several processes on one database: a replaced version goes only once every
// live process has looked past its replacement and recorded what its
// downloads need, whatever the time that takes; a process taken for stopped
// ends its own downloads of what may be gone, never mixing two versions.
#include "RawHttpConnection.h"
#include "PublishSupport.h"
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <csignal>
#include <functional>
#include <memory>
#include <sys/types.h>

using namespace quillmarsh::test;

namespace {

// Whether every thread of the process has stopped.
bool allThreadsStopped(qint64 pid)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& id : ids) {
        QFile stat(tasks.filePath(id + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // the thread has ended
        // "pid (comm) S ...": the state follows the last ')'.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0 || close + 2 >= line.size() || (line[close + 2] != 'T' && line[close + 2] != 't'))
            return false;
    }
    return !ids.isEmpty();
}

// A process paused (SIGSTOP) while this lives, as a debugger, a swapped-out
// machine or a long stall in the scheduler would pause it. The pause is taken
// again until it falls where `writable` holds: a process paused inside a
// write of its own holds every other writer of its SQLite file back,
// whatever the store does.
class Paused {
public:
    Paused(qint64 pid, const std::function<bool()>& writable) : m_pid(pid)
    {
        QDeadlineTimer deadline(30000);
        for (;;) {
            ::kill(pid_t(m_pid), SIGSTOP);
            EXPECT_TRUE(QTest::qWaitFor([&] { return allThreadsStopped(m_pid); }, 30000)) << "not stopped";
            if (writable())
                return;
            if (deadline.hasExpired())
                break;
            ::kill(pid_t(m_pid), SIGCONT);
            QTest::qWait(20);
        }
        ADD_FAILURE() << "paused inside a write each time";
    }
    ~Paused() { resume(); }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;
    void resume()
    {
        if (m_pid != 0)
            ::kill(pid_t(m_pid), SIGCONT);
        m_pid = 0;
    }

private:
    qint64 m_pid;
};

class StoreHandOffTest : public StoreFixture {
protected:
    // A second process on the same database.
    std::unique_ptr<StoreProcess> another()
    {
        StoreProcess::Options options = m_options;
        options.extraArguments.clear();
        auto process = std::make_unique<StoreProcess>(options);
        EXPECT_FALSE(process->baseUrl().isEmpty()) << process->errorText().toStdString();
        return process;
    }

    static QString uploadTo(const QUrl& base, const QByteArray& token, const QByteArray& data)
    {
        QUrl url = base;
        url.setPath(QStringLiteral("/rest/programBinary"));
        const HttpReply reply = httpRequest("POST", url, token, data, "application/octet-stream");
        EXPECT_EQ(reply.code(), 200) << reply.body.left(300).toStdString();
        return reply.data().toObject().value("downloadKey").toString();
    }

    // A process, paused where it holds no write lock.
    std::unique_ptr<Paused> pause(const StoreProcess& process)
    {
        return std::make_unique<Paused>(process.processId(), [this] { return databaseTakesAWrite(); });
    }
    std::unique_ptr<Paused> pauseTheFirst() { return pause(*m_store); }

    // Whether a write could start on the database now: on SQLite, whether
    // nobody holds its write lock (PostgreSQL's writers lock rows and tables
    // of their own).
    bool databaseTakesAWrite() const
    {
        if (GetParam() != StoreEngine::sqlite)
            return true;
        bool free = false;
        {
            QSqlDatabase db = databaseBesideTheStore(QStringLiteral("write-probe"));
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
            if (db.open()) {
                QSqlQuery begin(db);
                free = begin.exec(QStringLiteral("BEGIN IMMEDIATE"));
                if (free)
                    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("write-probe"));
        return free;
    }

    int processes() const { return valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM store_processes")).toInt(); }

    int count(const char* table, const QString& key) const
    {
        return valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE download_key = ?").arg(table), {key})
            .toInt();
    }

    // A published document of 12 MiB (more than the sockets' buffers take)
    // whose download from this fixture's process is under way.
    struct Reading {
        QString uuid;
        QString key;
        QByteArray data;
        std::unique_ptr<PacedDownload> download;
    };
    Reading readingFromTheFirstProcess(const QByteArray& token)
    {
        Reading reading;
        reading.data = randomTextDocument(12 * 1024 * 1024);
        reading.key = uploadTo(m_store->baseUrl(), token, reading.data);
        reading.uuid = publishDownloadKey(m_store->baseUrl(), token, reading.key);
        reading.download = std::make_unique<PacedDownload>(quint16(m_store->baseUrl().port()),
                                                           "/files/" + reading.key.toStdString());
        EXPECT_EQ(reading.download->readHeader(), 200);
        EXPECT_TRUE(reading.download->readSome(256 * 1024));
        return reading;
    }

    // A download under way from this fixture's process, and another process.
    void readBesideAnotherProcess()
    {
        m_token = signedInUser(QStringLiteral("ada@example.org"));
        m_reading = readingFromTheFirstProcess(m_token);
        m_other = another();
        ASSERT_FALSE(m_other->baseUrl().isEmpty());
    }

    // Publishes a new version of the entry being read through the other process.
    void replaceFromTheOther()
    {
        const QString replacement = uploadTo(m_other->baseUrl(), m_token, randomTextDocument(1000));
        publishDownloadKey(m_other->baseUrl(), m_token, replacement, m_reading.uuid);
    }

    // Waits until the processes that have looked past the retirement of `key`
    // have housekept twice since (a removal round ran after they looked), and
    // until more than the few seconds a retirement once waited have passed:
    // the document is still there.
    void waitForRemovalRoundsPast(const QString& key)
    {
        qint64 sequence = 0;
        WAIT_FOR((sequence = valueOnDatabase(QStringLiteral("SELECT retired_seq FROM retired_binaries"
                                                            " WHERE download_key = ?"),
                                             {key})
                                 .toLongLong())
                 > 0);
        const qint64 retiredAt = QDateTime::currentMSecsSinceEpoch();
        const auto lookedPast = [&] {
            return valueOnDatabase(QStringLiteral("SELECT COALESCE(MAX(lease_until), 0) FROM store_processes"
                                                  " WHERE looked_at >= ?"),
                                   {sequence})
                .toLongLong();
        };
        qint64 first = 0;
        WAIT_FOR((first = lookedPast()) > 0);
        qint64 second = 0;
        WAIT_FOR((second = lookedPast()) > first);
        WAIT_FOR(lookedPast() > second && QDateTime::currentMSecsSinceEpoch() > retiredAt + 6000);
        EXPECT_EQ(count("binaries", key), 1) << "removed while a live process reads it";
    }

    void TearDown() override
    {
        StoreFixture::TearDown();
        if (HasFailure() && m_other)
            showLog("other store", *m_other);
    }

    QByteArray m_token;
    Reading m_reading;
    std::unique_ptr<StoreProcess> m_other;

    static void expectReadWhole(const Reading& reading)
    {
        ASSERT_TRUE(reading.download->readAll(64 * 1024, 0ms)) << reading.download->body().size() << " bytes";
        EXPECT_TRUE(reading.download->body() == reading.data.toStdString());
    }
};

} // namespace

TEST_P(StoreHandOffTest, ADownloadingProcessPausedWhileAnotherReplacesAndRemovesFinishesWhole)
{
    ASSERT_NO_FATAL_FAILURE(readBesideAnotherProcess());
    const Reading& reading = m_reading;
    {
        // Paused before it could see the replacement, for longer than the
        // other's removal rounds take.
        const auto paused = pauseTheFirst();
        replaceFromTheOther();
        waitForRemovalRoundsPast(reading.key);
    }
    expectReadWhole(reading);
    // It goes once the download has ended.
    WAIT_FOR(count("binaries", reading.key) == 0 && count("retired_binaries", reading.key) == 0);
}

TEST_P(StoreHandOffTest, AProcessThatCannotRecordItsHoldsKeepsWhatItReads)
{
    if (GetParam() != StoreEngine::postgresql)
        GTEST_SKIP() << "PostgreSQL's table locks";
    ASSERT_NO_FATAL_FAILURE(readBesideAnotherProcess());
    const Reading& reading = m_reading;
    {
        // Another program holds the lock a plain CREATE INDEX takes: no hold can be recorded.
        QSqlDatabase outside = databaseBesideTheStore(QStringLiteral("share-lock"));
        ASSERT_TRUE(outside.open());
        ASSERT_TRUE(outside.transaction());
        ASSERT_TRUE(QSqlQuery(outside).exec(QStringLiteral("LOCK TABLE binary_reads IN SHARE MODE")));
        replaceFromTheOther();
        waitForRemovalRoundsPast(reading.key);
        expectReadWhole(reading);
        EXPECT_TRUE(outside.rollback());
        outside.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("share-lock"));
    WAIT_FOR(count("binaries", reading.key) == 0);
}

TEST_P(StoreHandOffTest, AProcessWhoseLeaseLapsedEndsItsDownloadOfAVersionRemovedMeanwhileNeverMixed)
{
    restartWith({"--process-lease", "4"});
    ASSERT_NO_FATAL_FAILURE(readBesideAnotherProcess());
    const Reading& reading = m_reading;
    {
        // Paused past its lease: the other process takes it for stopped and
        // removes the replaced version, then writes more over its pages.
        const auto paused = pauseTheFirst();
        replaceFromTheOther();
        WAIT_FOR(count("binaries", reading.key) == 0);
        uploadTo(m_other->baseUrl(), m_token, randomTextDocument(12 * 1024 * 1024));
        // Its lapsed lease is forgotten.
        WAIT_FOR(processes() == 1);
    }
    ASSERT_TRUE(reading.download->readToEnd(60s));
    const std::string& got = reading.download->body();
    EXPECT_FALSE(reading.download->whole());
    EXPECT_TRUE(reading.data.toStdString().compare(0, got.size(), got) == 0) << got.size() << " bytes, mixed";
    // Renewed, the process serves whole downloads again.
    WAIT_FOR(processes() == 2);
    const QByteArray next = randomTextDocument(4 * 1024 * 1024);
    const QString nextKey = uploadTo(m_store->baseUrl(), m_token, next);
    PacedDownload again(quint16(m_store->baseUrl().port()), "/files/" + nextKey.toStdString());
    ASSERT_EQ(again.readHeader(), 200);
    EXPECT_TRUE(again.readAll(64 * 1024, 0ms) && again.body() == next.toStdString());
}

// A process paused past half of its lease, not past all of it, finds its
// renewal late and cannot renew it (another program holds the table of
// leases) while its download goes on: the replaced version that download
// reads is held by the process, so nothing removes it, and it ends whole.
TEST_P(StoreHandOffTest, ADownloadOfAVersionItsProcessHoldsGoesOnWhileTheLeaseRenewalIsLate)
{
    restartWith({"--process-lease", "10"});
    ASSERT_NO_FATAL_FAILURE(readBesideAnotherProcess());
    replaceFromTheOther();
    WAIT_FOR(count("binary_reads", m_reading.key) == 1);
    std::unique_ptr<OutsideWriteLock> leasesLocked;
    {
        const auto paused = pauseTheFirst();
        leasesLocked = std::make_unique<OutsideWriteLock>(*this, QStringLiteral("store_processes"));
        QTest::qWait(7000);
    }
    expectReadWhole(m_reading);
    EXPECT_EQ(count("binaries", m_reading.key), 1);
    leasesLocked.reset();
}

// A store of the version before this one, still running beside it on a
// shared database, removes a replaced version once its retired_until has
// passed and no hold is recorded for it: until then this version's
// processes record the holds their downloads need.
TEST_P(StoreHandOffTest, AStoreOfTheVersionBeforeBesideThisOneLeavesAReplacedVersionTimeToBeHeld)
{
    ASSERT_NO_FATAL_FAILURE(readBesideAnotherProcess());
    replaceFromTheOther();
    // Whether that store would remove it, looking at the time `at` (SQL over r).
    const auto earlierStoreRemoves = [&](const QString& at) {
        return valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM retired_binaries r WHERE r.download_key = ?"
                                              " AND r.retired_until <= %1 AND NOT EXISTS (SELECT 1 FROM binary_reads h"
                                              " WHERE h.download_key = r.download_key AND h.held_until >= %1)")
                                   .arg(at),
                               {m_reading.key})
            .toInt();
    };
    EXPECT_EQ(earlierStoreRemoves(QStringLiteral("r.retired_at")), 0) << "removed as soon as it was replaced";
    WAIT_FOR(count("binary_reads", m_reading.key) == 1);
    EXPECT_EQ(earlierStoreRemoves(QStringLiteral("r.retired_until")), 0);
    expectReadWhole(m_reading);
}

// A process that stops gives back the holds of its downloads and leaves
// those of the others, whatever order the database's collation puts their
// ids in (libc's en_US, on PostgreSQL, passes over spaces and hyphens).
TEST_P(StoreHandOffTest, AStoppingProcessGivesBackItsOwnHoldsAndOnlyThoseWhateverTheCollation)
{
    if (GetParam() == StoreEngine::postgresql) {
        const QString sorted = PostgresCluster::shared().createDatabase(QStringLiteral("en_US.UTF-8"));
        ASSERT_FALSE(sorted.isEmpty()) << PostgresCluster::shared().error().toStdString();
        m_store.reset();
        m_options.databaseUrl = sorted;
        ASSERT_NO_FATAL_FAILURE(startStore());
    }
    ASSERT_NO_FATAL_FAILURE(readBesideAnotherProcess());
    PacedDownload otherReading(quint16(m_other->baseUrl().port()), "/files/" + m_reading.key.toStdString());
    ASSERT_EQ(otherReading.readHeader(), 200);
    ASSERT_TRUE(otherReading.readSome(256 * 1024));
    replaceFromTheOther();
    WAIT_FOR(count("binary_reads", m_reading.key) == 2);

    {
        // A stop gives its holds back without waiting for a lock: the other
        // process, which writes every round, is kept out of its way.
        const auto paused = pause(*m_other);
        m_store->stop();
    }
    ASSERT_TRUE(m_store->exitedCleanly());
    EXPECT_EQ(count("binary_reads", m_reading.key), 1) << "the stopped process's hold is left";
    EXPECT_EQ(valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM binary_reads h"
                                             " JOIN store_processes s ON s.process_id = h.process_id"))
                  .toInt(),
              1)
        << "the live process's hold is gone";
    EXPECT_TRUE(otherReading.readAll(64 * 1024, 0ms) && otherReading.body() == m_reading.data.toStdString());
}

// A starting process records its lease before it serves: a download begun
// before that is known to no other process, which may remove what it reads,
// and the process's first look would end it as one whose lease had lapsed.
TEST_P(StoreHandOffTest, AStartingProcessServesOnlyOnceItsLeaseIsRecorded)
{
    ASSERT_FALSE(m_store->baseUrl().isEmpty());
    WAIT_FOR(processes() == 1);
    QProcess starting;
    StoreProcess::configure(starting, m_options.clientKey);
    starting.setArguments(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")}
                          + StoreProcess::databaseArguments(m_options));
    QByteArray log;
    {
        // No lease can be recorded meanwhile.
        const OutsideWriteLock lock(*this, QStringLiteral("store_processes"));
        starting.start();
        WAIT_FOR((log += starting.readAllStandardError()).contains("did not finish"));
        EXPECT_FALSE(starting.canReadLine()) << "serving at " << starting.peek(100).toStdString()
                                             << " with no lease recorded";
    }
    WAIT_FOR(starting.canReadLine() || starting.state() == QProcess::NotRunning);
    EXPECT_TRUE(starting.canReadLine()) << (log + starting.readAllStandardError()).toStdString();
    EXPECT_EQ(processes(), 2);
    starting.terminate();
    EXPECT_TRUE(starting.waitForFinished(30000));
    EXPECT_EQ(starting.exitCode(), 0) << (log + starting.readAllStandardError()).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreHandOffTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);
