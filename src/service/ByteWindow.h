#pragma once

#include "service/RecentKeys.h"

#include <QList>
#include <QString>
#include <chrono>
#include <mutex>

namespace quillmarsh {

// Bytes per key (a client) within a sliding window, up to a limit: what one
// client made the store keep lately, whatever accounts it used. Remembers a
// bounded number of clients: past it the least recently counted give way,
// those holding half their limit or more last. Thread-safe.
class ByteWindow {
public:
    static constexpr qsizetype rememberedClients = 100000;

    ByteWindow(qint64 limit, std::chrono::milliseconds window, qsizetype capacity = rememberedClients)
        : m_limit(limit), m_windowMs(window.count()), m_clients(capacity) {}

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
        QList<Entry> entries;
        qint64 total = 0;
    };
    void expire(Client& client, qint64 nowMs) const;

    const qint64 m_limit;
    const qint64 m_windowMs;
    std::mutex m_mutex;
    RecentKeys<Client> m_clients;
};

} // namespace quillmarsh
