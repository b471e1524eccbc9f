#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>

namespace quillmarsh::test {

// The real quillmarsh-store executable as a child process on 127.0.0.1 port 0.
// The constructor waits for the address line; the destructor stops the process.
class StoreProcess {
public:
    struct Options {
        QString dataDirectory;   // SQLite folder, or
        QString databaseUrl;     // a postgresql:// address
        QByteArray clientKey;    // empty: the process inherits the environment
        QStringList extraArguments;
        // The store's descriptor limit, soft and hard (0: inherited).
        int descriptorLimit = 0;
    };

    explicit StoreProcess(const Options& options);
    ~StoreProcess();
    StoreProcess(const StoreProcess&) = delete;
    StoreProcess& operator=(const StoreProcess&) = delete;

    // Empty when the service did not start; errorText() says why.
    QUrl baseUrl() const { return m_baseUrl; }
    bool isRunning() const;
    QString errorText() const { return m_error; }
    qint64 processId() const { return m_process ? m_process->processId() : 0; }
    // Stops the service (SIGTERM, then SIGKILL after a while) and waits.
    void stop();
    // What it wrote to standard error so far (its log), read without waiting.
    QByteArray errorsSoFar();
    // Sends SIGTERM and waits up to `milliseconds` for it to exit; false
    // when it still runs (stop() or kill() ends it then).
    bool terminate(int milliseconds);
    // Whether it exited by itself (not by a signal), with code 0.
    bool exitedCleanly() const;
    // Ends it at once with SIGKILL, as a crash would, and waits.
    void kill();

    static QString executable();
    // Points a process of one's own at the executable, with the options' client key.
    static void configure(QProcess& process, const QByteArray& clientKey);
    // The arguments that point the service or an admin command at the options' database.
    static QStringList databaseArguments(const Options& options);
    // Runs an admin command (import, recommend) to its end; answers exit code, output and errors.
    struct Result {
        int exitCode = -1;
        QString output;
        QString errors;
    };
    static Result runCommand(const QStringList& arguments, const QByteArray& clientKey = {});

private:
    std::unique_ptr<QProcess> m_process;
    QUrl m_baseUrl;
    QString m_error;
    QByteArray m_errors;
};

// A "Field:" of /proc/PID/status in KiB (VmRSS, RssAnon…); -1 when it cannot be read.
qint64 processStatusKiB(qint64 pid, const QByteArray& field);

} // namespace quillmarsh::test
