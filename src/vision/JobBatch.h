#pragma once

#include <QList>
#include <exception>
#include <functional>
#include <memory>

class QThreadPool;

namespace quillmarsh {

// A flat set of leaf jobs run on a thread pool. The calling thread works
// through the queue too and then waits only for jobs already running, so no
// pool thread ever waits for another pool job, and a caller that is itself a
// pool thread cannot starve. The first job that throws stops the batch:
// jobs not yet started are skipped and its error is rethrown by run().
class JobBatch {
public:
    // At most `threadCount` threads (the caller included) work at once;
    // 0 means the pool's maximum.
    explicit JobBatch(QThreadPool* pool = nullptr, int threadCount = 0);
    ~JobBatch();
    JobBatch(const JobBatch&) = delete;
    JobBatch& operator=(const JobBatch&) = delete;

    // Adds a job before run(), or from a running job.
    void add(std::function<void()> job);
    // Runs every job and waits for them; rethrows the first failure.
    void run();
    // True once a job has failed; long jobs may check it to stop early.
    bool isStopped() const;

    // The default number of working threads for new batches (0: the pool's maximum).
    static void setDefaultThreadCount(int count);

    struct State;

private:
    std::shared_ptr<State> m_state;
    QThreadPool* m_pool;
    int m_threadCount;
};

} // namespace quillmarsh
