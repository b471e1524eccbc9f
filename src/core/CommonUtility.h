#pragma once

#include "core/EvaluationError.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

class QIODevice;
class QObject;

namespace quillmarsh {

class DownloadTask;

// Static helpers shared by many subsystems. Never instantiated.
// File locations are file URLs made with QUrl::fromLocalFile and read with
// toLocalFile. (Downloads with progress live here as well.)
class CommonUtility {
public:
    CommonUtility() = delete;

    // The application's own cache folder (QStandardPaths::CacheLocation), created
    // when missing. Throws EvaluationError cachingFailure "cache directory is not available".
    static QUrl cacheDirectory();

    // Writes the bytes atomically (QSaveFile) on a pool thread and returns at once;
    // completion is called exactly once, from that thread, with nothing on success or
    // cachingFailure "cannot write file to: " + destination.toString().
    static void writeData(const QByteArray& data, const QUrl& destination,
                          std::function<void(std::optional<EvaluationError>)> completion);
    // writeData, waiting for the result: throws the error. Never call it on the GUI thread.
    static void writeDataAndWait(const QByteArray& data, const QUrl& destination);

    // Depth-first search, in name order, for the first entry whose name contains `text`
    // (case-sensitive) and whose path has no "__MACOSX"; hidden entries included,
    // symbolic links to folders not followed. Unreadable folders count as empty.
    static std::optional<QUrl> findFile(const QUrl& folder, const QString& text);
    // True when an item exists at the path and is a folder.
    static bool directoryExists(const QString& path);
    // Sum of the sizes of the files below the folder (a link counts its own size);
    // 0 for a missing or unreadable folder.
    static qint64 folderSize(const QUrl& folder);
    // Removes the file or the folder with everything in it; throws
    // std::filesystem::filesystem_error (also when nothing is there).
    static void removeItem(const QUrl& url);

    // SHA-256 of the UTF-8 bytes as 64 upper-case hex digits; none if the text is
    // not valid UTF-16 (a lone surrogate) and so has no UTF-8 form.
    static std::optional<QString> sha256Hex(const QString& text);

    // "k1=v1&k2=v2" in the map's order; keys and values percent-encoded (RFC 3986),
    // a nested map contributes its own pairs (its key does not appear).
    static QString queryString(const QVariantMap& dictionary);
    // The URL's (encoded) query split at "&" then "="; items without exactly one "="
    // are skipped, a later key replaces an earlier one. No decoding.
    static QMap<QString, QString> queryParameters(const QUrl& url);

    // A trigger that runs `action` on `context`'s thread `interval` seconds after
    // its latest call; calls closer together than the interval run it once.
    // The trigger may be called from any thread; nothing runs once context is gone.
    static std::function<void()> debounce(double interval, QObject* context, std::function<void()> action);

    // Downloads (CommonUtilityDownload.cpp). The share of a transfer done so far.
    struct DownloadProgress {
        qint64 completedUnitCount = 0;
        qint64 totalUnitCount = -1; // -1: size not known yet
        double fractionCompleted() const;
        QString description() const;
    };
    using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;
    using DownloadTaskCallback = std::function<void(std::shared_ptr<DownloadTask>)>;
    // Why a file whose first bytes are `head` (as much of its `size` bytes as
    // GraphHead::bytes) cannot be what it is copied as, or nothing.
    using FileHeadCheck = std::function<std::optional<QString>(QByteArrayView head, qint64 size)>;

    // Fetches `source` (URL text) into the file named by `destination` (file URL text)
    // on the network thread and blocks the caller until it ends; never call it on the
    // GUI or network thread. The body streams into a temporary file beside the
    // destination, which replaces an existing item only after a complete transfer.
    // Progress is reported on the network thread; the task handed to `capturingTask`
    // cancels the transfer (userCancel). Throws EvaluationError: invalidExpression "url
    // is not valid", networkFailure (transport error, non-2xx status), cachingFailure.
    // A body is taken only up to `largestFile` bytes (highMemoryUsage): a declared
    // length past it, or past the room of the destination's disk (cachingFailure), is
    // refused before any of the body is written, and a body that passes it without
    // having declared so is cut there; nothing is left behind.
    // A local `source` is copied on the calling thread instead, and only when it is a
    // regular file (a link to one counts): anything else, or a missing file, throws
    // resourceNotFound before it is opened; a cancelled copy throws userCancel.
    // A local file is copied only as far as the size it gives when opened (one
    // that reads past it, or ends short of it, throws unknownError), and
    // only when it holds at most `largestFile` bytes (highMemoryUsage) and
    // the destination's disk has room for it (cachingFailure), both before any
    // of it is copied; and only when `head`, given, finds nothing wrong
    // with its first bytes (unknownError), before the copy begins. A download
    // over the network is held to the same `largestFile`, disk room and
    // `head` (judged before any of the body is written). It asks for the body
    // unencoded and refuses an encoded one; it follows redirects only to http
    // or https (never down from https), never back to an address seen and at
    // most ten times; a length that is no count of bytes is refused; a
    // transfer that gets no data for the idle time-out (60 s) fails saying so.
    static void downloadAndSaveFile(const QString& source, const QString& destination,
                                    DownloadProgressCallback progressCallback, DownloadTaskCallback capturingTask,
                                    qint64 largestFile = std::numeric_limits<qint64>::max(),
                                    const FileHeadCheck& head = {});
    // Sets how long a network download may get no data; returns the previous.
    static int setDownloadIdleTimeout(int milliseconds);
    // The same with parsed URLs, failing instead of replacing an existing item, and
    // without the success record.
    static void downloadFromURLtoDestURL(const QUrl& from, const QUrl& to, DownloadProgressCallback progressCallback,
                                         DownloadTaskCallback capturingTask);
    // Moves what a network reply holds now into `file`, handing each chunk to
    // `written` once it is there. Asking for all that is buffered hands over the
    // chunk Qt's transfer thread filled, uncopied, when it is the only one.
    // False when a write fails (the file keeps its error).
    static bool writeAvailable(QIODevice& reply, QIODevice& file,
                               const std::function<void(const QByteArray&)>& written);
};

} // namespace quillmarsh
