#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <deque>
#include <mutex>

namespace quillmarsh {

// Bytes per key (a client) within a sliding window, up to a limit: what one
// client made the store keep lately, whatever accounts it used. Thread-safe.
class ByteWindow {
public:
    ByteWindow(qint64 limit, std::chrono::milliseconds window) : m_limit(limit), m_windowMs(window.count()) {}

    // Counts `bytes` for `key` unless they would pass the limit within the
    // window; answers whether they were counted.
    bool take(const QString& key, qint64 bytes, qint64 nowMs);
    // Takes back bytes counted by take() at `nowMs` (what they were for was not kept).
    void giveBack(const QString& key, qint64 bytes, qint64 nowMs);

private:
    struct Entry {
        qint64 timeMs;
        qint64 bytes;
    };
    struct Client {
        std::deque<Entry> entries;
        qint64 total = 0;
    };
    void expire(Client& client, qint64 nowMs) const;
    void sweep(qint64 nowMs);

    const qint64 m_limit;
    const qint64 m_windowMs;
    std::mutex m_mutex;
    QHash<QString, Client> m_clients;
    qint64 m_lastSweepMs = 0;
};

} // namespace quillmarsh
