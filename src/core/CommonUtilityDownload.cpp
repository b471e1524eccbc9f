#include "core/CommonUtility.h"
#include "core/CacheLeftovers.h"
#include "core/DownloadParts.h"
#include "core/FileDescriptor.h"
#include "core/GraphHead.h"
#include "core/SizedFile.h"

#include "core/Continuation.h"
#include "core/Logger.h"
#include "core/NetworkThread.h"
#include "core/Post.h"
#include "core/ProcessingInfo.h"
#include "core/StandardOutput.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>

namespace quillmarsh {

namespace {

// How long a transfer may go without any data before it is given up.
std::atomic<int> idleTimeoutMs{60000};
// Redirects followed for one download; more is taken as a loop.
constexpr int mostRedirects = 10;
// What Qt's transfer thread may hold for us: smaller means more thread
// wake-ups per download, larger means fresh memory pages for every chunk.
// Chunks of this size stay under malloc's mmap threshold, so the memory of
// each freed chunk serves the next one; at 1 MiB the transfer spent half its
// CPU time faulting pages in.
constexpr qint64 readBufferBytes = 128 << 10;

// The error travels as a value: an exception object shared between threads
// would be released by one while the other may still read it.
using Outcome = Continuation<std::optional<EvaluationError>>;

// Which download of a source URL reports progress: the latest one started.
// A successful download removes its URL's entry (whichever download wrote it).
class ProgressObservations {
public:
    quint64 observe(const QString& url) {
        std::lock_guard lock(m_mutex);
        const quint64 id = ++m_next;
        m_byUrl.insert(url, id);
        return id;
    }
    bool isObserving(const QString& url, quint64 id) const {
        std::lock_guard lock(m_mutex);
        return m_byUrl.value(url) == id;
    }
    void remove(const QString& url) {
        std::lock_guard lock(m_mutex);
        m_byUrl.remove(url);
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, quint64> m_byUrl;
    quint64 m_next = 0;
};

ProgressObservations& downloadProgressObservations() {
    static ProgressObservations table;
    return table;
}

// The reply is touched on the network thread only; cancel() hands over to it.
class NetworkDownloadTask final : public DownloadTask {
public:
    struct State { // network thread only
        QPointer<QNetworkReply> reply;
        bool cancelled = false; // the reply ends aborted by the person, not by the transfer
    };
    explicit NetworkDownloadTask(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void cancel() override {
        auto state = m_state;
        NetworkThread::instance().run([state](QNetworkAccessManager&) {
            if (state->reply && state->reply->isRunning()) {
                state->cancelled = true;
                state->reply->abort();
            }
        });
    }

private:
    std::shared_ptr<State> m_state;
};

EvaluationError transportError(const QUrl& from, const QString& description) {
    return EvaluationError::networkFailure(QStringLiteral("cannot download file with url: ") + from.toString() +
                                           QStringLiteral(" with error: ") + description);
}

// True unless the reply carries an HTTP status outside 2xx.
bool isSuccessStatus(const QNetworkReply* reply) {
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return !status.isValid() || (status.toInt() >= 200 && status.toInt() <= 299);
}

} // namespace

EvaluationError downloads::writeError(const QUrl& to, const QString& description) {
    return EvaluationError::cachingFailure(QStringLiteral("cannot write file to: ") + to.toString() +
                                           QStringLiteral(" with error: ") + description);
}

std::error_code downloads::putInPlace(const QString& from, const QString& to) {
    namespace fs = std::filesystem;
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    std::error_code error;
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return error;
    if (errno == EEXIST &&
        ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(fs::path(source.toStdString()), error); // the old item, now aside
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return std::error_code(errno, std::generic_category());
    // No swap on this file system.
    fs::remove_all(fs::path(target.toStdString()), error);
    if (!error)
        fs::rename(fs::path(source.toStdString()), fs::path(target.toStdString()), error);
    return error;
}

void downloads::moveIntoPlace(const QString& temporary, const QUrl& to, bool replaceExisting) {
    namespace fs = std::filesystem;
    const fs::path source(QFile::encodeName(temporary).toStdString());
    const fs::path target(QFile::encodeName(to.toLocalFile()).toStdString());
    std::error_code error;
    if (replaceExisting)
        error = putInPlace(temporary, to.toLocalFile());
    else if (fs::exists(fs::symlink_status(target)))
        error = std::make_error_code(std::errc::file_exists);
    else
        fs::rename(source, target, error);
    if (error) {
        fs::remove(source);
        throw EvaluationError::cachingFailure(QStringLiteral("cannot move file from ") +
                                              QUrl::fromLocalFile(temporary).toString() + QStringLiteral(" to ") +
                                              to.toString() + QStringLiteral(" with error: ") +
                                              QString::fromStdString(error.message()));
    }
}

downloads::ProgressReport::ProgressReport(QString key, CommonUtility::DownloadProgressCallback callback)
    : m_key(std::move(key)), m_observation(downloadProgressObservations().observe(m_key)),
      m_callback(std::move(callback)) {
    StandardOutput::printLine(QStringLiteral("tracker for ") + m_key + QStringLiteral(" DownloadObservation(") +
                              QString::number(m_observation) + QLatin1Char(')'));
}

void downloads::ProgressReport::operator()(qint64 received, qint64 total) {
    const CommonUtility::DownloadProgress progress{received, total};
    const double fraction = progress.fractionCompleted();
    if (fraction == m_lastFraction || !downloadProgressObservations().isObserving(m_key, m_observation))
        return;
    m_lastFraction = fraction;
    if (m_callback)
        m_callback(progress);
}

void downloads::requireAtMost(const QString& source, qint64 size, qint64 largest) {
    SizedFile::requireAtMost(QStringLiteral("the file ") + source, size, largest);
}

void downloads::requireRoom(const QUrl& to, qint64 size) {
    struct statvfs disk {};
    const QByteArray folder = QFile::encodeName(QFileInfo(to.toLocalFile()).path());
    if (::statvfs(folder.constData(), &disk) != 0)
        return; // the part file's own opening says what is wrong with the folder
    const quint64 room = quint64(disk.f_bavail) * quint64(disk.f_frsize);
    if (quint64(size) > room)
        throw writeError(to, QStringLiteral("the file needs %1 bytes; its disk has room for %2").arg(size).arg(room));
}

namespace {

// A part file is held for as long as it lies beside its destination, so that
// one a killed process left can be told from one being written.
class HeldPartFile final : public QFile {
public:
    using QFile::QFile;
    FileDescriptor held;
};

} // namespace

std::shared_ptr<QFile> downloads::openPartFile(const QUrl& to) {
    const QFileInfo destination(to.toLocalFile());
    // A sweep of another process may take the file before it is held: made again.
    for (int attempt = 1;; ++attempt) {
        auto file = std::make_shared<HeldPartFile>(destination.dir().filePath(
            QStringLiteral(".") + destination.fileName() + QLatin1Char('.') +
            QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".part")));
        if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            // The body could not be moved there either: reported as that move's failure.
            throw EvaluationError::cachingFailure(QStringLiteral("cannot move file from ") +
                                                  QUrl::fromLocalFile(file->fileName()).toString() +
                                                  QStringLiteral(" to ") + to.toString() +
                                                  QStringLiteral(" with error: ") + file->errorString());
        try {
            file->held = CacheLeftovers::hold(file->fileName());
            return file;
        } catch (const EvaluationError&) {
            file->close();
            if (attempt == CacheLeftovers::makeAttempts)
                throw;
        }
    }
}

namespace {

using namespace downloads;

// One transfer on the network thread: the body goes into a temporary file in
// the destination's folder; the outcome resumes `done` exactly once.
struct Transfer {
    Transfer(QString key, CommonUtility::DownloadProgressCallback callback)
        : report(std::move(key), std::move(callback)) {}
    ProgressReport report;
    QString writeFailed;
    std::optional<EvaluationError> refused; // the body is not to be taken
    bool headersJudged = false;
    qint64 received = 0;
    CommonUtility::FileHeadCheck headCheck; // none once the head was judged
    QByteArray head;                        // the body's start, held until judged
    QList<QUrl> visited;                    // the source and every redirect followed
    bool idleTimedOut = false;              // ended by the idle time-out, not by an abort elsewhere
};

// A length that is no plain count of bytes (negative, two values, words)
// says nothing the body can be held to.
std::optional<qint64> declaredLength(const QNetworkReply& reply) {
    const QByteArray text = reply.rawHeader("Content-Length").trimmed();
    bool ok = !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
    const qint64 length = ok ? text.toLongLong(&ok) : -1;
    if (!ok)
        return std::nullopt;
    return length;
}

// A declared length the run could not hold, or the disk has no room for, is
// refused before any of the body is written.
void judgeHeaders(QNetworkReply& reply, const QUrl& from, const QUrl& to, qint64 largestFile, Transfer& transfer) {
    if (transfer.headersJudged || !isSuccessStatus(&reply))
        return; // a redirection's or an error page's length says nothing of the file
    transfer.headersJudged = true;
    // Only an unencoded body was asked for: an encoded one could unpack to
    // any size, and its length says nothing of the file's.
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        transfer.refused = transportError(from, QStringLiteral("the server sent the file encoded as %1, which was not asked for")
                                                    .arg(QString::fromLatin1(encoding.left(64))));
        return;
    }
    if (!reply.hasRawHeader("Content-Length"))
        return;
    const std::optional<qint64> length = declaredLength(reply);
    if (!length) {
        transfer.refused = transportError(from, QStringLiteral("a malformed length: Content-Length: %1")
                                                    .arg(QString::fromLatin1(reply.rawHeader("Content-Length").left(64))));
        return;
    }
    try {
        requireAtMost(from.toString(), *length, largestFile);
        requireRoom(to, *length);
    } catch (const EvaluationError& error) {
        transfer.refused = error;
    }
}

// A redirect is followed only to http or https, never from https to http,
// and never back to an address seen.
std::optional<QString> whyNotFollowed(const Transfer& transfer, const QUrl& target) {
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QStringLiteral("a refused redirect to %1: only http and https are followed").arg(target.toString());
    if (transfer.visited.last().scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
        return QStringLiteral("a refused redirect from https to %1").arg(target.toString());
    if (transfer.visited.contains(target))
        return QStringLiteral("a redirect loop: %1 redirects back to %2")
            .arg(transfer.visited.last().toString(), target.toString());
    return std::nullopt;
}

// The body's first bytes, judged before any of it is written: true once
// they were and passed (or nothing judges them), false to wait for more or
// when refused (`transfer.refused` set). `ended`: the body has no more.
bool judgeHead(QNetworkReply& reply, const QUrl& from, qint64 largestFile, Transfer& transfer, bool ended) {
    if (!transfer.headCheck)
        return true;
    transfer.head += reply.read(GraphHead::bytes - transfer.head.size());
    if (transfer.head.size() < GraphHead::bytes && !ended)
        return false;
    const std::optional<qint64> length = declaredLength(reply);
    const qint64 size = ended ? transfer.head.size() : length ? *length : largestFile;
    if (const std::optional<QString> why = transfer.headCheck(transfer.head, size)) {
        transfer.refused = EvaluationError::unknownError(QStringLiteral("cannot download the file ") + from.toString() +
                                                         QStringLiteral(": ") + *why);
        return false;
    }
    transfer.headCheck = {};
    return true;
}

// Writes the judged head into the file, once.
// Written through the descriptor, as a local copy is, so that a failure says
// why: a QFile whose write the disk cut short keeps no error to tell.
bool writeBytes(QFile& file, const QByteArray& bytes, Transfer& transfer) {
    if (const int error = FileDescriptor::writeAll(file.handle(), bytes.constData(), bytes.size())) {
        transfer.writeFailed = FileDescriptor::writeFailure(error);
        return false;
    }
    transfer.received += bytes.size();
    return true;
}

bool writeHead(QFile& file, Transfer& transfer) {
    if (transfer.head.isEmpty())
        return true;
    if (!writeBytes(file, transfer.head, transfer))
        return false;
    transfer.head.clear();
    return true;
}

// A body that declared no length is cut once it would pass the bound.
bool exceedsBound(QNetworkReply& reply, const QUrl& from, qint64 largestFile, Transfer& transfer) {
    if (transfer.received + reply.bytesAvailable() <= largestFile)
        return false;
    transfer.refused = EvaluationError::highMemoryUsage(
        QStringLiteral("the file %1 holds more than %2 bytes, the most a run can hold of a model file")
            .arg(from.toString())
            .arg(largestFile));
    return true;
}

// Moves what the reply holds now into the file; false (with the file's
// error kept) when a write fails.
bool writeAvailable(QNetworkReply& reply, QFile& file, Transfer& transfer) {
    for (qint64 available = reply.bytesAvailable(); available > 0; available = reply.bytesAvailable()) {
        const QByteArray chunk = reply.read(available);
        if (chunk.isEmpty())
            break;
        if (!writeBytes(file, chunk, transfer))
            return false;
    }
    return true;
}

void startTransfer(QNetworkAccessManager& manager, const QUrl& from, const QUrl& to, bool replaceExisting,
                   qint64 largestFile, const CommonUtility::FileHeadCheck& headCheck,
                   const CommonUtility::DownloadProgressCallback& progressCallback,
                   const CommonUtility::DownloadTaskCallback& capturingTask, const Outcome& done) {
    std::shared_ptr<QFile> file;
    try {
        file = openPartFile(to);
    } catch (const EvaluationError& error) {
        done.resume(error);
        return;
    }

    QNetworkRequest request(from);
    const int idleMs = idleTimeoutMs;
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(mostRedirects);
    // Set here, it also keeps Qt from unpacking a body on its own.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply* reply = manager.get(request);
    reply->setReadBufferSize(readBufferBytes);

    // Progress is counted here, per chunk, rather than from downloadProgress,
    // which Qt throttles to one signal per 100 ms.
    auto transfer = std::make_shared<Transfer>(from.toString(), progressCallback);
    transfer->headCheck = headCheck;
    transfer->visited << from;
    auto state = std::make_shared<NetworkDownloadTask::State>();
    state->reply = reply;
    auto report = [transfer](qint64 total) { transfer->report(transfer->received, total); };
    // Kept here rather than left to Qt's transfer time-out, whose abort looks
    // like any other: only a transfer this timer ended is said to have had no data.
    auto* idle = new QTimer(reply);
    idle->setSingleShot(true);
    idle->setInterval(idleMs);
    QObject::connect(idle, &QTimer::timeout, reply, [reply, transfer] {
        transfer->idleTimedOut = true;
        reply->abort();
    });
    const auto active = [idle] { idle->start(); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, idle, active);
    QObject::connect(reply, &QNetworkReply::readyRead, idle, active);
    QObject::connect(reply, &QNetworkReply::redirected, idle, active);
    QObject::connect(reply, &QNetworkReply::downloadProgress, idle, active);
    QObject::connect(reply, &QNetworkReply::finished, idle, &QTimer::stop);
    idle->start();
    // Qt follows what it may (and refuses the rest); a loop is ended at its
    // first turn rather than after the most redirects. Qt may tell of one
    // redirect more than once.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, transfer, from](const QUrl& target) {
        if (target == transfer->visited.last() && transfer->visited.size() > 1)
            return;
        if (transfer->visited.contains(target)) {
            transfer->refused = transportError(from, *whyNotFollowed(*transfer, target));
            reply->abort();
            return;
        }
        transfer->visited << target;
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, transfer, from, to, largestFile] {
        judgeHeaders(*reply, from, to, largestFile, *transfer);
        if (transfer->refused)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, file, transfer, report, from, to, largestFile] {
        judgeHeaders(*reply, from, to, largestFile, *transfer);
        if (transfer->refused) {
            reply->abort();
            return;
        }
        if (!transfer->writeFailed.isEmpty() || !isSuccessStatus(reply)) {
            reply->skip(reply->bytesAvailable());
            return; // an error page is neither kept nor counted as progress
        }
        if (exceedsBound(*reply, from, largestFile, *transfer)) {
            reply->abort();
            return;
        }
        if (!judgeHead(*reply, from, largestFile, *transfer, false)) {
            if (transfer->refused)
                reply->abort();
            return;
        }
        if (!writeHead(*file, *transfer) || !writeAvailable(*reply, *file, *transfer)) {
            reply->abort();
            return;
        }
        const std::optional<qint64> length = declaredLength(*reply);
        report(length ? *length : -1);
    });
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [reply, file, transfer, state, report, from, to, largestFile, replaceExisting, idleMs, done] {
        reply->deleteLater();
        try {
            if (transfer->refused)
                throw *transfer->refused;
            if (!transfer->writeFailed.isEmpty())
                throw writeError(to, transfer->writeFailed);
            if (state->cancelled)
                throw EvaluationError::userCancel(QStringLiteral("the download of ") + from.toString() +
                                                  QStringLiteral(" was stopped"));
            if (transfer->idleTimedOut)
                throw transportError(from, QStringLiteral("no data came for %1 s").arg(double(idleMs) / 1000.0));
            if (reply->error() == QNetworkReply::TooManyRedirectsError)
                throw transportError(from, QStringLiteral("more than %1 redirects").arg(mostRedirects));
            // A redirect Qt itself would not follow (to another scheme) ends
            // with its status and an error, without asking.
            const QByteArray location = reply->rawHeader("Location");
            const QUrl target = transfer->visited.last().resolved(QUrl::fromEncoded(location));
            if (reply->error() != QNetworkReply::NoError && !location.isEmpty() &&
                !(transfer->visited.size() > 1 && target == transfer->visited.last()))
                throw transportError(from, whyNotFollowed(*transfer, target)
                                               .value_or(QStringLiteral("a refused redirect to ") + target.toString()));
            // The target of a followed redirect that could not be reached
            // (nothing listening, an untrusted certificate) is named as
            // itself: the reply still carries the redirect's status.
            if (transfer->visited.size() > 1 && reply->error() > QNetworkReply::NoError &&
                reply->error() < QNetworkReply::ContentAccessDenied)
                throw transportError(from, reply->errorString());
            // An error page is no model: a non-2xx status fails like a transport error.
            if (!isSuccessStatus(reply))
                throw transportError(from, QStringLiteral("HTTP ") +
                                               reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toString());
            if (reply->error() != QNetworkReply::NoError)
                throw transportError(from, reply->errorString());
            if (exceedsBound(*reply, from, largestFile, *transfer))
                throw *transfer->refused;
            if (!judgeHead(*reply, from, largestFile, *transfer, true))
                throw *transfer->refused;
            if (!writeHead(*file, *transfer) || !writeAvailable(*reply, *file, *transfer) || !file->flush())
                throw writeError(to, transfer->writeFailed.isEmpty() ? file->errorString() : transfer->writeFailed);
            file->close();
            if (file->error() != QFileDevice::NoError)
                throw writeError(to, file->errorString());
            report(transfer->received); // complete, also when the length was not announced
            moveIntoPlace(file->fileName(), to, replaceExisting);
            done.resume(std::nullopt);
        } catch (const EvaluationError& error) {
            file->close();
            file->remove();
            done.resume(error);
        }
    });

