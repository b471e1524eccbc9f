/*
 * Tracks live downloads in a multi-hash by document key and, when the housekeeping reports retired
 * documents, keeps those versions alive by charging their bytes to each network reading them and
 * once to their owner. Each Download registers on open() and leaves through close() in its
 * destructor, which drops its network's hold once that network's last live download of the version
 * ends. keepRetired() adds holds, then enforces the per-network bound and the bound in all by
 * releasing the oldest versions, which marks the affected downloads given up. The maps are touched
 * only under m_mutex; the given-up flag and the lease are atomics read without it.
 */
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
    // Runs under the owner's mutex, so the OpenDownloads must outlive every Download it handed
    // out.
    m_owner.close(this);
}

void OpenDownloads::Download::setBytes(qint64 bytes)
{
    // Locked because keepRetired() reads m_bytes under this mutex; bytes already charged for a
    // kept version do not change with it.
    const std::lock_guard lock(m_owner.m_mutex);
    m_bytes = bytes;
}

OpenDownloads::OpenDownloads(qint64 keptBytesPerNetwork, qint64 keptBytes)
    : m_boundPerNetwork(keptBytesPerNetwork), m_byNetwork(keptBytes), m_byOwner(keptBytes)
{
}

std::unique_ptr<OpenDownloads::Download> OpenDownloads::open(const QString& key, qint64 bytes, const QString& network)
{
    // Built before locking; the map holds only a raw pointer, removed again in close() by the
    // destructor.
    auto download = std::make_unique<Download>(*this, key, bytes, network);
    const std::lock_guard lock(m_mutex);
    m_byKey.insert(key, download.get());
    return download;
}

void OpenDownloads::close(Download* download)
{
    const std::lock_guard lock(m_mutex);
    // Removes just this pointer, leaving other downloads of the same key registered.
    m_byKey.remove(download->m_key, download);
    // A download given up was let go of with its version.
    if (download->givenUp())
        return;
    // Only versions this network keeps have a hold to drop.
    const auto kept = m_kept.constFind(download->m_key);
    if (kept == m_kept.cend() || !kept->networks.contains(download->m_network))
        return;
    // Kept while another download of the same network reads it.
    for (auto it = m_byKey.constFind(download->m_key); it != m_byKey.cend() && it.key() == download->m_key; ++it)
        if ((*it)->m_network == download->m_network && !(*it)->givenUp())
            return;
    // This was the network's last live download of the version: true marks no download given up,
    // and the version goes only if no other network keeps it.
    release(download->m_key, download->m_network, true);
}

QStringList OpenDownloads::keys() const
{
    const std::lock_guard lock(m_mutex);
    QSet<QString> keys;
    for (const Download* download : m_byKey)
        if (!download->givenUp())
            keys.insert(download->m_key);
    // The set drops duplicates, since one key may have many downloads.
    return QStringList(keys.cbegin(), keys.cend());
}

QStringList OpenDownloads::keepRetired(const QHash<QString, Retired>& retired)
{
    const std::lock_guard lock(m_mutex);
    for (Download* download : std::as_const(m_byKey)) {
        const auto found = retired.constFind(download->m_key);
        if (found == retired.cend() || download->givenUp())
            continue;
        auto kept = m_kept.find(download->m_key);
        if (kept == m_kept.end()) {
            // Bytes come from the first download found for the key, and the owner is charged only
            // when the version is first kept.
            kept = m_kept.insert(download->m_key, Kept{found->at, download->m_bytes, found->owner, {}});
            m_byOwner.add(kept->owner, kept->bytes);
        }
        // Each network is charged once per version, however many of its downloads read it.
        if (!kept->networks.contains(download->m_network)) {
            kept->networks.insert(download->m_network);
            m_byNetwork.add(download->m_network, kept->bytes);
        }
    }
    QSet<QString> networks;
    for (const Kept& kept : std::as_const(m_kept))
        networks.unite(kept.networks);
    // Each pass releases that network's oldest version and its charge; e.g. bound 100 with
    // versions of 60 and 50 gives up the older one.
    for (const QString& network : std::as_const(networks))
        while (m_byNetwork.of(network) > m_boundPerNetwork)
            giveUpOldest(network);
    // Counted by network and by owner, so that neither many addresses nor
    // many accounts make someone else the one keeping most.
    while (!m_byOwner.empty() && m_byOwner.passes()) {
        const auto network = m_byNetwork.largest();
        const auto owner = m_byOwner.largest();
        // Ties go to the owner, whose release drops every network's hold on its oldest version:
        // owner 300 against network 200 gives up the owner's oldest.
        if (owner.first >= network.first)
            giveUpOldestOf(owner.second);
        else
            giveUpOldest(network.second);
    }

    // Computed after the bounds, so versions just given up are not answered.
    QSet<QString> read;
    for (Download* download : std::as_const(m_byKey))
        if (!download->givenUp() && retired.contains(download->m_key))
            read.insert(download->m_key);
    return QStringList(read.cbegin(), read.cend());
}

