/*
 * Runs a private PostgreSQL server per test process. The constructor finds the newest installed
 * server, makes a temporary folder with socket and locale subfolders, starts a watchdog shell,
 * copies a cached initdb result in and starts the server on a Unix socket only. createDatabase()
 * and copyDatabase() both go through newDatabase(), which numbers databases and runs createdb.
 * Every command goes through run(), which records the last failure in m_error.
 */
#include "support/PostgresCluster.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace quillmarsh::test {

namespace {

constexpr int port = 5432; // only names the socket file: nothing listens on TCP

// A function-local static, built on first call, so stopShared() can reset it and a later shared()
// start a new cluster.
std::unique_ptr<PostgresCluster>& sharedCluster()
{
    static std::unique_ptr<PostgresCluster> cluster;
    return cluster;
}

QString findBinDirectory()
{
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Sorts version folders numerically, newest first, so "16" comes before "15" and "9"; a name
    // that is not a number counts as 0 and goes last.
    std::sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& version : versions) {
        const QString bin = root.filePath(version + QStringLiteral("/bin"));
        if (QFileInfo::exists(bin + QStringLiteral("/initdb")))
            return bin;
    }
    return QString();
}

// Wraps text in single quotes for /bin/sh, turning each quote inside into '\'': it's becomes
// 'it'\''s'.
QString shellQuoted(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

PostgresCluster& PostgresCluster::shared()
{
    auto& cluster = sharedCluster();
    if (!cluster)
        cluster.reset(new PostgresCluster());
    return *cluster;
}

void PostgresCluster::stopShared()
{
    sharedCluster().reset();
}

PostgresCluster::PostgresCluster()
{
    m_binDirectory = findBinDirectory();
    if (m_binDirectory.isEmpty()) {
        m_error = QStringLiteral("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb); run scripts/deps.sh");
        return;
    }
    QByteArray pattern = QDir::temp().filePath(QStringLiteral("quillmarsh-pg-XXXXXX")).toLocal8Bit();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the new folder's name.
    if (!::mkdtemp(pattern.data())) {
        m_error = QStringLiteral("cannot create a temporary folder");
        return;
    }
    m_root = QString::fromLocal8Bit(pattern);
    m_socketDirectory = m_root + QStringLiteral("/socket");
    QDir().mkpath(m_socketDirectory);
    m_localeDirectory = m_root + QStringLiteral("/locales");
    QDir().mkpath(m_localeDirectory);
    m_asPostgresUser = ::geteuid() == 0;
    // chown runs as root itself (asOwner false), since it hands over a folder the postgres user
    // cannot yet write.
    if (m_asPostgresUser && !run({QStringLiteral("chown"), QStringLiteral("-R"), QStringLiteral("postgres:postgres"), m_root}, false)) {
        m_error = QStringLiteral("cannot hand the cluster folder to the postgres user");
        return;
    }

    // Should this process die without cleaning up, the watchdog stops the
    // cluster and removes its folder.
    const QString asOwner = m_asPostgresUser ? QStringLiteral("runuser -u postgres -- ") : QString();
    // The shell polls every second with kill -0 until this process is gone, then stops the server
    // immediately and deletes the folder; paths are quoted so spaces survive.
    const QString watchdog =
        QStringLiteral("while kill -0 %1 2>/dev/null; do sleep 1; done; %2%3/pg_ctl -D %4/data stop -m immediate "
                       ">/dev/null 2>&1; rm -rf %4")
            .arg(QCoreApplication::applicationPid())
            .arg(asOwner, shellQuoted(m_binDirectory), shellQuoted(m_root));
    QProcess detached;
    detached.setProgram(QStringLiteral("/bin/sh"));
    detached.setArguments({QStringLiteral("-c"), watchdog});
    detached.setStandardInputFile(QProcess::nullDevice());
    detached.setStandardOutputFile(QProcess::nullDevice());
    detached.setStandardErrorFile(QProcess::nullDevice());
    // Started detached so it outlives this process, with all three streams on the null device.
    detached.startDetached();

    const QString data = m_root + QStringLiteral("/data");
    const QString initialised = initialisedCluster();
    // On either failure m_error already holds the reason and m_running stays false.
    if (initialised.isEmpty()
        || !run({QStringLiteral("cp"), QStringLiteral("-a"), QStringLiteral("--"), initialised, data}, true))
        return;
    // listen_addresses='' turns off TCP, and the sync settings give up durability for speed in a
    // cluster that is thrown away.
    const QString serverOptions =
        QStringLiteral("-k %1 -c listen_addresses='' -p %2 -c fsync=off -c synchronous_commit=off "
                       "-c full_page_writes=off -c max_connections=100 -c shared_buffers=16MB")
            .arg(shellQuoted(m_socketDirectory))
            .arg(port);
    QStringList start{m_binDirectory + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), data, QStringLiteral("-l"),
                      m_root + QStringLiteral("/server.log"), QStringLiteral("-w"), QStringLiteral("-t"),
                      QStringLiteral("120"), QStringLiteral("-o"), serverOptions, QStringLiteral("start")};
    // The server finds locales in the cluster's folder (and the system's
    // folders beside it, not its archive): a test's locale is the same
    // wherever it runs, and a machine without it (a container) gets it.
    start = QStringList{QStringLiteral("env"), QStringLiteral("LOCPATH=%1:/usr/lib/locale").arg(m_localeDirectory)}
            + start;
    if (!run(start, true))
        return;
    m_running = true;
}