    if (capturingTask)
        capturingTask(std::make_shared<NetworkDownloadTask>(state));
}

QUrl parsedUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid())
        throw EvaluationError::invalidExpression(QStringLiteral("url is not valid"));
    return url;
}

void transfer(const QUrl& from, const QUrl& to, bool replaceExisting, qint64 largestFile,
              const CommonUtility::FileHeadCheck& head, CommonUtility::DownloadProgressCallback progressCallback,
              CommonUtility::DownloadTaskCallback capturingTask) {
    if (!to.isLocalFile())
        throw EvaluationError::invalidExpression(QStringLiteral("url is not valid"));
    if (from.isLocalFile()) {
        copyLocalFile(from, to, replaceExisting, largestFile, head, progressCallback, capturingTask);
    } else {
        const Outcome done;
        NetworkThread::instance().run([=](QNetworkAccessManager& manager) {
            startTransfer(manager, from, to, replaceExisting, largestFile, head, progressCallback, capturingTask, done);
        });
        if (const std::optional<EvaluationError> error = done.wait())
            throw *error;
    }
    downloadProgressObservations().remove(from.toString());
}

} // namespace

bool CommonUtility::writeAvailable(QIODevice& reply, QIODevice& file,
                                   const std::function<void(const QByteArray&)>& written) {
    for (qint64 available = reply.bytesAvailable(); available > 0; available = reply.bytesAvailable()) {
        const QByteArray chunk = reply.read(available);
        if (chunk.isEmpty())
            return true;
        if (file.write(chunk) != chunk.size())
            return false;
        written(chunk);
    }
    return true;
}

