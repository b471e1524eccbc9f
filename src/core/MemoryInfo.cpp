#include "core/MemoryInfo.h"

#include "core/EvaluationError.h"
#include "core/Post.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>
#include <unistd.h>

namespace quillmarsh {

namespace {

// Resident set size: the second field of /proc/self/statm, in pages.
quint64 residentBytesFromProc() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        throw EvaluationError::unknownError(QStringLiteral("cannot get memory usage"));
    const QList<QByteArray> fields = statm.readLine().simplified().split(' ');
    bool ok = false;
    const quint64 pages = fields.size() > 1 ? fields[1].toULongLong(&ok) : 0;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (!ok || pageSize <= 0)
        throw EvaluationError::unknownError(QStringLiteral("cannot get memory usage"));
    return pages * quint64(pageSize);
}

} // namespace

MemoryInfo::MemoryInfo() {
    if (auto* app = QCoreApplication::instance())
        moveToThread(app->thread());
}

MemoryInfo::~MemoryInfo() {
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

float MemoryInfo::fraction(quint64 used) { return float(used) / float(budget); }

std::pair<quint64, quint64> MemoryInfo::getMemoryUsage() const {
    Measurement measurement;
    {
        std::lock_guard lock(m_mutex);
        measurement = m_measurement;
    }
    try {
        return {measurement ? measurement() : residentBytesFromProc(), budget};
    } catch (...) {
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
    m_tickFailureCount = succeeded ? 0 : m_tickFailureCount + 1;
}

void MemoryInfo::timerTick() {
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