void OpenDownloads::release(const QString& key, const QString& network, bool downloadsGoOn)
{
    // Nothing changes when the key is not kept or this network did not keep it, so releasing the
    // same pair twice does nothing more.
    const auto kept = m_kept.find(key);
    if (kept == m_kept.end() || !kept->networks.remove(network))
        return;
    if (!downloadsGoOn)
        for (auto it = m_byKey.constFind(key); it != m_byKey.cend() && it.key() == key; ++it)
            if ((*it)->m_network == network)
                (*it)->m_givenUp.store(true, std::memory_order_relaxed);
    m_byNetwork.take(network, kept->bytes);
    // The owner's charge goes only with the last network's hold, matching the single owner charge
    // made in keepRetired().
    if (kept->networks.isEmpty()) {
        m_byOwner.take(kept->owner, kept->bytes);
        m_kept.erase(kept);
    }
}

namespace {

// The key of the version retired first among those `matches` accepts (of as
// old, the least key); empty when none.
template <typename Versions, typename Matches>
QString oldest(const Versions& versions, Matches matches)
{
    QString found;
    qint64 retiredAt = 0;
    // The smallest retiredAt wins and ties go to the lesser key: a retired at 5, b and c at 3
    // gives b.
    for (auto it = versions.cbegin(); it != versions.cend(); ++it)
        if (matches(*it)
            && (found.isNull() || it->retiredAt < retiredAt || (it->retiredAt == retiredAt && it.key() < found))) {
            found = it.key();
            retiredAt = it->retiredAt;
        }
    return found;
}

} // namespace

void OpenDownloads::giveUpOldest(const QString& network)
{
    release(oldest(m_kept, [&](const Kept& kept) { return kept.networks.contains(network); }), network);
}

void OpenDownloads::giveUpOldestOf(const QString& owner)
{
    giveUpVersion(oldest(m_kept, [&](const Kept& kept) { return kept.owner == owner; }));
}

void OpenDownloads::giveUpVersion(const QString& key)
{
    const auto kept = m_kept.constFind(key);
    if (kept == m_kept.cend())
        return;
    // Copied because release() removes from this set and may erase the very entry.
    const QSet<QString> networks = kept->networks;
    for (const QString& network : networks)
        release(key, network);
}

qint64 OpenDownloads::keptBytes(const QString& network) const
{
    const std::lock_guard lock(m_mutex);
    return m_byNetwork.of(network);
}

qint64 OpenDownloads::keptBytesOf(const QString& owner) const
{
    const std::lock_guard lock(m_mutex);
    return m_byOwner.of(owner);
}

qint64 OpenDownloads::keptBytes() const
{
    const std::lock_guard lock(m_mutex);
    return m_byOwner.total();
}

void OpenDownloads::leaseRenewed(std::chrono::steady_clock::time_point heldUntil)
{
    // A relaxed atomic outside the mutex: only this one value is shared.
    m_leaseHeldUntil.store(heldUntil.time_since_epoch().count(), std::memory_order_relaxed);
}

bool OpenDownloads::leaseHeld() const
{
    // Compared as raw steady_clock counts; the initial 0 makes the lease read as lapsed.
    return std::chrono::steady_clock::now().time_since_epoch().count()
           < m_leaseHeldUntil.load(std::memory_order_relaxed);
}

void OpenDownloads::giveUp(const QStringList& keys)
{
    const std::lock_guard lock(m_mutex);
    for (const QString& key : keys) {
        // Drops every network's hold and its charges first.
        giveUpVersion(key);
        // Not kept yet (or no longer): its downloads end all the same.
        for (auto it = m_byKey.constFind(key); it != m_byKey.cend() && it.key() == key; ++it)
            (*it)->m_givenUp.store(true, std::memory_order_relaxed);
    }
}

} // namespace quillmarsh
