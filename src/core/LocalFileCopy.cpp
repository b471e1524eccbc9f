// The copy of a local file into the cache (CommonUtility::downloadAndSaveFile
// with a file URL as its source).

#include "core/DownloadParts.h"
#include "core/FileDescriptor.h"
#include "core/ProcessingInfo.h"

#include <QFileInfo>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillmarsh {

namespace {

// A local copy stops between two chunks once cancelled.
class LocalCopyTask final : public DownloadTask {
public:
    void cancel() override { m_cancelled = true; }
    bool cancelled() const { return m_cancelled; }

private:
    std::atomic<bool> m_cancelled{false};
};

constexpr qint64 localChunkBytes = 1 << 20;

EvaluationError sourceError(const QString& path, int error) {
    if (error == ENOENT)
        return EvaluationError::resourceNotFound(QStringLiteral("the file ") + path + QStringLiteral(" does not exist"));
    return EvaluationError::resourceNotFound(QStringLiteral("cannot read the file ") + path + QStringLiteral(": ") +
                                             qt_error_string(error));
}

void requireRegularFile(const QString& path, mode_t mode) {
    if (S_ISREG(mode))
        return;
    const QString kind = S_ISDIR(mode)    ? QStringLiteral("a folder")
                         : S_ISFIFO(mode) ? QStringLiteral("a named pipe")
                         : S_ISSOCK(mode) ? QStringLiteral("a socket")
                         : S_ISCHR(mode)  ? QStringLiteral("a character device")
                         : S_ISBLK(mode)  ? QStringLiteral("a block device")
                                          : QStringLiteral("something else");
    throw EvaluationError::resourceNotFound(QStringLiteral("the file ") + path + QStringLiteral(" is ") + kind +
                                            QStringLiteral(", not a regular file"));
}

// Reads up to `size` bytes; EINTR is read again.
ssize_t readSourceBytes(int fd, char* into, qint64 size) {
    ssize_t count;
    while ((count = ::read(fd, into, size_t(size))) < 0 && errno == EINTR) {
    }
    return count;
}

} // namespace

// Only a regular file is opened; opening a named pipe or a device can wait
// without bound or act on the device. It is looked at again through the
// descriptor, which non-blocking opening keeps from waiting, in case the name
// was given to another file in between. A file is copied on the calling
// thread, never on the network thread: the other downloads of the application
// wait there. The size it gives when opened bounds the copy: a file of the
// kernel's (/proc) says 0 and reads on without end.
void downloads::copyLocalFile(const QUrl& from, const QUrl& to, bool replaceExisting, qint64 largestFile,
                              const CommonUtility::DownloadProgressCallback& progressCallback,
                              const CommonUtility::DownloadTaskCallback& capturingTask) {
    const QString path = from.toLocalFile();
    const QByteArray name = QFile::encodeName(path);
    struct stat status {};
    if (::stat(name.constData(), &status) != 0)
        throw sourceError(path, errno);
    requireRegularFile(path, status.st_mode);
    requireAtMost(path, status.st_size, largestFile);
    const FileDescriptor source(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0)
        throw sourceError(path, errno);
    if (::fstat(source.get(), &status) != 0)
        throw sourceError(path, errno);
    requireRegularFile(path, status.st_mode);
    const qint64 size = status.st_size;
    requireAtMost(path, size, largestFile);
    requireRoom(to, size);

    auto task = std::make_shared<LocalCopyTask>();
    if (capturingTask)
        capturingTask(task);
    const std::shared_ptr<QFile> part = openPartFile(to);
    ProgressReport report(from.toString(), progressCallback);
    try {
        QByteArray buffer(localChunkBytes, Qt::Uninitialized);
        for (qint64 copied = 0; copied < size;) {
            if (task->cancelled())
                throw EvaluationError::userCancel(QStringLiteral("the copy of ") + path + QStringLiteral(" was stopped"));
            const ssize_t count = readSourceBytes(source.get(), buffer.data(), std::min(localChunkBytes, size - copied));
            if (count < 0)
                throw sourceError(path, errno);
            if (count == 0)
                throw EvaluationError::resourceNotFound(
                    QStringLiteral("the file %1 ended at %2 of the %3 bytes it held when opened: it changed while "
                                   "it was copied")
                        .arg(path)
                        .arg(copied)
                        .arg(size));
            if (part->write(buffer.constData(), count) != count)
                throw writeError(to, part->errorString());
            copied += count;
            report(copied, size);
        }
        // A whole block: some kernel files read only in steps of several bytes.
        const ssize_t more = readSourceBytes(source.get(), buffer.data(), buffer.size());
        if (more < 0)
            throw sourceError(path, errno);
        if (more > 0)
            throw EvaluationError::resourceNotFound(
                QStringLiteral("the file %1 reads past the %2 bytes it gave when opened").arg(path).arg(size));
        if (!part->flush())
            throw writeError(to, part->errorString());
        part->close();
        report(size, size);
        moveIntoPlace(part->fileName(), to, replaceExisting);
    } catch (...) {
        part->close();
        part->remove();
        throw;
    }
}

} // namespace quillmarsh
