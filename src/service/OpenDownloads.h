#pragma once

#include "service/HeldBytes.h"
#include "service/RetiredVersion.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace quillmarsh {

// The downloads of documents this process has under way, known in memory
// only: a download writes nothing to the database. The housekeeping asks
// which of them read documents that were retired meanwhile and records holds
// for those alone. What such downloads keep alive is bounded: a kept version
// counts once in all, whatever the number of its downloads, and is charged to
// each network downloading it and to its owner. Past a network's bound that
// network gives up its oldest kept version; past the bound in all, whoever
// keeps most (a network or an owner) gives up its oldest first. The
// downloads of a version given up end early (never mixed with another
// version). Thread-safe.
class OpenDownloads {
public:
    // One download, registered for as long as this lives.
    class Download {
    public:
        Download(OpenDownloads& owner, QString key, qint64 bytes, QString network);
        ~Download();
        Download(const Download&) = delete;
        Download& operator=(const Download&) = delete;

        // Whether the version it reads was given up: the download is to end.
        bool givenUp() const { return m_givenUp.load(std::memory_order_relaxed); }
        // Its size, once known: a download is registered before its document
        // is looked up, so that the housekeeping, which reads the registered
        // downloads after the retirements it looks past, misses none.
        void setBytes(qint64 bytes);

    private:
        friend class OpenDownloads;
        OpenDownloads& m_owner;
        const QString m_key;
        qint64 m_bytes;
        const QString m_network;
        std::atomic<bool> m_givenUp = false;
    };

    using Retired = RetiredVersion;

    OpenDownloads(qint64 keptBytesPerNetwork, qint64 keptBytes);
    OpenDownloads(const OpenDownloads&) = delete;
    OpenDownloads& operator=(const OpenDownloads&) = delete;

    // Registers a download of `bytes` bytes of the document `key` for a
    // client of `network`.
    std::unique_ptr<Download> open(const QString& key, qint64 bytes, const QString& network);

    // Documents read now (each once).
    QStringList keys() const;
    // Of the documents read now, those retired (by key) are kept for their
    // downloads within the bounds: answers those still read by a download
    // that was not given up.
    QStringList keepRetired(const QHash<QString, Retired>& retired);
    // Bytes kept alive for the downloads of `network`, of `owner`'s
    // documents, and in all (each version once).
    qint64 keptBytes(const QString& network) const;
    qint64 keptBytesOf(const QString& owner) const;
    qint64 keptBytes() const;

    // This process's lease, as far as it knows on its own clock: renewed by
    // the housekeeping. Once lapsed, the other processes may have removed a
    // replaced version without waiting for this one to look.
    void leaseRenewed(std::chrono::steady_clock::time_point heldUntil);
    bool leaseHeld() const;
    // Ends the downloads of these documents.
    void giveUp(const QStringList& keys);

private:
    struct Kept {
        qint64 retiredAt = 0;
        qint64 bytes = 0;
        QString owner;
        // The networks whose downloads keep it.
        QSet<QString> networks;
    };
    void close(Download* download);
    // `network` stops keeping `key`: its downloads of it end unless
    // `downloadsGoOn`; the version goes once no network keeps it.
    void release(const QString& key, const QString& network, bool downloadsGoOn = false);
    // Gives up the version kept longest by `network`, or of `owner`'s
    // (every download of it ends), or this one.
    void giveUpOldest(const QString& network);
    void giveUpOldestOf(const QString& owner);
    void giveUpVersion(const QString& key);

    const qint64 m_boundPerNetwork;
    mutable std::mutex m_mutex;
    QMultiHash<QString, Download*> m_byKey;
    // The retired versions downloads keep, by key, and their bytes charged to
    // each network reading them and, once each, to their owners (so the
    // owners' total is what is kept in all).
    QHash<QString, Kept> m_kept;
    HeldBytes<QString, qint64> m_byNetwork;
    HeldBytes<QString, qint64> m_byOwner;
    // steady_clock's count; the epoch (never renewed) is lapsed.
    std::atomic<std::chrono::steady_clock::rep> m_leaseHeldUntil = 0;
};

} // namespace quillmarsh
