/*
 * Holds an advisory flock, shared or exclusive, on a hidden lock file next to a cache entry for
 * the lifetime of the object. The constructor opens or creates the file and polls a non-blocking
 * lock with growing pauses, calling the waiting callback once and checking the stop token between
 * tries; any other error throws a caching failure. The destructor unlocks and closes the
 * descriptor and leaves the file on disk.
 */
#include "core/CacheEntryLock.h"

#include "core/Continuation.h"
#include "core/EvaluationError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace quillmarsh {

QString CacheEntryLock::lockFilePath(const QString& entryPath) {
    const QFileInfo entry(entryPath);
    // E.g. "/cache/abc" gives "/cache/.abc.lock".
    return entry.dir().filePath(QLatin1Char('.') + entry.fileName() + QStringLiteral(".lock"));
}

bool CacheEntryLock::isLockFileName(const QString& name) {
    // Matches every name lockFilePath produces, and also any other dot-file ending in ".lock".
    return name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".lock"));
}

namespace {

QString lockFailure(const QString& entryPath, int error) {
    return QStringLiteral("cannot lock the cache entry ") + QUrl::fromLocalFile(entryPath).toString() +
           QStringLiteral(" with error: ") + qt_error_string(error);
}

// Closes the lock file unless the constructor got to the end.
struct DescriptorGuard {
    int fd;
    ~DescriptorGuard() {
        if (fd >= 0)
            ::close(fd);
    }
    // Hands the descriptor to the lock and leaves -1, so the guard closes nothing.
    int release() { return std::exchange(fd, -1); }
};

} // namespace

CacheEntryLock::CacheEntryLock(const QString& entryPath, const CancellationToken* stop,
                               const std::function<void()>& waiting, Mode mode) {
    const QString path = lockFilePath(entryPath);
    // If open fails, the errno is reported; if the loop throws later, the guard closes the
    // descriptor.
    DescriptorGuard guard{::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (guard.fd < 0)
        throw EvaluationError::cachingFailure(lockFailure(entryPath, errno));
    const int operation = (mode == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    // flock has no wait that a stop can end: it is tried at a short pace,
    // slower the longer the other holds the entry.
    std::chrono::milliseconds pause{2};
    bool told = false;
    while (::flock(guard.fd, operation) != 0) {
        // An interrupted try is repeated at once, with no pause and no callback.
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            throw EvaluationError::cachingFailure(lockFailure(entryPath, errno));
        // The waiting callback runs only on the first blocked try.
        if (!std::exchange(told, true) && waiting)
            waiting();
        // The token is checked on every blocked round, before the pause.
        if (stop)
            stop->check();
        std::this_thread::sleep_for(pause);
        // Pauses run 2, 4, 8, 16 and 32 ms, then 50 ms each.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    m_fd = guard.release();
}

CacheEntryLock::~CacheEntryLock() {
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}

} // namespace quillmarsh
