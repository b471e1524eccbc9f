#pragma once

#include "vision/ModelReader.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/types.h>

namespace quillmarsh::test {

// A shell script placed as the model reader while alive. It notes each start's
// process id first, then runs `body` ($@ holds the reader's arguments), so that
// a test can kill a reader from outside, as the out-of-memory killer does.
class ReaderStandIn {
public:
    explicit ReaderStandIn(const QString& body) : m_previous(ModelReader::executable()) {
        QFile script(path());
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(("#!/bin/sh\necho $$ >> '" + startsFile() + "'\n" + body + "\n").toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ModelReader::useReader(path());
    }
    ~ReaderStandIn() { ModelReader::useReader(m_previous); }
    ReaderStandIn(const ReaderStandIn&) = delete;
    ReaderStandIn& operator=(const ReaderStandIn&) = delete;

    QString path() const { return m_dir.filePath(QStringLiteral("reader")); }
    QString startsFile() const { return m_dir.filePath(QStringLiteral("started")); }
    // A body that runs the build's own reader.
    static QString runningTheReader(const QString& reader) { return "exec '" + reader + "' \"$@\""; }

    // A body that runs the build's own reader on an input that never ends:
    // it waits, reading, until it is killed.
    static QString readerWaitingForInput(const QString& reader) {
        return "input=\"$0-input-$$\"\nmkfifo \"$input\"\nexec 3<>\"$input\"\nexec '" + reader + "' \"$@\" <&3";
    }

    // Sends `signal` to the `start`th start (from 1) once it has begun and,
    // unless SIGKILL, SIGSTOP or SIGCONT (which no process catches), once it
    // catches that signal: then the signal meets the reader's handler, not
    // its start-up. False when that has not come to
    // pass within 30 s.
    bool kill(int start, int signal = SIGKILL) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            QFile file(startsFile());
            if (file.open(QIODevice::ReadOnly)) {
                const QList<QByteArray> pids = file.readAll().split('\n');
                const pid_t pid = pids.size() > start ? pid_t(pids[start - 1].toInt()) : 0; // the last line is empty
                if (pid > 0 && (signal == SIGKILL || signal == SIGSTOP || signal == SIGCONT || catches(pid, signal)))
                    return ::kill(pid, signal) == 0;
            }
            QThread::msleep(10);
        }
        return false;
    }

    // Kills each start not killed before with SIGKILL as it begins, until
    // `done`; answers how many it killed.
    int killEach(const std::atomic<bool>& done) {
        const int before = m_killed;
        while (!done) {
            QFile file(startsFile());
            if (file.open(QIODevice::ReadOnly)) {
                const QList<QByteArray> pids = file.readAll().split('\n');
                for (; m_killed < pids.size() - 1; ++m_killed) // the last line is empty
                    ::kill(pid_t(pids[m_killed].toInt()), SIGKILL);
            }
            QThread::msleep(10);
        }
        return m_killed - before;
    }

    // A body that spins on the CPU until it is killed.
    static QString spinning() { return QStringLiteral("while :; do :; done"); }

private:
    // Whether process `pid` has a handler of its own for `signal`.
    static bool catches(pid_t pid, int signal) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("SigCgt:"))
                return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
        return false;
    }

    QTemporaryDir m_dir;
    QString m_previous;
    int m_killed = 0;
};

} // namespace quillmarsh::test
