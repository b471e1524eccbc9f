// Searches that find nothing, some or most entries against the listing's
// first page, as the store grows: all should cost what they return, not the
// number of entries nor the number of matches.
//   bench_service_search [--benchmark_filter=...]
// Entries: 10,000, 100,000 and 1,000,000 (QUILLMARSH_BENCH_MAX_ENTRIES lowers
// the largest). The SQLite databases are made once in QUILLMARSH_BENCH_DIR
// (default: a temporary folder, removed at exit) and kept for the next run.
// "Cold" reads go through a connection opened for the one read (an empty
// page cache; the system's file cache stays as it is); "warm" ones through
// one kept open.
#include "service/StoreDatabase.h"
#include "service/StoreRepository.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <thread>

using namespace quillmarsh;

namespace {

struct Store {
    std::unique_ptr<StoreDatabase> database;
    qint64 entries = 0;
};

QTemporaryDir& temporaryFolder()
{
    static QTemporaryDir folder;
    return folder;
}

// Entries as the store writes them, many to a transaction.
void seed(StoreDatabase& database, qint64 from, qint64 to)
{
    static const char* words[] = {"text", "faces", "receipt", "translate", "label", "sketch", "count", "weather", "scan"};
    StoreRepository repository(database);
    for (qint64 first = from; first < to; first += 5000) {
        database.run(QStringLiteral("BEGIN"));
        for (qint64 i = first; i < std::min(to, first + 5000); ++i) {
            const QString uuid = QStringLiteral("00000000-0000-0320-0000-%1").arg(i, 12, 10, QLatin1Char('0'));
            const QString title = QStringLiteral("Snippet %1 %2").arg(i).arg(QLatin1String(words[i % 9]));
            const QString description = QStringLiteral("Reads the %1 of a picture and prints what it finds, number %2.")
                                            .arg(QLatin1String(words[(i / 9) % 9]))
                                            .arg(i);
            repository.insertProgram(StoredProgram{uuid, QStringLiteral("owner%1").arg(i % 50), title, description,
                                                   QString(), uuid, i, i});
        }
        database.run(QStringLiteral("COMMIT"));
    }
}

StoreDatabase& store(qint64 entries)
{
    static std::map<qint64, Store> stores;
    Store& kept = stores[entries];
    if (!kept.database) {
        const QString base = qEnvironmentVariableIsSet("QUILLMARSH_BENCH_DIR")
                                 ? qEnvironmentVariable("QUILLMARSH_BENCH_DIR")
                                 : temporaryFolder().path();
        const QString folder = QDir(base).filePath(QStringLiteral("search-%1").arg(entries));
        kept.database = std::make_unique<StoreDatabase>(DatabaseSettings::sqlite(folder));
        kept.database->prepareSchema();
        QSqlQuery count = kept.database->run(QStringLiteral("SELECT COUNT(*) FROM programs"));
        kept.entries = count.next() ? count.value(0).toLongLong() : 0;
        if (kept.entries < entries) {
            seed(*kept.database, kept.entries, entries);
            kept.entries = entries;
        }
        kept.database->checkpointLog();
    }
    return *kept.database;
}

int firstPage(StoreDatabase& database, const std::optional<QString>& searchText)
{
    ListingQuery query;
    query.searchText = searchText;
    int rows = 0;
    StoreRepository(database).programs(query, [&](const ProgramRow&) { return ++rows > 0; });
    return rows;
}

void run(benchmark::State& state, const std::optional<QString>& searchText, bool cold)
{
    StoreDatabase& database = store(state.range(0));
    int rows = 0;
    for (auto _ : state) {
        if (cold) {
            // A thread's connections are its own: a new thread reads through new ones.
            std::thread reader([&] {
                rows = firstPage(database, searchText);
                database.closeConnections();
            });
            reader.join();
        } else {
            rows = firstPage(database, searchText);
        }
    }
    state.counters["rows"] = rows;
}

void Listing(benchmark::State& state) { run(state, std::nullopt, false); }
void ListingCold(benchmark::State& state) { run(state, std::nullopt, true); }
// Three characters or more: the trigram index.
void SearchFindingNothing(benchmark::State& state) { run(state, QStringLiteral("zqxj"), false); }
void SearchFindingNothingCold(benchmark::State& state) { run(state, QStringLiteral("zqxj"), true); }
// Shorter: the entries' own one- and two-character texts.
void ShortSearchFindingNothing(benchmark::State& state) { run(state, QStringLiteral("zq"), false); }
// A word in every ninth title.
void SearchFindingSome(benchmark::State& state) { run(state, QStringLiteral("receipt"), false); }
// Common texts: a word in about a fifth of the entries (a ninth of the titles
// and a ninth of the descriptions), and one character in nearly all.
void SearchFindingMany(benchmark::State& state) { run(state, QStringLiteral("faces"), false); }
void SearchFindingManyCold(benchmark::State& state) { run(state, QStringLiteral("faces"), true); }
void ShortSearchFindingAll(benchmark::State& state) { run(state, QStringLiteral("e"), false); }
void ShortSearchFindingAllCold(benchmark::State& state) { run(state, QStringLiteral("e"), true); }

void sizes(benchmark::internal::Benchmark* b)
{
    const qint64 largest = qEnvironmentVariableIsSet("QUILLMARSH_BENCH_MAX_ENTRIES")
                               ? qEnvironmentVariable("QUILLMARSH_BENCH_MAX_ENTRIES").toLongLong()
                               : 1000000;
    for (qint64 entries = 10000; entries <= largest; entries *= 10)
        b->Arg(entries);
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

} // namespace

BENCHMARK(Listing)->Apply(sizes);
BENCHMARK(ListingCold)->Apply(sizes);
BENCHMARK(SearchFindingNothing)->Apply(sizes);
BENCHMARK(SearchFindingNothingCold)->Apply(sizes);
BENCHMARK(ShortSearchFindingNothing)->Apply(sizes);
BENCHMARK(SearchFindingSome)->Apply(sizes);
BENCHMARK(SearchFindingMany)->Apply(sizes);
BENCHMARK(SearchFindingManyCold)->Apply(sizes);
BENCHMARK(ShortSearchFindingAll)->Apply(sizes);
BENCHMARK(ShortSearchFindingAllCold)->Apply(sizes);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
