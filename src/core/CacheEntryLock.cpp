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
    return entry.dir().filePath(QLatin1Char('.') + entry.fileName() + QStringLiteral(".lock"));
}

CacheEntryLock::CacheEntryLock(const QString& entryPath, const CancellationToken* stop,
                               const std::function<void()>& waiting) {
    const QString path = lockFilePath(entryPath);
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        throw EvaluationError::cachingFailure(QStringLiteral("cannot lock the cache entry ") +
                                              QUrl::fromLocalFile(entryPath).toString() +
                                              QStringLiteral(" with error: ") + qt_error_string(errno));
    // flock has no wait that a stop can end: it is tried at a short pace,
    // slower the longer the other holds the entry.
    std::chrono::milliseconds pause{2};
    bool told = false;
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            const int error = errno;
            ::close(m_fd);
            throw EvaluationError::cachingFailure(QStringLiteral("cannot lock the cache entry ") +
                                                  QUrl::fromLocalFile(entryPath).toString() +
                                                  QStringLiteral(" with error: ") + qt_error_string(error));
        }
        if (!std::exchange(told, true) && waiting)
            waiting();
        if (stop && stop->isCancelled()) {
            ::close(m_fd);
            stop->check();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

CacheEntryLock::~CacheEntryLock() {
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
}

} // namespace quillmarsh
