#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QUrl>
#include <functional>

namespace quillmarsh {

// The entries of the application's cache folder: downloaded models (".cache")
// and per-snippet storage (".program"). Listing, sizing and deleting run off
// the GUI thread; results arrive on it. A ".program" entry whose namespace an
// open document uses is never deleted. A model's entry is deleted under its
// lock, once no preparation or reading holds it; the lock files stay, and
// what a preparation holds aside is left to it. Failures go to the in-app console.
class CacheManagerModel : public QObject {
    Q_OBJECT
public:
    // The namespaces (snippet ids) of the open documents.
    using NamespacesInUse = std::function<QSet<QString>()>;

    explicit CacheManagerModel(NamespacesInUse namespacesInUse = {}, QObject* parent = nullptr);

    // Every entry of the last listing, listed or not.
    const QList<QUrl>& files() const { return m_files; }
    // The entries shown: names ending in ".cache" or ".program" (exact case).
    QList<QUrl> shownFiles() const;
    static bool isShown(const QUrl& url);
    // Bytes of an entry, once computed for the current listing.
    std::optional<qint64> size(const QUrl& url) const;
    // "1.50 MB"
    static QString sizeText(qint64 bytes);
    bool isBusy() const { return m_busy > 0; }

public slots:
    void loadFiles();
    void deleteFile(const QUrl& url);
    void deleteAllFiles();

signals:
    // A new listing (sizes follow with sizesChanged).
    void filesChanged();
    void sizesChanged();
    // The work started by a call has ended (listing included).
    void finished();

private:
    struct Listing {
        QList<QUrl> files;
        QHash<QUrl, qint64> sizes;
    };
    static Listing list();
    void remove(const QList<QUrl>& urls);
    void runInBackground(std::function<Listing()> work);
    bool inUse(const QUrl& url) const;

    NamespacesInUse m_namespacesInUse;
    QList<QUrl> m_files;
    QHash<QUrl, qint64> m_sizes;
    int m_busy = 0;
    quint64 m_generation = 0;
};

} // namespace quillmarsh
