/*
 * Keeps, per key, the bytes counted within a sliding window. take() drops expired entries before
 * checking the limit, and giveBack() undoes one matching take; both run under the mutex.
 */
#include "service/ByteWindow.h"

namespace quillmarsh {

void ByteWindow::expire(Client& client, qint64 nowMs) const
{
    // An entry leaves the window once it is exactly the window old: with a 1000 ms window, one
    // counted at 0 expires at 1000.
    while (!client.entries.isEmpty() && client.entries.first().timeMs <= nowMs - m_windowMs) {
        client.total -= client.entries.first().bytes;
        client.entries.removeFirst();
    }
}

bool ByteWindow::take(const QString& key, qint64 bytes, qint64 nowMs)
{
    const std::lock_guard lock(m_mutex);
    m_clients.forgetStale([&](const Client& client) {
        return client.entries.isEmpty() || client.entries.last().timeMs <= nowMs - m_windowMs;
    });
    if (Client* client = m_clients.find(key)) {
        expire(*client, nowMs);
        if (client->total + bytes > m_limit)
            return false;
    } else if (bytes > m_limit) {
        return false;
    }
    m_clients.update(key, [&](Client& client) {
        client.entries.append(Entry{nowMs, bytes});
        client.total += bytes;
        return 2 * client.total >= m_limit;
    });
    return true;
}

void ByteWindow::giveBack(const QString& key, qint64 bytes, qint64 nowMs)
{
    const std::lock_guard lock(m_mutex);
    Client* const found = m_clients.find(key);
    if (!found)
        return;
    QList<Entry>& entries = found->entries;
    // Searching newest first undoes the latest take of the same time and size; if none matches,
    // nothing changes.
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        if (entries.at(i).timeMs == nowMs && entries.at(i).bytes == bytes) {
            found->total -= bytes;
            entries.remove(i);
            return;
        }
    }
}

} // namespace quillmarsh