int CommonUtility::setDownloadIdleTimeout(int milliseconds) { return idleTimeoutMs.exchange(milliseconds); }

double CommonUtility::DownloadProgress::fractionCompleted() const {
    if (totalUnitCount <= 0)
        return 0.0;
    return std::clamp(double(completedUnitCount) / double(totalUnitCount), 0.0, 1.0);
}

QString CommonUtility::DownloadProgress::description() const {
    return QStringLiteral("DownloadProgress(fractionCompleted: %1, completedUnitCount: %2, totalUnitCount: %3)")
        .arg(fractionCompleted())
        .arg(completedUnitCount)
        .arg(totalUnitCount);
}

void CommonUtility::downloadFromURLtoDestURL(const QUrl& from, const QUrl& to,
                                             DownloadProgressCallback progressCallback,
                                             DownloadTaskCallback capturingTask) {
    transfer(from, to, false, std::numeric_limits<qint64>::max(), {}, std::move(progressCallback),
             std::move(capturingTask));
}

void CommonUtility::downloadAndSaveFile(const QString& source, const QString& destination,
                                        DownloadProgressCallback progressCallback,
                                        DownloadTaskCallback capturingTask, qint64 largestFile,
                                        const FileHeadCheck& head) {
    const QUrl from = parsedUrl(source);
    const QUrl to = parsedUrl(destination);
    transfer(from, to, true, largestFile, head, std::move(progressCallback), std::move(capturingTask));
    static const Logger logger(QStringLiteral("Global"));
    logger.info(QStringLiteral("saved content from ") + source + QStringLiteral(" to ") + destination,
                {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
}

} // namespace quillmarsh
