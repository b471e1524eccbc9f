#include "service/ByteWindow.h"

namespace quillmarsh {

namespace {

// Clients remembered at most; past it, those with nothing in the window are
// forgotten, and if that is not enough the counts start afresh.
constexpr qsizetype rememberedClients = 100000;

} // namespace

void ByteWindow::expire(Client& client, qint64 nowMs) const
{
    while (!client.entries.empty() && client.entries.front().timeMs <= nowMs - m_windowMs) {
        client.total -= client.entries.front().bytes;
        client.entries.pop_front();
    }
}

void ByteWindow::sweep(qint64 nowMs)
{
    if (m_clients.size() <= rememberedClients && nowMs - m_lastSweepMs <= m_windowMs)
        return;
    m_lastSweepMs = nowMs;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        expire(*it, nowMs);
        if (it->entries.empty())
            it = m_clients.erase(it);
        else
            ++it;
    }
    if (m_clients.size() > rememberedClients)
        m_clients.clear();
}

bool ByteWindow::take(const QString& key, qint64 bytes, qint64 nowMs)
{
    const std::lock_guard lock(m_mutex);
    sweep(nowMs);
    Client& client = m_clients[key];
    expire(client, nowMs);
    if (client.total + bytes > m_limit) {
        if (client.entries.empty())
            m_clients.remove(key);
        return false;
    }
    client.entries.push_back(Entry{nowMs, bytes});
    client.total += bytes;
    return true;
}

void ByteWindow::giveBack(const QString& key, qint64 bytes, qint64 nowMs)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_clients.find(key);
    if (found == m_clients.end())
        return;
    std::deque<Entry>& entries = found->entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->timeMs == nowMs && it->bytes == bytes) {
            found->total -= bytes;
            entries.erase(std::next(it).base());
            return;
        }
    }
}

} // namespace quillmarsh
