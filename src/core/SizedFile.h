#pragma once

#include "core/EvaluationError.h"
#include "core/FileDescriptor.h"

#include <QString>
#include <optional>

namespace quillmarsh {

// A regular file taken exactly as far as the size it gave when opened: how
// a model file is copied into the cache and how its graph is read. A file of
// the kernel's (/proc, /sys) may say 0 bytes and read on without end, or say
// a page and give a line; neither is taken past or short of its size.
class SizedFile {
public:
    // Opens `path` without waiting: only a regular file is opened at all, as
    // opening a named pipe or a device can wait without bound or act on the
    // device, and it is looked at again through the descriptor in case the
    // name was given to another file in between. Throws EvaluationError, the
    // message calling the file `named` ("the file" and its path, or only
    // "the file" where the caller names it): resourceNotFound when there is no such file or
    // it is no regular file; highMemoryUsage when it holds more than
    // `largest` bytes (saying both sizes in megabytes); unknownError when it
    // cannot be opened. A caller that has a case naming these causes (a copy
    // into the cache fails as caching does) gives it as `cause`: then every
    // failure but a missing file is thrown as that case, here and below.
    SizedFile(const QString& path, qint64 largest, QString named,
              std::optional<EvaluationError::Case> cause = std::nullopt);

    // Throws the highMemoryUsage above (or `cause`) when `size` passes `largest`.
    static void requireAtMost(const QString& named, qint64 size, qint64 largest,
                              std::optional<EvaluationError::Case> cause = std::nullopt);
    // Whole megabytes (10^6 bytes) with the unit, rounded up or down so that
    // a size one byte past a bound never reads as the bound.
    static QString megabytes(qint64 bytes, bool up);

    qint64 size() const { return m_size; }
    qint64 readSoFar() const { return m_read; }

    // The next `count` bytes, at most what is left of the size. Throws
    // EvaluationError unknownError when the file ends before them or cannot be
    // read.
    void readExactly(char* into, qint64 count);
    // Once the whole size is read: throws EvaluationError unknownError when
    // the file gives more.
    void requireEnd();

private:
    ssize_t readSome(char* into, qint64 count);
    QString whyNotAsItSaid() const;

    EvaluationError failure(const QString& message) const;

    QString m_named;
    std::optional<EvaluationError::Case> m_cause;
    FileDescriptor m_fd;
    qint64 m_size = 0;
    qint64 m_read = 0;
};

} // namespace quillmarsh
