/*
 * Makes aside items in the cache folder and removes those whose makers have ended. A maker holds
 * an exclusive flock on a read-only descriptor to the item itself. A sweep takes that lock without
 * waiting, so it only gets the lock when nobody holds it. Both sides reopen by path without
 * following links, then check that the locked inode is still the one under that name, so a lock on
 * a removed and replaced item does not count. makeFolder tries a new name when a sweep took its
 * folder before it was held.
 */
#include "core/CacheLeftovers.h"

#include "core/CommonUtility.h"
#include "core/EvaluationError.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <QUuid>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>

namespace quillmarsh {

namespace {

// A blocked flock cut short by a signal (EINTR) is tried again, so a nonzero result is a real
// failure, or EWOULDBLOCK under LOCK_NB; errno is left from the last try.
int lockRetrying(int fd, int operation) {
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// Whether `path` still names the item open at `fd`.
bool stillNamed(int fd, const QByteArray& path) {
    // lstat and not stat, so a link now under the name never matches the held item; a name already
    // removed fails the lstat and gives false.
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.constData(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// O_RDONLY lets a folder be opened and locked as a file is.
FileDescriptor openItem(const QByteArray& path) {
    // Never through a link, and never waiting on a pipe planted under such a name.
    return FileDescriptor(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

} // namespace

bool CacheLeftovers::isAsideName(const QString& name) {
    return name.startsWith(QLatin1String("unzip-")) || name.startsWith(QLatin1String("compile-")) ||
           (name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".part")));
}

FileDescriptor CacheLeftovers::hold(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    FileDescriptor fd = openItem(name);
    if (fd.get() < 0 || lockRetrying(fd.get(), LOCK_EX) != 0 || !stillNamed(fd.get(), name)) {
        // Read before the message is built, since building it may change errno.
        const int error = errno;
        throw EvaluationError::cachingFailure(QStringLiteral("cannot hold ") + QUrl::fromLocalFile(path).toString() +
                                              QStringLiteral(" while it is prepared: ") +
                                              (fd.get() < 0 ? qt_error_string(error)
                                                            : QStringLiteral("another process removed it")));
    }
    return fd;
}

FileDescriptor CacheLeftovers::makeFolder(const QString& folder, const QString& prefix, QString& made) {
    for (int attempt = 1;; ++attempt) {
        // Only names starting with unzip- or compile- (or hidden .part files) are found by a
        // sweep, so a prefix outside these is never swept.
        made = QDir(folder).filePath(prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
        // A failed mkdir throws at once; only a failed hold leads to another attempt.
        if (::mkdir(QFile::encodeName(made).constData(), 0755) != 0)
            throw EvaluationError::cachingFailure(QStringLiteral("cannot create ") + QUrl::fromLocalFile(made).toString() +
                                                  QStringLiteral(" with error: ") + qt_error_string(errno));
        try {
            return hold(made);
        } catch (const EvaluationError&) {
            // On the third failed hold, hold's own cachingFailure goes to the caller.
            if (attempt == makeAttempts)
                throw;
        }
    }
}

bool CacheLeftovers::removeIfLeft(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const FileDescriptor fd = openItem(name);
    // With LOCK_NB a held item fails at once, so a sweep never waits on a preparation still at
    // work; an item that cannot be opened is left too.
    if (fd.get() < 0 || lockRetrying(fd.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd.get(), name))
        return false;
    std::error_code error;
    // The error-code form turns a failed removal into false instead of an exception.
    std::filesystem::remove_all(name.toStdString(), error);
    return !error;
}

int CacheLeftovers::sweep(const QString& folder) {
    const QDir dir(folder);
    int removed = 0;
    // Hidden is needed, since part files start with '.'.
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (isAsideName(name) && removeIfLeft(dir.filePath(name)))
            ++removed;
    return removed;
}

int CacheLeftovers::sweepCacheFolder() {
    try {
        return sweep(CommonUtility::cacheDirectory().toLocalFile());
    } catch (const EvaluationError&) {
        // cacheDirectory throws cachingFailure when the folder cannot be had or made; the sweep
        // then reports nothing removed.
        return 0;
    }
}

} // namespace quillmarsh
