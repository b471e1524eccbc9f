/*
 * Starts and drives the store executable for tests. configure() gives a process the inherited
 * environment, the client key when one is set, and the executable's path, for both the long-lived
 * server and one-shot runCommand(). The server's first line of standard output is read as its base
 * URL; stop(), terminate() and kill() end it, and errorsSoFar() gathers its standard error.
 * processStatusKiB reads a figure from the kernel's status file for a process.
 */
#include "support/StoreProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <sys/resource.h>

namespace quillmarsh::test {

void StoreProcess::configure(QProcess& process, const QByteArray& clientKey)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!clientKey.isEmpty())
        environment.insert(QStringLiteral("QUILLMARSH_CLIENT_KEY"), QString::fromLatin1(clientKey));
    process.setProcessEnvironment(environment);
    process.setProgram(StoreProcess::executable());
}

QStringList StoreProcess::databaseArguments(const Options& options)
{
    // A database URL wins over a data folder; with neither, "--data" gets an empty argument.
    if (!options.databaseUrl.isEmpty())
        return {QStringLiteral("--database"), options.databaseUrl};
    return {QStringLiteral("--data"), options.dataDirectory};
}

QString StoreProcess::executable()
{
#ifdef QUILLMARSH_STORE_EXECUTABLE
    return QStringLiteral(QUILLMARSH_STORE_EXECUTABLE);
#else
    return QStringLiteral("quillmarsh-store");
#endif
}

StoreProcess::StoreProcess(const Options& options) : m_process(std::make_unique<QProcess>())
{
    configure(*m_process, options.clientKey);
    // Listening on port 0 lets the store pick its port; the first line it prints is read as its
    // address below.
    m_process->setArguments(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                        QStringLiteral("--hash-cost"), QStringLiteral("minimum")}
                            + databaseArguments(options) + options.extraArguments);
    if (options.descriptorLimit > 0) {
        // The modifier runs in the child before the program starts, so only the store gets the
        // lowered descriptor limit, soft and hard alike.
        m_process->setChildProcessModifier([limit = rlim_t(options.descriptorLimit)] {
            const rlimit lowered{limit, limit};
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        });
    }
    m_process->start();
    // Generous: CI machines are slow and loaded.
    const QDeadlineTimer deadline(120000);
    // Polls in 200 ms steps until a whole line is readable, the store exits or 120 s pass.
    while (!m_process->canReadLine() && m_process->state() != QProcess::NotRunning && !deadline.hasExpired())
        m_process->waitForReadyRead(200);
    if (!m_process->canReadLine()) {
        m_process->waitForFinished(5000);
        m_error = QString::fromUtf8(m_process->readAllStandardError());
        if (m_error.isEmpty())
            m_error = QStringLiteral("quillmarsh-store printed no address");
        stop();
        return;
    }
    m_baseUrl = QUrl(QString::fromUtf8(m_process->readLine()).trimmed());
}

StoreProcess::~StoreProcess()
{
    stop();
}

bool StoreProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

void StoreProcess::stop()
{
    if (!isRunning())
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(30000)) {
        m_process->kill();
        m_process->waitForFinished(30000);
    }
}

// readAllStandardError drains what it reads, so the text is kept in m_errors and each call answers
// everything seen so far.
QByteArray StoreProcess::errorsSoFar()
{
    if (m_process)
        m_errors += m_process->readAllStandardError();
    return m_errors;
}

// Answers true when the process was already gone or ended within the time; unlike stop(), it never
// falls back to kill().
bool StoreProcess::terminate(int milliseconds)
{
    if (!isRunning())
        return true;
    m_process->terminate();
    return m_process->waitForFinished(milliseconds);
}

bool StoreProcess::exitedCleanly() const
{
    return !isRunning() && m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

void StoreProcess::kill()
{
    if (!isRunning())
        return;
    m_process->kill();
    m_process->waitForFinished(30000);
}

StoreProcess::Result StoreProcess::runCommand(const QStringList& arguments, const QByteArray& clientKey)
{
    QProcess process;
    configure(process, clientKey);
    process.setArguments(arguments);
    process.start();
    Result result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        result.errors = QStringLiteral("quillmarsh-store did not finish");
        return result;
    }
    // A crash is reported as an exit code of -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.errors = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Reads a line such as "VmRSS:   2048 kB" from /proc/<pid>/status and answers its first number,
// 2048; -1 when the file cannot be opened or has no such field.
qint64 processStatusKiB(qint64 pid, const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = field + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace quillmarsh::test
