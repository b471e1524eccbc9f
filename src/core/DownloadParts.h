#pragma once

// What the network download and the local copy share (CommonUtilityDownload.cpp).

#include "core/CommonUtility.h"

#include <QFile>
#include <QUrl>
#include <memory>
#include <system_error>

namespace quillmarsh::downloads {

EvaluationError writeError(const QUrl& to, const QString& description);

// The body is written to a hidden file beside the destination, which replaces
// the destination only once it is complete. Throws cachingFailure.
std::shared_ptr<QFile> openPartFile(const QUrl& to);

// A file the run could not hold is not fetched at all. Throws highMemoryUsage
// naming `source` (a path or a URL), its size and the bound.
void requireAtMost(const QString& source, qint64 size, qint64 largest);

// Checked before a transfer rather than found by a write failing at its end.
// Throws cachingFailure.
void requireRoom(const QUrl& to, qint64 size);

// Renames the finished temporary file into place. Throws cachingFailure.
void moveIntoPlace(const QString& temporary, const QUrl& to, bool replaceExisting);

// Puts the item at `from` (a file or a folder) at `to` in one step: what was
// at `to` is swapped out to `from` and then removed, so that whoever looks at
// `to` meanwhile finds the old item or the new one, never neither. Where the
// file system cannot swap, the old item is removed first.
std::error_code putInPlace(const QString& from, const QString& to);

// Hands a transfer's progress on while it is the latest transfer of its
// source URL, once per change of the fraction done.
class ProgressReport {
public:
    ProgressReport(QString key, CommonUtility::DownloadProgressCallback callback);
    void operator()(qint64 received, qint64 total);

private:
    QString m_key;
    quint64 m_observation;
    CommonUtility::DownloadProgressCallback m_callback;
    double m_lastFraction = -1.0;
};

// Copies a local file (LocalFileCopy.cpp) on the calling thread: only a
// regular file of at most `largestFile` bytes whose first bytes `head` (when
// given) finds nothing wrong with, only as far as the size it gives when opened.
void copyLocalFile(const QUrl& from, const QUrl& to, bool replaceExisting, qint64 largestFile,
                   const CommonUtility::FileHeadCheck& head,
                   const CommonUtility::DownloadProgressCallback& progressCallback,
                   const CommonUtility::DownloadTaskCallback& capturingTask);

} // namespace quillmarsh::downloads
