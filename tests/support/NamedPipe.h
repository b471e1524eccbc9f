#pragma once

#include <QFile>
#include <QString>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarsh::test {

// A named pipe nothing writes to. Whatever waits in opening it for reading is
// let go by release(), as by a writer that opens and closes it at once.
class NamedPipe {
public:
    explicit NamedPipe(QString path) : m_path(std::move(path)) {
        EXPECT_EQ(::mkfifo(QFile::encodeName(m_path).constData(), 0600), 0);
    }
    ~NamedPipe() {
        release();
        ::unlink(QFile::encodeName(m_path).constData());
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;
    const QString& path() const { return m_path; }
    void release() const {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }

private:
    QString m_path;
};

} // namespace quillmarsh::test
