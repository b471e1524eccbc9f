#pragma once

#include "service/StoreRequest.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct pg_conn;

namespace quillmarsh {

// Cancels of the statements running on the store's PostgreSQL connections:
// those of callers that have gone (a thread of its own watches them), and all
// of them at a stop. A cancel is a connection to the server of its own: each
// is sent on a thread of its own, outside any lock a statement takes, so one
// that is slow on its way holds up no other statement and no other cancel.
// Only its own connection's next statement waits for it, at most
// `settleWait`: past that the connection is opened anew, where the cancel
// can find nothing of ours.
class StatementCancels {
    struct Entry;

public:
    static constexpr std::chrono::milliseconds settleWait{2000};
    // Cancels under way at once (each holds a socket: counted among the
    // descriptors the store's own work holds for a while). Past it none is
    // sent until one ends: a statement then runs to its end.
    static constexpr int mostUnderWay = 4;

    StatementCancels();
    ~StatementCancels();
    StatementCancels(const StatementCancels&) = delete;
    StatementCancels& operator=(const StatementCancels&) = delete;

    // The connection `name` (one thread's own, opened anew or for the first
    // time) can be cancelled; a cancel sent to it before is forgotten.
    void add(const std::string& name, pg_conn* connection);
    void remove(const std::string& name);

    // Before a statement of connection `name`: waits for a cancel still on
    // its way to it. False when one is still under way after settleWait:
    // the caller closes the connection and opens it anew.
    bool settle(const std::string& name);

    // While one lives, the statement of connection `name` runs, for a cancel
    // to find; when `caller` is given, it reads for that caller, and is
    // cancelled once that caller has gone (see ReadsForCaller).
    class Running {
    public:
        Running(StatementCancels& cancels, const std::string& name, const CallerPresence* caller);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        StatementCancels& m_cancels;
        Entry* m_entry = nullptr;
    };

    // While one lives (at a stop), a cancel is sent to each statement
    // running, over again every tenth of a second until they have gone, since
    // one may begin just after a cancel; on a thread of its own.
    class AllRunning {
    public:
        explicit AllRunning(StatementCancels& cancels);
        ~AllRunning();
        AllRunning(const AllRunning&) = delete;
        AllRunning& operator=(const AllRunning&) = delete;

    private:
        std::mutex m_mutex;
        std::condition_variable m_ended;
        bool m_ending = false;
        std::thread m_canceller;
    };

    // The end of the calling thread's reads for its caller: its connection
    // is no longer cancelled for it.
    static void endReadsForCaller();

private:
    struct State;
    std::shared_ptr<State> m_state;
    void watchCallers();
    // Sends a cancel to each statement running now.
    void cancelRunning();
};

} // namespace quillmarsh
