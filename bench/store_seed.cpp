// Fills a store database with published snippets for the load benchmark:
//   store_seed (--data DIR | --database URL) COUNT [--entries-only]
// Every tenth title holds the word "camera", which the benchmark searches for.
// With --entries-only, listing entries without documents, many to a
// transaction (bench/store_reads_beside_searches.py at 400,000 entries).
#include "SeededEntries.h"
#include "core/Program.h"
#include "service/StoreDatabase.h"
#include "service/StoreService.h"

#include <QCoreApplication>
#include <cstdio>

using namespace quillmarsh;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool entriesOnly = args.size() == 5 && args.at(4) == QLatin1String("--entries-only");
    if (args.size() != 4 && !entriesOnly) {
        std::fprintf(stderr, "usage: store_seed (--data DIR | --database URL) COUNT [--entries-only]\n");
        return 2;
    }
    const DatabaseSettings settings =
        args.at(1) == QLatin1String("--data") ? DatabaseSettings::sqlite(args.at(2)) : DatabaseSettings::fromUrl(args.at(2));
    StoreDatabase database(settings);
    database.prepareSchema();
    if (entriesOnly) {
        bench::seedEntries(database, 0, args.at(3).toLongLong());
        return 0;
    }
    StoreService service(database, QByteArray(32, 'k'), PasswordHashCost::minimum);
    const int count = args.at(3).toInt();
    static const char* words[] = {"text", "faces", "receipt", "translate", "label", "sketch", "count", "weather", "scan"};
    for (int i = 0; i < count; ++i) {
        Program program;
        program.title = QStringLiteral("Snippet %1 %2").arg(i).arg(QString::fromLatin1(i % 10 == 0 ? "camera" : words[i % 9]));
        program.description = QStringLiteral("Reads the %1 of a picture and prints what it finds, number %2.")
                                  .arg(QString::fromLatin1(words[(i / 9) % 9]))
                                  .arg(i);
        service.importDocument(program.toData(), QStringLiteral("author%1@bench.invalid").arg(i % 50));
        // The store's housekeeping copies SQLite's log back into the database;
        // without it every commit appends to the log, gigabytes in a 100,000.
        if (i % 1000 == 999)
            database.checkpointLog();
    }
    database.checkpointLog();
    return 0;
}
