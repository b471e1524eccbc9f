#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <mutex>
#include <utility>

namespace quillmarsh {

// How much memory the process holds, with the processes that work for it
// (the documents' script processes), published as a fraction of a fixed
// 8 GiB budget (not of the machine's memory). One instance per process; it
// lives on the GUI thread and `progress` changes only there.
class MemoryInfo : public QObject {
    Q_OBJECT
    Q_PROPERTY(float progress READ progress NOTIFY progressChanged)

public:
    static constexpr quint64 budget = quint64(1) << 33;

    // Resident bytes of the process; throws when they cannot be measured.
    using Measurement = std::function<quint64()>;

    static MemoryInfo& shared();

    float progress() const;
    int tickFailureCount() const;

    // The gauge's repeating timer; the gauge owns it, the monitor only reaches it.
    QTimer* timer() const { return m_timer; }
    void setTimer(QTimer* timer) { m_timer = timer; }

    // Bytes in use and the budget. Throws EvaluationError unknownError
    // "cannot get memory usage".
    std::pair<quint64, quint64> getMemoryUsage() const;
    // Measures, posts the new fraction to the GUI thread and returns it; a
    // failure is thrown on and nothing changes. Callable from any thread.
    float updateMemoryUsage();
    // Body of the gauge's timer: measures off the GUI thread and counts failures.
    void timerTick();

    // Replaces the measurement (empty: resident pages of this process and of
    // the processes counted with it, from /proc/<pid>/statm); returns the
    // previous one.
    Measurement setMeasurement(Measurement measurement);

    // A process that works for this one (a document's script process): its
    // resident pages count with this process's until it is forgotten, which
    // its owner does before it reaps it. Any thread.
    static void countProcess(qint64 pid);
    static void forgetProcess(qint64 pid);

    static float fraction(quint64 used);

signals:
    void progressChanged();

private:
    MemoryInfo();
    ~MemoryInfo() override;
    void setProgress(float value);
    void countTick(bool succeeded);

    mutable std::mutex m_mutex;
    float m_progress = 0.0f;   // guarded
    int m_tickFailureCount = 0; // guarded
    Measurement m_measurement; // guarded
    QPointer<QTimer> m_timer;
};

} // namespace quillmarsh
