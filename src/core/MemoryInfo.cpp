/*
 * Measures the resident bytes of this process and of the child pids counted with it from /proc
 * statm, unless a measurement function has been set. The result is divided by the fixed budget.
 * timerTick measures on the global thread pool and posts the fraction to the object's thread,
 * which emits progressChanged. It also counts consecutive failures. The progress, failure count
 * and measurement share m_mutex. The counted pids have their own mutex in a singleton that is
 * never freed.
 */
#include "core/MemoryInfo.h"

#include "core/EvaluationError.h"
#include "core/Post.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>
#include <optional>
#include <set>
#include <unistd.h>
#include <vector>

namespace quillmarsh {

namespace {

// The processes counted with this one. Never destroyed: the threads that
// forget their processes may still run while the program exits.
struct Counted {
    std::mutex mutex;
    // A multiset, so a pid counted twice needs two forgets before it stops counting.
    std::multiset<qint64> pids;
};
Counted& counted() {
    static Counted* const instance = new Counted;
    return *instance;
}

// Resident set size: the second field of /proc/<process>/statm, in pages;
// nothing when it cannot be read.
std::optional<quint64> residentBytes(const QString& process) {
    // Called with "self" for this process and with a pid for the others.
    QFile statm(QStringLiteral("/proc/%1/statm").arg(process));
    if (!statm.open(QIODevice::ReadOnly))
        return std::nullopt;
    // simplified collapses runs of whitespace. For "1000 250 …" with 4096-byte pages, the result
    // is 1,024,000 bytes.
    const QList<QByteArray> fields = statm.readLine().simplified().split(' ');
    bool ok = false;
    // A line with fewer than two fields leaves ok false, so nothing is returned.
    const quint64 pages = fields.size() > 1 ? fields[1].toULongLong(&ok) : 0;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (!ok || pageSize <= 0)
        return std::nullopt;
    return pages * quint64(pageSize);
}

// This process's resident bytes and those of the processes counted with it.
quint64 residentBytesFromProc() {
    const std::optional<quint64> own = residentBytes(QStringLiteral("self"));
    if (!own)
        throw EvaluationError::unknownError(QStringLiteral("cannot get memory usage"));
    std::vector<qint64> others;
    {
        std::lock_guard lock(counted().mutex);
        others.assign(counted().pids.begin(), counted().pids.end());
    }
    quint64 total = *own;
    // One that ends meanwhile holds nothing any more.
    for (const qint64 pid : others)
        total += residentBytes(QString::number(pid)).value_or(0);
    return total;
}

} // namespace

MemoryInfo::MemoryInfo() {
    // Moved to the application's thread, so posted setProgress calls run and emit there. Without
    // an application yet, the object stays on the creating thread.
    if (auto* app = QCoreApplication::instance())
        moveToThread(app->thread());
}

MemoryInfo::~MemoryInfo() {
    // The QPointer is null once the gauge has deleted its timer.
    if (m_timer)
        m_timer->stop();
}

MemoryInfo& MemoryInfo::shared() {
    // Never destroyed: it outlives every window and timer that refers to it.
    static MemoryInfo* instance = new MemoryInfo();
    return *instance;
}

float MemoryInfo::progress() const {
    std::lock_guard lock(m_mutex);
    return m_progress;
}

int MemoryInfo::tickFailureCount() const {
    std::lock_guard lock(m_mutex);
    return m_tickFailureCount;
}

MemoryInfo::Measurement MemoryInfo::setMeasurement(Measurement measurement) {
    std::lock_guard lock(m_mutex);
    std::swap(m_measurement, measurement);
    return measurement;
}

void MemoryInfo::countProcess(qint64 pid) {
    std::lock_guard lock(counted().mutex);
    counted().pids.insert(pid);
}

void MemoryInfo::forgetProcess(qint64 pid) {
    std::lock_guard lock(counted().mutex);
    if (const auto it = counted().pids.find(pid); it != counted().pids.end())
        counted().pids.erase(it);
}

// For example, 4 GiB used gives 0.5 of the 8 GiB budget.
float MemoryInfo::fraction(quint64 used) { return float(used) / float(budget); }

std::pair<quint64, quint64> MemoryInfo::getMemoryUsage() const {
    Measurement measurement;
    {
        std::lock_guard lock(m_mutex);
        // The measurement is copied under the lock and called after it is released, so a slow
        // measurement does not block progress or setMeasurement.
        measurement = m_measurement;
    }
    try {
        return {measurement ? measurement() : residentBytesFromProc(), budget};
    } catch (...) {
        // Any exception, whatever its type, becomes the same unknownError, which lets timerTick
        // count it as a failure.
        throw EvaluationError::unknownError(QStringLiteral("cannot get memory usage"));
    }
}

float MemoryInfo::updateMemoryUsage() {
    const auto [used, total] = getMemoryUsage();
    const float value = float(used) / float(total);
    post(this, [this, value] { setProgress(value); });
    return value;
}

void MemoryInfo::setProgress(float value) {
    {
        std::lock_guard lock(m_mutex);
        m_progress = value;
    }
    emit progressChanged();
}

void MemoryInfo::countTick(bool succeeded) {
    std::lock_guard lock(m_mutex);
    // A run of failures counts up (fail, fail gives 2), and one success resets it to 0.
    m_tickFailureCount = succeeded ? 0 : m_tickFailureCount + 1;
}

void MemoryInfo::timerTick() {
    // The task captures this, which relies on the shared instance never being destroyed.
    QThreadPool::globalInstance()->start([this] {
        bool succeeded = true;
        try {
            updateMemoryUsage();
        } catch (const EvaluationError&) {
            succeeded = false;
        }
        countTick(succeeded);
    });
}

} // namespace quillmarsh
