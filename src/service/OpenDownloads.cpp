#include "service/OpenDownloads.h"

#include <QSet>
#include <limits>

namespace quillmarsh {

OpenDownloads::Download::Download(OpenDownloads& owner, QString key, qint64 bytes, QString network)
    : m_owner(owner), m_key(std::move(key)), m_bytes(bytes), m_network(std::move(network))
{
}

OpenDownloads::Download::~Download()
{
    m_owner.close(this);
}

void OpenDownloads::Download::setBytes(qint64 bytes)
{
    const std::lock_guard lock(m_owner.m_mutex);
    m_bytes = bytes;
}

OpenDownloads::OpenDownloads(qint64 keptBytesPerNetwork, qint64 keptBytes)
    : m_boundPerNetwork(keptBytesPerNetwork), m_keptBytes(keptBytes)
{
}

std::unique_ptr<OpenDownloads::Download> OpenDownloads::open(const QString& key, qint64 bytes, const QString& network)
{
    auto download = std::make_unique<Download>(*this, key, bytes, network);
    const std::lock_guard lock(m_mutex);
    m_byKey.insert(key, download.get());
    return download;
}

void OpenDownloads::close(Download* download)
{
    const std::lock_guard lock(m_mutex);
    m_byKey.remove(download->m_key, download);
    if (download->givenUp())
        return;
    const auto network = m_kept.find(download->m_network);
    if (network == m_kept.end() || !network->contains(download->m_key))
        return;
    // Kept while another download of the same network reads it.
    for (auto it = m_byKey.constFind(download->m_key); it != m_byKey.cend() && it.key() == download->m_key; ++it)
        if ((*it)->m_network == download->m_network && !(*it)->givenUp())
            return;
    m_keptBytes.take(download->m_network, network->take(download->m_key).bytes);
    if (network->isEmpty())
        m_kept.erase(network);
}

QStringList OpenDownloads::keys() const
{
    const std::lock_guard lock(m_mutex);
    QSet<QString> keys;
    for (const Download* download : m_byKey)
        if (!download->givenUp())
            keys.insert(download->m_key);
    return QStringList(keys.cbegin(), keys.cend());
}

QStringList OpenDownloads::keepRetired(const QHash<QString, qint64>& retiredAt)
{
    const std::lock_guard lock(m_mutex);
    for (Download* download : std::as_const(m_byKey)) {
        const auto retired = retiredAt.constFind(download->m_key);
        if (retired == retiredAt.cend() || download->givenUp())
            continue;
        QHash<QString, Kept>& kept = m_kept[download->m_network];
        if (kept.contains(download->m_key))
            continue;
        kept.insert(download->m_key, Kept{*retired, download->m_bytes});
        m_keptBytes.add(download->m_network, download->m_bytes);
    }
    const QStringList networks = m_kept.keys();
    for (const QString& network : networks)
        while (m_keptBytes.of(network) > m_boundPerNetwork)
            giveUpOldest(network);
    while (!m_keptBytes.empty() && m_keptBytes.passes())
        giveUpOldest(m_keptBytes.largest().second);

    QSet<QString> read;
    for (Download* download : std::as_const(m_byKey))
        if (!download->givenUp() && retiredAt.contains(download->m_key))
            read.insert(download->m_key);
    return QStringList(read.cbegin(), read.cend());
}

void OpenDownloads::giveUpOldest(const QString& network)
{
    QHash<QString, Kept>& kept = m_kept[network];
    auto oldest = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->retiredAt < oldest->retiredAt || (it->retiredAt == oldest->retiredAt && it.key() < oldest.key()))
            oldest = it;
    if (oldest == kept.end()) {
        m_kept.remove(network);
        return;
    }
    for (auto it = m_byKey.constFind(oldest.key()); it != m_byKey.cend() && it.key() == oldest.key(); ++it)
        if ((*it)->m_network == network)
            (*it)->m_givenUp.store(true, std::memory_order_relaxed);
    m_keptBytes.take(network, oldest->bytes);
    kept.erase(oldest);
    if (kept.isEmpty())
        m_kept.remove(network);
}

qint64 OpenDownloads::keptBytes(const QString& network) const
{
    const std::lock_guard lock(m_mutex);
    return m_keptBytes.of(network);
}

void OpenDownloads::leaseRenewed(std::chrono::steady_clock::time_point heldUntil)
{
    m_leaseHeldUntil.store(heldUntil.time_since_epoch().count(), std::memory_order_relaxed);
}

bool OpenDownloads::leaseHeld() const
{
    return std::chrono::steady_clock::now().time_since_epoch().count()
           < m_leaseHeldUntil.load(std::memory_order_relaxed);
}

void OpenDownloads::giveUp(const QStringList& keys)
{
    const std::lock_guard lock(m_mutex);
    for (const QString& key : keys) {
        for (auto it = m_byKey.constFind(key); it != m_byKey.cend() && it.key() == key; ++it)
            (*it)->m_givenUp.store(true, std::memory_order_relaxed);
        for (auto network = m_kept.begin(); network != m_kept.end();) {
            if (const auto kept = network->constFind(key); kept != network->cend()) {
                m_keptBytes.take(network.key(), kept->bytes);
                network->erase(kept);
            }
            network = network->isEmpty() ? m_kept.erase(network) : std::next(network);
        }
    }
}

qint64 OpenDownloads::keptBytes() const
{
    const std::lock_guard lock(m_mutex);
    return m_keptBytes.total();
}

} // namespace quillmarsh
