#include "vision/JobBatch.h"

#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace quillmarsh {

namespace {
std::atomic<int> defaultThreadCount{0};
}

struct JobBatch::State {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    int running = 0;
    bool stopped = false;
    std::exception_ptr failure;

    // Takes jobs until the queue is empty; shared by pool runners and the caller.
    void work() {
        std::unique_lock lock(mutex);
        while (!queue.empty()) {
            auto job = std::move(queue.front());
            queue.pop_front();
            if (stopped)
                continue;
            ++running;
            lock.unlock();
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            job = nullptr; // release captures before reporting completion
            lock.lock();
            --running;
            if (error && !stopped) {
                stopped = true;
                failure = error;
            }
        }
        if (running == 0)
            idle.notify_all();
    }
};

JobBatch::JobBatch(QThreadPool* pool, int threadCount)
    : m_state(std::make_shared<State>()), m_pool(pool ? pool : QThreadPool::globalInstance()),
      m_threadCount(threadCount > 0 ? threadCount : defaultThreadCount.load()) {}

JobBatch::~JobBatch() = default;

void JobBatch::setDefaultThreadCount(int count) { defaultThreadCount = count; }

void JobBatch::add(std::function<void()> job) {
    std::lock_guard lock(m_state->mutex);
    m_state->queue.push_back(std::move(job));
}

bool JobBatch::isStopped() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->stopped;
}

void JobBatch::run() {
    qsizetype jobCount;
    {
        std::lock_guard lock(m_state->mutex);
        jobCount = qsizetype(m_state->queue.size());
    }
    int threads = m_threadCount > 0 ? m_threadCount : m_pool->maxThreadCount();
    // The caller is one of the working threads.
    const qsizetype helpers = std::min<qsizetype>(jobCount, threads) - 1;
    for (qsizetype i = 0; i < helpers; ++i) {
        // A helper that starts after the batch is over finds an empty queue.
        std::weak_ptr<State> weak = m_state;
        m_pool->start([weak] {
            if (auto state = weak.lock())
                state->work();
        });
    }
    m_state->work();
    std::unique_lock lock(m_state->mutex);
    // Jobs added by running jobs may remain; the caller helps with them too.
    while (m_state->running > 0 || !m_state->queue.empty()) {
        if (!m_state->queue.empty()) {
            lock.unlock();
            m_state->work();
            lock.lock();
            continue;
        }
        m_state->idle.wait(lock);
    }
    if (m_state->failure)
        std::rethrow_exception(m_state->failure);
}

} // namespace quillmarsh