QString PostgresCluster::initialisedCluster()
{
    // initdb took seconds of processor for each test process, the same
    // folder each time: it runs once per version of the server, set of options
    // and user, into a temporary folder renamed into place whole, and each
    // cluster starts as a copy of that.
    const QStringList options{QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-A"),
                              QStringLiteral("trust"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                              QStringLiteral("--no-locale"), QStringLiteral("--no-sync")};
    // The bin folder's parent names the version: /usr/lib/postgresql/16/bin gives "16".
    const QString version = QFileInfo(m_binDirectory).dir().dirName();
    // The cache name joins the version, a hash of the options in hex and the effective user id, so
    // a change in any of them gets its own folder.
    const QString initialised =
        QDir::temp().filePath(QStringLiteral("quillmarsh-pg-initdb-%1-%2-%3")
                                  .arg(version)
                                  .arg(qHash(options.join(QLatin1Char(' '))), 0, 16)
                                  .arg(::geteuid()));
    if (QFileInfo::exists(initialised + QStringLiteral("/PG_VERSION")))
        return initialised;
    // initdb writes inside this cluster's own folder first, so a half-written cache never appears
    // under the shared name.
    const QString staging = m_root + QStringLiteral("/initdb");
    if (!run(QStringList{m_binDirectory + QStringLiteral("/initdb"), QStringLiteral("-D"), staging} + options, true))
        return QString();
    // Another test process may have put its own there first: either will do.
    if (!run({QStringLiteral("mv"), QStringLiteral("-T"), QStringLiteral("--"), staging, initialised}, true)
        && !QFileInfo::exists(initialised + QStringLiteral("/PG_VERSION")))
        return QString();
    // Clears the error the mv left when another process won the rename.
    m_error.clear();
    return initialised;
}

PostgresCluster::~PostgresCluster()
{
    stop();
}

bool PostgresCluster::run(const QStringList& command, bool asOwner)
{
    QStringList full = command;
    if (asOwner && m_asPostgresUser)
        full = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + command;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(full.first(), full.mid(1));
    // Waits up to 180 s; a command still running is killed and waited for before reporting.
    if (!process.waitForFinished(180000)) {
        process.kill();
        process.waitForFinished();
        m_error = full.join(QLatin1Char(' ')) + QStringLiteral(" did not finish");
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = full.join(QLatin1Char(' ')) + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

QString PostgresCluster::createDatabase(const QString& locale)
{
    if (!m_running)
        return QString();
    QStringList options;
    if (!locale.isEmpty()) {
        // localedef fails on warnings too; createdb tells whether the locale is there.
        const QString compiled = m_localeDirectory + QLatin1Char('/') + locale;
        // For "en_US.UTF-8" this compiles source en_US with charmap UTF-8 into
        // locales/en_US.UTF-8, once per cluster.
        if (!QFileInfo::exists(compiled))
            run({QStringLiteral("localedef"), QStringLiteral("-i"), locale.section(QLatin1Char('.'), 0, 0),
                 QStringLiteral("-f"), locale.section(QLatin1Char('.'), 1), compiled},
                true);
        // template1 sorts by the cluster's own locale.
        options << QStringLiteral("--template=template0") << QStringLiteral("--locale=") + locale;
    }
    return newDatabase(options);
}

QString PostgresCluster::copyDatabase(const QString& original)
{
    // Takes the name from the address's path: ".../store3?host=..." gives "store3".
    const QString name = QUrl(original).path().mid(1);
    if (!m_running || name.isEmpty())
        return QString();
    return newDatabase({QStringLiteral("--template=") + name});
}

QString PostgresCluster::newDatabase(const QStringList& options)
{
    // Names run store1, store2, ... in creation order; the counter rises even when createdb fails.
    const QString name = QStringLiteral("store%1").arg(++m_databases);
    const QStringList command = QStringList{m_binDirectory + QStringLiteral("/createdb"), QStringLiteral("-h"),
                                            m_socketDirectory, QStringLiteral("-p"), QString::number(port),
                                            QStringLiteral("-U"), QStringLiteral("postgres")}
                                + options + QStringList{name};
    if (!run(command, true))
        return QString();
    return QStringLiteral("postgresql://postgres@/%1?host=%2&port=%3").arg(name, m_socketDirectory).arg(port);
}

void PostgresCluster::stop()
{
    if (m_running) {
        // A fast stop disconnects sessions and waits for the server to end before its folder is
        // removed.
        run({m_binDirectory + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), m_root + QStringLiteral("/data"),
             QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w")},
            true);
        m_running = false;
    }
    if (!m_root.isEmpty()) {
        // Clearing m_root makes a second stop() a no-op; the watchdog's later rm then finds
        // nothing to remove.
        QDir(m_root).removeRecursively();
        m_root.clear();
    }
}

} // namespace quillmarsh::test
