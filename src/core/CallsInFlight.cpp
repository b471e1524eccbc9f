#include "core/CallsInFlight.h"
#include "core/StopWait.h"

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace quillmarsh {

CallsInFlight& CallsInFlight::instance() {
    static CallsInFlight calls;
    return calls;
}

// The application never gets here with a call running: its `main` ends the
// process first (endProcessIfRunning). A program that returns normally
// instead (a test, a benchmark) has threads left joined before its statics
// are torn down, as the application object goes or failing that here: a
// call's thread uses OpenCV's statics, and so does its end, as OpenCV and TBB
// let go of what the thread kept.
CallsInFlight::~CallsInFlight() { joinAll(); }

bool CallsInFlight::start(const QString& key, std::function<void()> work, std::function<void()> done,
                          const CancellationToken* stop, const std::function<void(bool)>& waiting) {
    std::unique_lock lock(m_mutex);
    // Another caller may take the turn between the wait and the lock: then it waits again.
    while (!mayStart(key)) {
        lock.unlock();
        if (waiting)
            waiting(true);
        const bool free = waitForTurn(key, stop);
        if (waiting)
            waiting(false);
        if (!free)
            return false;
        lock.lock();
    }
    joinEnded();
    waitAtQuit();
    auto ended = std::make_shared<bool>(false);
    // Room first: once the thread runs, keeping it must not throw.
    m_calls.reserve(m_calls.size() + 1);
    // A thread that cannot be made throws here, and nothing is kept.
    std::thread thread([this, key, work = std::move(work), done = std::move(done), ended]() mutable {
        work();
        work = nullptr; // what it held goes before it stops counting
        {
            std::lock_guard lock(m_mutex);
            m_running.erase(key);
        }
        m_freed.notify_all();
        done();
        done = nullptr;
        std::lock_guard lock(m_mutex);
        *ended = true;
    });
    m_running.insert(key);
    m_calls.push_back({std::move(thread), std::move(ended)});
    return true;
}

bool CallsInFlight::waitForTurn(const QString& key, const CancellationToken* stop) {
    std::unique_lock lock(m_mutex);
    return waitUnlessStopped(m_freed, lock, [&] { return mayStart(key); }, stop);
}

bool CallsInFlight::mayStart(const QString& key) const {
    return m_running.size() < size_t(bound) && !m_running.contains(key);
}

int CallsInFlight::running() const {
    std::lock_guard lock(m_mutex);
    return int(m_running.size());
}

bool CallsInFlight::isRunning(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return m_running.contains(key);
}

// Threads whose call has ended are joined as the next one starts, so they do not add up.
void CallsInFlight::joinEnded() {
    for (auto it = m_calls.begin(); it != m_calls.end();) {
        if (*it->ended) {
            it->thread.join();
            it = m_calls.erase(it);
        } else {
            ++it;
        }
    }
}

void CallsInFlight::joinAll() {
    std::vector<Call> calls;
    {
        std::lock_guard lock(m_mutex);
        calls.swap(m_calls);
    }
    for (auto& call : calls)
        call.thread.join();
}

// Asks the application object to join every call as it goes, once for each.
void CallsInFlight::waitAtQuit() {
    QCoreApplication* const application = QCoreApplication::instance();
    if (application && application != m_waitingApplication) {
        m_waitingApplication = application;
        qAddPostRoutine([] { instance().joinAll(); });
    }
}

void CallsInFlight::endProcessIfRunning(int status) {
    CallsInFlight& calls = instance();
    {
        std::lock_guard lock(calls.m_mutex);
        calls.joinEnded();
        if (calls.m_calls.empty())
            return;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}


} // namespace quillmarsh
