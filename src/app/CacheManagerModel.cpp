/*
 * Lists the cache folder, sizes the shown entries and deletes entries, each as a job on the global
 * thread pool whose result is posted back to the model. runInBackground counts running jobs in
 * m_busy and numbers them with m_generation, so only the newest job's listing replaces m_files and
 * m_sizes, while every job still emits finished. Deletion drops in-use ".program" entries on the
 * calling thread, then removes the rest in the background and ends with a fresh listing.
 */
#include "app/CacheManagerModel.h"

#include "core/CacheEntryLock.h"
#include "core/CacheLeftovers.h"
#include "core/CommonUtility.h"
#include "core/Logger.h"
#include "core/Post.h"
#include "core/ProgramFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>
#include <memory>
#include <optional>

namespace quillmarsh {

namespace {

const Logger& logger() {
    static const Logger instance(QStringLiteral("CacheManager"));
    return instance;
}

const LogMetadata kConsole{{QStringLiteral("showInConsole"), QStringLiteral("true")}};

qint64 entrySize(const QUrl& url) {
    const QFileInfo info(url.toLocalFile());
    // A model stored as one file counts its own size.
    if (info.isFile() && !info.isSymLink())
        return info.size();
    return CommonUtility::folderSize(url);
}

QString programSuffix() {
    return QStringLiteral(".program");
}

// Removes an item of the cache folder as the preparations expect it to go.
void removeCacheItem(const QUrl& url) {
    const QString path = url.toLocalFile();
    const QString name = QFileInfo(path).fileName();
    // Removing a lock file while another waits on it would let two hold its entry.
    if (CacheEntryLock::isLockFileName(name))
        return;
    // One that is held is being prepared now.
    if (CacheLeftovers::isAsideName(name)) {
        CacheLeftovers::removeIfLeft(path);
        return;
    }
    // A model's entry goes once no preparation or reading holds it.
    std::optional<CacheEntryLock> held;
    if (name.endsWith(QLatin1String(".cache")))
        held.emplace(path, nullptr, [&name] {
            logger().info(QStringLiteral("waiting for ") + name + QStringLiteral(": a window or instance is using it"),
                          kConsole);
        });
    CommonUtility::removeItem(url);
}

} // namespace

CacheManagerModel::CacheManagerModel(NamespacesInUse namespacesInUse, QObject* parent)
    : QObject(parent), m_namespacesInUse(std::move(namespacesInUse)) {}

bool CacheManagerModel::isShown(const QUrl& url) {
    const QString name = QFileInfo(url.toLocalFile()).fileName();
    // The suffix match is case-sensitive, so "a.CACHE" is not shown, yet it stays in files() and
    // deleteAllFiles still removes it.
    return name.endsWith(QLatin1String(".cache")) || name.endsWith(programSuffix());
}

QList<QUrl> CacheManagerModel::shownFiles() const {
    QList<QUrl> shown;
    for (const QUrl& url : m_files)
        if (isShown(url))
            shown.append(url);
    return shown;
}

std::optional<qint64> CacheManagerModel::size(const QUrl& url) const {
    const auto it = m_sizes.constFind(url);
    return it == m_sizes.constEnd() ? std::nullopt : std::optional<qint64>(*it);
}

QString CacheManagerModel::sizeText(qint64 bytes) {
    // Sizes are based on 1024: 1572864 bytes is 1.5, which prints as "1.50 MB".
    return QString::asprintf("%.2f", double(bytes) / 1024.0 / 1024.0) + QStringLiteral(" MB");
}

CacheManagerModel::Listing CacheManagerModel::list() {
    Listing listing;
    // Static and free of members, so it can run on a pool thread. Only EvaluationError is caught;
    // on one, the entries gathered so far are returned as a partial listing.
    try {
        const QDir dir(CommonUtility::cacheDirectory().toLocalFile());
        const QFileInfoList entries =
            dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& info : entries) {
            const QUrl url = QUrl::fromLocalFile(info.absoluteFilePath());
            listing.files.append(url);
            if (isShown(url))
                listing.sizes.insert(url, entrySize(url));
        }
    } catch (const EvaluationError& e) {
        logger().error(QStringLiteral("cannot list the cache directory: ") + e.fullDescription(), kConsole);
    }
    return listing;
}

bool CacheManagerModel::inUse(const QUrl& url) const {
    const QString name = QFileInfo(url.toLocalFile()).fileName();
    // Only ".program" entries can be in use, and without a callback none is.
    if (!name.endsWith(programSuffix()) || !m_namespacesInUse)
        return false;
    const QSet<QString> namespaces = m_namespacesInUse();
    return std::any_of(namespaces.cbegin(), namespaces.cend(),
                       [&](const QString& nameSpace) { return ProgramFolder::name(nameSpace) == name; });
}

void CacheManagerModel::runInBackground(std::function<Listing()> work) {
    // m_busy drops only in the posted callback, whatever the generation, so isBusy stays true
    // until every started job has reported.
    ++m_busy;
    const quint64 generation = ++m_generation;
    // The job checks self before it touches the model, so a model destroyed mid-job gets no
    // update.
    QPointer<CacheManagerModel> self(this);
    QObject* receiver = this;
    QThreadPool::globalInstance()->start([work = std::move(work), receiver, self, generation] {
        Listing listing = work();
        post(receiver, [self, generation, listing = std::move(listing)] {
            if (!self)
                return;
            --self->m_busy;
            // A listing started later wins over this one.
            if (generation == self->m_generation) {
                self->m_files = listing.files;
                self->m_sizes = listing.sizes;
                emit self->filesChanged();
                emit self->sizesChanged();
            }
            emit self->finished();
        });
    });
}

void CacheManagerModel::loadFiles() {
    runInBackground(&CacheManagerModel::list);
}

void CacheManagerModel::deleteFile(const QUrl& url) {
    remove({url});
}

void CacheManagerModel::deleteAllFiles() {
    // This is every entry of the last listing, shown or not; entries created since then are not
    // touched.
    remove(m_files);
}

void CacheManagerModel::remove(const QList<QUrl>& urls) {
    QList<QUrl> removable;
    for (const QUrl& url : urls) {
        // The in-use check runs here on the calling thread, before the job starts, because the
        // callback reads document state.
        if (inUse(url))
            logger().warning(QStringLiteral("skipped ") + QFileInfo(url.toLocalFile()).fileName() +
                                 QStringLiteral(": an open snippet is using it"),
                             kConsole);
        else
            removable.append(url);
    }
    // A failed removal does not stop the others; the list is read again after all.
    runInBackground([removable] {
        for (const QUrl& url : removable) {
            // Each item has its own catch, so one failure only logs and the loop goes on.
            try {
                removeCacheItem(url);
            } catch (const std::exception& e) {
                logger().error(QStringLiteral("cannot delete ") + url.toLocalFile() + QStringLiteral(": ") +
                                   QString::fromLocal8Bit(e.what()),
                               kConsole);
            }
        }
        // The fresh listing carries this job's generation, so it replaces the model's lists unless
        // a later job has started.
        return list();
    });
}

} // namespace quillmarsh
