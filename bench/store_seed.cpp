// Fills a store database with published snippets for the load benchmark:
//   store_seed (--data DIR | --database URL) COUNT
// Every tenth title holds the word "camera", which the benchmark searches for.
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
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: store_seed (--data DIR | --database URL) COUNT\n");
        return 2;
    }
    const DatabaseSettings settings =
        args.at(1) == QLatin1String("--data") ? DatabaseSettings::sqlite(args.at(2)) : DatabaseSettings::fromUrl(args.at(2));
    StoreDatabase database(settings);
    database.prepareSchema();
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
    }
    return 0;
}
