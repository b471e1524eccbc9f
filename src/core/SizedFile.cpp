/*
 * Opens a file by path only after stat shows a regular file within the size bound, then repeats
 * both checks on the descriptor and reads exactly the size found then. readExactly advances a
 * running count toward that size, and requireEnd probes for bytes beyond it. Each failure becomes
 * an EvaluationError, using the caller's case where one was given. When the bytes read disagree
 * with the recorded size, the message says whether the file lives on a filesystem the kernel
 * generates or changed during the read.
 */
#include "core/SizedFile.h"

#include "core/EvaluationError.h"

#include <QFile>
#include <QLocale>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace quillmarsh {

namespace {

// A missing file is resourceNotFound whatever cause was given. Other errors use the cause, or
// unknownError without one, together with the system's text for the error number.
EvaluationError openError(const QString& named, int error, std::optional<EvaluationError::Case> cause) {
    if (error == ENOENT)
        return EvaluationError::resourceNotFound(named + QStringLiteral(" does not exist"));
    return {cause.value_or(EvaluationError::Case::unknownError),
            QStringLiteral("cannot read ") + named + QStringLiteral(": ") + qt_error_string(error)};
}

void requireRegularFile(const QString& named, mode_t mode) {
    if (S_ISREG(mode))
        return;
    const QString kind = S_ISDIR(mode)    ? QStringLiteral("a folder")
                         : S_ISFIFO(mode) ? QStringLiteral("a named pipe")
                         : S_ISSOCK(mode) ? QStringLiteral("a socket")
                         : S_ISCHR(mode)  ? QStringLiteral("a character device")
                         : S_ISBLK(mode)  ? QStringLiteral("a block device")
                                          : QStringLiteral("something else");
    throw EvaluationError::resourceNotFound(named + QStringLiteral(" is ") + kind +
                                            QStringLiteral(", not a regular file"));
}


// The kernel's own files, made as they are read: their size says nothing of
// what they give.
bool isKernelFile(int fd) {
    // When the filesystem cannot be queried, the file counts as ordinary, and a mismatch is
    // reported as a change during reading.
    struct statfs filesystem {};
    if (::fstatfs(fd, &filesystem) != 0)
        return false;
    switch (filesystem.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

SizedFile::SizedFile(const QString& path, qint64 largest, QString named, std::optional<EvaluationError::Case> cause)
    : m_named(std::move(named)), m_cause(cause) {
    const QByteArray name = QFile::encodeName(path);
    struct stat status {};
    // stat by name comes first, so that a pipe or device is turned away before open could block on
    // it or act on it.
    if (::stat(name.constData(), &status) != 0)
        throw openError(m_named, errno, m_cause);
    requireRegularFile(m_named, status.st_mode);
    requireAtMost(m_named, status.st_size, largest, m_cause);
    // O_NONBLOCK keeps open from waiting if the name now leads to a pipe, and O_CLOEXEC keeps the
    // descriptor out of processes started later.
    m_fd = FileDescriptor(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (m_fd.get() < 0 || ::fstat(m_fd.get(), &status) != 0)
        throw openError(m_named, errno, m_cause);
    // Checked again on the descriptor, since the name may have pointed to another file between
    // stat and open; m_size is taken from this second look.
    requireRegularFile(m_named, status.st_mode);
    requireAtMost(m_named, status.st_size, largest, m_cause);
    m_size = status.st_size;
}

EvaluationError SizedFile::failure(const QString& message) const {
    return {m_cause.value_or(EvaluationError::Case::unknownError), message};
}

ssize_t SizedFile::readSome(char* into, qint64 count) {
    ssize_t got;
    // Retries a read that a signal interrupted. A result of 0 means end of file and is left to the
    // caller.
    while ((got = ::read(m_fd.get(), into, size_t(count))) < 0 && errno == EINTR) {
    }
    if (got < 0)
        throw failure(QStringLiteral("cannot read ") + m_named + QStringLiteral(": ") + qt_error_string(errno));
    return got;
}

QString SizedFile::whyNotAsItSaid() const {
    return isKernelFile(m_fd.get()) ? QStringLiteral("it is one the kernel makes as it is read, not a file of stored bytes")
                                    : QStringLiteral("it changed while it was read");
}

void SizedFile::readExactly(char* into, qint64 count) {
    // m_read counts across calls, so the loop runs until it has grown by count. With a size of
    // 100, a file that gives 60 bytes and then 0 fails as "ended at 60 of the 100 bytes".
    for (const qint64 end = m_read + count; m_read < end;) {
        const ssize_t got = readSome(into, end - m_read);
        if (got == 0)
            throw failure(QStringLiteral("%1 ended at %2 of the %3 bytes it held when opened: ")
                              .arg(m_named)
                              .arg(m_read)
                              .arg(m_size) +
                          whyNotAsItSaid());
        into += got;
        m_read += got;
    }
}

void SizedFile::requireEnd() {
    // A whole block: some kernel files read only in steps of several bytes.
    char past[4096];
    // Any byte read here means the file gives more than its recorded size.
    if (readSome(past, sizeof past) > 0)
        throw failure(QStringLiteral("%1 reads past the %2 bytes it gave when opened: ").arg(m_named).arg(m_size) +
                      whyNotAsItSaid());
}

QString SizedFile::megabytes(qint64 bytes, bool up) {
    // Decimal megabytes. With largest at 1,000,000 and a size of 1,000,001, the size rounds up to
    // 2 MB and the bound down to 1 MB; English grouping writes 2500 as 2,500.
    const double count = double(bytes) / 1e6;
    return QLocale(QLocale::English).toString(qlonglong(up ? std::ceil(count) : std::floor(count))) +
           QStringLiteral(" MB");
}

void SizedFile::requireAtMost(const QString& named, qint64 size, qint64 largest,
                              std::optional<EvaluationError::Case> cause) {
    if (size <= largest)
        return;
    // Without a cause this is highMemoryUsage, unlike the unknownError default of the other
    // failures.
    throw EvaluationError(cause.value_or(EvaluationError::Case::highMemoryUsage),
                          QStringLiteral("%1 is %2, larger than a run can hold: a model file may be at most %3")
                              .arg(named, megabytes(size, true), megabytes(largest, false)));
}

} // namespace quillmarsh
