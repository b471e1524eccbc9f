#pragma once

#include <QString>
#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <utility>

namespace quillmarsh {

// Owns one file descriptor: closed when it goes, or before that by close().
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~FileDescriptor() { close(); }
    int get() const { return m_fd; }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // Closes and says how: 0, or the errno of the close, which is where some
    // file systems first report a write that failed.
    int closeChecked() {
        const int fd = std::exchange(m_fd, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }
    // Writes all `count` bytes: 0, or the errno of the write that failed (a
    // write that takes nothing counts as a full disk).
    static int writeAll(int fd, const char* bytes, qint64 count) {
        while (count > 0) {
            const ssize_t wrote = ::write(fd, bytes, size_t(count));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return wrote < 0 ? errno : ENOSPC;
            bytes += wrote;
            count -= wrote;
        }
        return 0;
    }
    // Reads exactly `count` bytes at `offset`, leaving the descriptor's own
    // offset alone (threads may read one descriptor at once): 0, or the errno
    // of the read that failed (EIO when the file ends first).
    static int readAllAt(int fd, char* into, qint64 count, qint64 offset) {
        while (count > 0) {
            const ssize_t got = ::pread(fd, into, size_t(count), off_t(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return got < 0 ? errno : EIO;
            into += got;
            count -= got;
            offset += got;
        }
        return 0;
    }
    // What a failed write's errno means to a person.
    // For a process's start: a write past the file size limit (RLIMIT_FSIZE)
    // then fails with EFBIG and is reported as any failed write is, instead
    // of the kernel ending the process with SIGXFSZ.
    static void failWritesPastSizeLimit() { std::signal(SIGXFSZ, SIG_IGN); }

    static QString writeFailure(int error) {
        return error == ENOSPC || error == EDQUOT ? QStringLiteral("the disk is full") : qt_error_string(error);
    }

private:
    int m_fd;
};

} // namespace quillmarsh
