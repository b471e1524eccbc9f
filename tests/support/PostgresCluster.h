#pragma once

#include <QString>
#include <QStringList>

namespace quillmarsh::test {

// A throwaway PostgreSQL cluster (Debian's initdb/pg_ctl) in a temporary folder,
// reachable only on a Unix socket there. Run as the postgres user when the tests
// run as root. A watchdog removes the cluster should the test process die.
class PostgresCluster {
public:
    // The cluster of this test process, started on first use. Empty error() on success.
    static PostgresCluster& shared();
    // Stops the shared cluster, if one was started.
    static void stopShared();

    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }

    // A new empty database; answers its postgresql:// address (empty on failure).
    // With a `locale` ("en_US.UTF-8"), the database sorts text by it (libc's),
    // compiled from the system's locale sources for the cluster.
    QString createDatabase(const QString& locale = QString());
    // A new database, a copy of `original` (an address createDatabase gave),
    // to which no connection may be open; answers its address (empty on failure).
    QString copyDatabase(const QString& original);

    ~PostgresCluster();

private:
    PostgresCluster();
    bool run(const QStringList& command, bool asOwner);
    QString newDatabase(const QStringList& options);
    // A folder initdb made, for clusters to start as a copy of; empty on failure.
    QString initialisedCluster();
    void stop();

    QString m_root;
    QString m_binDirectory;
    QString m_socketDirectory;
    // Where the locales databases ask for are compiled for the server.
    QString m_localeDirectory;
    bool m_running = false;
    bool m_asPostgresUser = false;
    int m_databases = 0;
    QString m_error;
};

} // namespace quillmarsh::test
