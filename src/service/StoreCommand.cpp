/*
 * Entry point of the quillmarsh-store process. run() picks import, recommend or serve by the
 * command and turns any StoreError or std::exception into one line on standard error and exit code
 * 1. Each command opens the database from the options and prepares its schema before building a
 * StoreService on it. serve() also wires the housekeeper, the server and the chat relay, installs
 * the signal handling, prints the listening URL and runs the Qt event loop until SIGTERM or SIGINT
 * quits it.
 */
#include "service/StoreCommand.h"

#include "core/Logger.h"
#include "core/StandardOutput.h"
#include "service/StoreDatabase.h"
#include "service/StoreHousekeeper.h"
#include "service/StoreError.h"
#include "service/ChatRelay.h"
#include "service/StoreServer.h"
#include "service/StoreService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QSocketNotifier>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmarsh {

namespace {

// Both ends of a socket pair: the signal handler writes to [1] and the event loop reads [0]. Both
// stay -1 if the pair cannot be made.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte (write is async-signal-safe) and leaves the
// quitting to the event loop. A failed write is ignored.
void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so the database is closed cleanly.
void quitOnTerminationSignals()
{
    // Without the pair, no handler is installed and both signals keep their default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [] {
        char byte = 0;
        // The byte is read so that the notifier does not fire again for it.
        [[maybe_unused]] const ssize_t read = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // A system call interrupted by one of these signals resumes instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

DatabaseSettings databaseSettings(const StoreOptions& options)
{
    if (options.databaseUrl.isEmpty())
        return DatabaseSettings::sqlite(options.dataDirectory);
    DatabaseSettings settings = DatabaseSettings::fromUrl(options.databaseUrl);
    // The folder whose free space is measured on PostgreSQL; for SQLite it is the database file's
    // own folder.
    settings.diskFolder = options.databaseFolder;
    return settings;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    return file.readAll();
}

void printError(const QString& message)
{
    std::fprintf(stderr, "quillmarsh-store: %s\n", message.toLocal8Bit().constData());
}

} // namespace

int StoreCommand::run(const StoreOptions& options)
{
    try {
        if (options.command == QLatin1String("import"))
            return import(options);
        if (options.command == QLatin1String("recommend"))
            return recommend(options);
        return serve(options);
    } catch (const StoreError& error) {
        printError(error.message());
    } catch (const std::exception& error) {
        printError(QString::fromUtf8(error.what()));
    }
    return 1;
}

int StoreCommand::serve(const StoreOptions& options)
{
    StoreDatabase database(databaseSettings(options));
    database.prepareSchema();
    // When --database-folder is given, serving is refused if its free space cannot be read.
    if (!options.databaseFolder.isEmpty() && !database.settings().freeDiskBytes())
        throw std::runtime_error(QStringLiteral("--database-folder: cannot read the free space of %1")
                                     .arg(options.databaseFolder)
                                     .toStdString());
    // The threads that serve open connections of their own; this one serves none.
    database.closeConnections();
    StoreService service(database, options.clientKey, options.hashCost, options.limits);
    StoreHousekeeper housekeeper(service);
    TransportLimits transport = options.transport;
    // Request bodies spool under the database's disk folder when there is one, else under the
    // spool folder: a disk folder "data" gives "data/request-bodies". With neither set, the
    // transport's own spoolFolder stays as it is.
    const QString spoolParent = !database.settings().diskFolder.isEmpty() ? database.settings().diskFolder
                                                                           : options.spoolFolder;
    if (!spoolParent.isEmpty())
        transport.spoolFolder = QDir(spoolParent).filePath(QStringLiteral("request-bodies")).toStdString();
    StoreServer server(service, transport);
    server.setReadThreads(options.readThreads);
    server.setDatabaseConnections(options.databaseConnections);
    ChatRelayOptions relay;
    relay.assistantUrl = QUrl(options.assistantUrl);
    relay.assistantModel = options.assistantModel;
    relay.concurrency = options.assistantConcurrency;
    relay.history.bytesPerConversation = options.limits.chatHistoryBytes;
    relay.history.totalBytes = options.limits.chatHistoryTotalBytes;
    relay.history.conversations = options.limits.chatConversations;
    relay.waitingBytes = options.limits.chatQueueBytes;
    relay.waitingBytesPerClient = options.limits.chatQueueBytesPerClient;
    server.install(ChatRelay::extension(relay));
    if (!options.publicUrl.isEmpty())
        service.setPublicUrl(options.publicUrl);
    // Its descriptors are open before the store counts its own.
    quitOnTerminationSignals();
    server.listen(options.listenAddress, options.listenPort);

    const Logger log(QStringLiteral("Store"));
    if (options.clientKeyIsDevelopmentKey)
        log.warning(QStringLiteral("no client key is set (QUILLMARSH_CLIENT_KEY or --client-key-file): the "
                                   "development key is in use, so a signed-out token only shows that a caller is "
                                   "anonymous"));
    log.info(QStringLiteral("serving %1").arg(database.settings().description()));

    // The first line of standard output: launchers and tests wait for it.
    StandardOutput::printLine(server.listeningUrl());
    // exec() returns once the signal's quit() runs. The server, housekeeper, service and database
    // are then destroyed in reverse order, which closes the database.
    return QCoreApplication::exec();
}

int StoreCommand::import(const StoreOptions& options)
{
    StoreDatabase database(databaseSettings(options));
    database.prepareSchema();
    StoreService service(database, options.clientKey, PasswordHashCost::minimum, options.limits);
    const QString path = options.arguments.first();
    StoredProgram entry;
    // A StoreError or std::runtime_error, including readFile's, passes on unchanged. Any other
    // std::exception from reading the document is reported as not being a snippet document, with
    // its path.
    try {
        entry = service.importDocument(readFile(path), options.importAs);
    } catch (const StoreError&) {
        throw;
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& error) {
        throw std::runtime_error(
            QStringLiteral("%1 is not a snippet document: %2").arg(path, QString::fromUtf8(error.what())).toStdString());
    }
    StandardOutput::printLine(QStringLiteral("published \"%1\" as %2 (download key %3)")
                                  .arg(entry.title, entry.programUuid, entry.downloadKey));
    return 0;
}

int StoreCommand::recommend(const StoreOptions& options)
{
    const QByteArray cover = readFile(options.coverFile);
    const QString contentType = QMimeDatabase().mimeTypeForData(cover).name();
    if (!contentType.startsWith(QLatin1String("image/")))
        throw std::runtime_error(QStringLiteral("%1 is not a picture").arg(options.coverFile).toStdString());
    StoreDatabase database(databaseSettings(options));
    database.prepareSchema();
    StoreService service(database, options.clientKey, PasswordHashCost::minimum);
    // The answer is the new recommendation's uuid and the stored cover's image key, in that order.
    const auto [recommendationUuid, imageKey] = service.recommend(options.arguments.first(), cover, contentType);
    StandardOutput::printLine(QStringLiteral("recommendation %1, coverImageKey %2").arg(recommendationUuid, imageKey));
    return 0;
}

} // namespace quillmarsh
