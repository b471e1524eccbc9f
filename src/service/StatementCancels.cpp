#include "service/StatementCancels.h"

#include <condition_variable>
#include <libpq-fe.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace quillmarsh {

namespace {

struct Handle {
    explicit Handle(PGcancel* handle) : handle(handle) {}
    ~Handle() { PQfreeCancel(handle); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    PGcancel* handle;
};

// One cancel on its way; read and written under State::mutex.
struct Flight {
    bool landed = false;
    bool delivered = false;
};

} // namespace

struct StatementCancels::Entry {
    std::shared_ptr<Handle> handle;
    bool running = false;
    // Whom the connection reads for, while a ReadsForCaller lives on its
    // thread; and whether a cancel was sent since that caller went.
    const CallerPresence* caller = nullptr;
    bool cancelledForCaller = false;
    // The last cancel sent to the connection, until its next statement has
    // waited for it to land.
    std::shared_ptr<Flight> flight;
};

// Shared with the threads sending cancels, which may outlive the store's
// database object when a cancel is held on its way.
struct StatementCancels::State {
    std::mutex mutex;
    std::condition_variable landed;
    std::unordered_map<std::string, Entry> entries;
    int underWay = 0;
    // Connections reading for a caller, and the watch (started with the
    // first, asleep while there are none).
    int callerReads = 0;
    bool stopWatching = false;
    std::condition_variable callersChanged;
    std::thread watch;
};

namespace {

// The entry this thread's reads for a caller marked, and whose it is.
thread_local StatementCancels* t_callerCancels = nullptr;
thread_local void* t_callerEntry = nullptr;

} // namespace

StatementCancels::StatementCancels() : m_state(std::make_shared<State>()) {}

StatementCancels::~StatementCancels()
{
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->stopWatching = true;
    }
    m_state->callersChanged.notify_all();
    if (m_state->watch.joinable())
        m_state->watch.join();
}

void StatementCancels::add(const std::string& name, pg_conn* connection)
{
    auto handle = std::make_shared<Handle>(PQgetCancel(connection));
    const std::lock_guard lock(m_state->mutex);
    Entry& entry = m_state->entries[name];
    entry.handle = std::move(handle);
    // One still on its way finds a backend that has gone with its connection.
    entry.flight.reset();
    entry.running = false;
}

void StatementCancels::remove(const std::string& name)
{
    const std::lock_guard lock(m_state->mutex);
    const auto found = m_state->entries.find(name);
    if (found == m_state->entries.end())
        return;
    if (t_callerEntry == &found->second) {
        --m_state->callerReads;
        t_callerEntry = nullptr;
        t_callerCancels = nullptr;
    }
    m_state->entries.erase(found);
}

namespace {

// Under the state's mutex: sends a cancel to the entry's connection on a
// thread of its own. False when none could be sent now.
template <typename State, typename Entry>
bool send(const std::shared_ptr<State>& state, Entry& entry)
{
    if (state->underWay >= StatementCancels::mostUnderWay || !entry.handle || !entry.handle->handle)
        return false;
    auto flight = std::make_shared<Flight>();
    try {
        std::thread([state, handle = entry.handle, flight] {
            char error[256];
            const bool delivered = PQcancel(handle->handle, error, int(sizeof error)) == 1;
            {
                const std::lock_guard lock(state->mutex);
                flight->landed = true;
                flight->delivered = delivered;
                --state->underWay;
            }
            state->landed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    ++state->underWay;
    entry.flight = std::move(flight);
    return true;
}

} // namespace

bool StatementCancels::settle(const std::string& name)
{
    std::unique_lock lock(m_state->mutex);
    const auto found = m_state->entries.find(name);
    if (found == m_state->entries.end() || !found->second.flight)
        return true;
    // Only this connection's own thread removes its entry.
    Entry& entry = found->second;
    const std::shared_ptr<Flight> flight = entry.flight;
    if (!m_state->landed.wait_for(lock, settleWait, [&] { return flight->landed; }))
        return false;
    entry.flight.reset();
    return true;
}

StatementCancels::Running::Running(StatementCancels& cancels, const std::string& name, const CallerPresence* caller)
    : m_cancels(cancels)
{
    State& state = *cancels.m_state;
    const std::lock_guard lock(state.mutex);
    const auto found = state.entries.find(name);
    if (found == state.entries.end())
        return;
    Entry& entry = found->second;
    if (caller && !t_callerCancels) {
        entry.caller = caller;
        entry.cancelledForCaller = false;
        t_callerCancels = &cancels;
        t_callerEntry = &entry;
        if (state.callerReads++ == 0) {
            if (!state.watch.joinable())
                state.watch = std::thread([&cancels] { cancels.watchCallers(); });
            state.callersChanged.notify_all();
        }
    }
    entry.running = true;
    m_entry = &entry;
}

StatementCancels::Running::~Running()
{
    if (!m_entry)
        return;
    const std::lock_guard lock(m_cancels.m_state->mutex);
    m_entry->running = false;
}

void StatementCancels::endReadsForCaller()
{
    if (!t_callerCancels)
        return;
    State& state = *t_callerCancels->m_state;
    const std::lock_guard lock(state.mutex);
    static_cast<Entry*>(t_callerEntry)->caller = nullptr;
    --state.callerReads;
    t_callerCancels = nullptr;
    t_callerEntry = nullptr;
}

void StatementCancels::cancelRunning()
{
    const std::lock_guard lock(m_state->mutex);
    for (auto& [name, entry] : m_state->entries) {
        if (entry.running && !(entry.flight && !entry.flight->landed))
            send(m_state, entry);
    }
}

StatementCancels::AllRunning::AllRunning(StatementCancels& cancels)
{
    m_canceller = std::thread([this, &cancels] {
        std::unique_lock lock(m_mutex);
        do
            cancels.cancelRunning();
        while (!m_ended.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_ending; }));
    });
}

StatementCancels::AllRunning::~AllRunning()
{
    {
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_ended.notify_one();
    m_canceller.join();
}

void StatementCancels::watchCallers()
{
    // A caller that has gone is noticed within this.
    constexpr auto interval = std::chrono::milliseconds(100);
    State& state = *m_state;
    std::unique_lock lock(state.mutex);
    while (!state.stopWatching) {
        if (state.callerReads == 0) {
            state.callersChanged.wait(lock);
            continue;
        }
        state.callersChanged.wait_for(lock, interval);
        for (auto& [name, entry] : state.entries) {
            // A statement that is not running is not cancelled: the next one
            // for a caller that has gone does not start. One that failed to
            // reach the server is sent again.
            if (!entry.running || !entry.caller || !entry.caller->isGone())
                continue;
            const bool onItsWay = entry.flight && !entry.flight->landed;
            const bool failed = entry.flight && entry.flight->landed && !entry.flight->delivered;
            if (onItsWay || (entry.cancelledForCaller && !failed))
                continue;
            entry.cancelledForCaller = send(m_state, entry);
        }
    }
}

} // namespace quillmarsh
