// Searches that find nothing, some or most entries against the listing's
// first page, as the store grows: all should cost what they return, not the
// number of entries nor the number of matches; and texts that cost by what
// they are (every trigram in every entry, no trigram at all), which stay
// within the search's budget. The "rows" counter is the page's rows; "cut" is
// 1 for a search that ran out of its budget; "first_us" is the first read of
// the benchmark's kind in this process (for a cold one, the first after the
// database was opened). The work: "cpu_us" is the process's CPU time per read
// (SQLite reads in the benchmark's process); on PostgreSQL, from the server's
// statistics for one more read, "heap_rows" (table rows read, by scans and
// through indexes), "index_entries" (index entries the scans gave) and
// "pages" (table and index pages touched, cached or not).
//   bench_service_search [--benchmark_filter=...]
// Entries: 10,000, 100,000 and 1,000,000 (QUILLMARSH_BENCH_MAX_ENTRIES lowers
// the largest). The SQLite databases are made once in QUILLMARSH_BENCH_DIR
// (default: a temporary folder, removed at exit) and kept for the next run.
// The PostgreSQL ones (the benchmarks named Postgres…) live in a cluster the
// benchmark starts, filled afresh on each run and analysed as autovacuum
// would. "Cold" reads go through a connection opened for the one read (an
// empty page cache on SQLite, a new server process with an empty plan and
// catalogue cache on PostgreSQL; the system's file cache and PostgreSQL's
// shared buffers stay as they are); "warm" ones through one kept open.
#include "SeededEntries.h"
#include "service/StoreDatabase.h"
#include "service/StoreRepository.h"
#include "support/PostgresCluster.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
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

// Statements the store's own connections would prepare, which PostgreSQL
// does not for these, through a connection of the benchmark's own.
void execute(const DatabaseSettings& settings, const QStringList& statements)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("seed"));
        db.setHostName(settings.host);
        db.setPort(settings.port);
        db.setUserName(settings.user);
        db.setDatabaseName(settings.name);
        if (!db.open())
            qFatal("%s", qPrintable(db.lastError().text()));
        for (const QString& statement : statements) {
            QSqlQuery query(db);
            if (!query.exec(statement))
                qFatal("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));
}

// The same entries as bench::seedEntries(), written by the server itself: through the
// store's statement one at a time a million take the best part of an hour.
// The search indexes are built once the entries are in, as they would be
// after an upgrade, then analysed as the store does at start. Folding is
// lower() here: the texts are ASCII.
void seedPostgres(StoreDatabase& database, qint64 entries)
{
    QStringList indexes, drops;
    QSqlQuery search = database.run(QStringLiteral("SELECT indexname, indexdef FROM pg_indexes"
                                                   " WHERE tablename = 'programs' AND indexdef LIKE '%USING gin%'"));
    while (search.next()) {
        drops << QStringLiteral("DROP INDEX %1").arg(search.value(0).toString());
        indexes << search.value(1).toString();
    }
    search.finish();
    const QString words = QStringLiteral("(ARRAY['text', 'faces', 'receipt', 'translate', 'label', 'sketch', 'count',"
                                         " 'weather', 'scan'])");
    execute(database.settings(),
            drops
                << QStringLiteral(
                       "INSERT INTO programs (program_uuid, owner, title, description, icon, download_key, title_folded,"
                       " description_folded, search_grams, created_at, updated_at)"
                       " SELECT uuid, 'owner' || (i % 50), title, description, '', uuid, lower(title), lower(description),"
                       "  ARRAY(SELECT DISTINCT substr(t, k, n) FROM unnest(ARRAY[lower(title), lower(description)]) t,"
                       "   generate_series(1, length(t)) k, generate_series(1, 2) n WHERE k + n - 1 <= length(t)), i, i"
                       " FROM (SELECT i, '00000000-0000-0320-0000-' || lpad(i::text, 12, '0') AS uuid,"
                       "  'Snippet ' || i || ' ' || %1[i % 9 + 1] AS title,"
                       "  'Reads the ' || %1[(i / 9) % 9 + 1] || ' of a picture and prints what it finds, number '"
                       "   || i || '.' AS description"
                       "  FROM generate_series(0, %2) i) s")
                       .arg(words)
                       .arg(entries - 1)
                << QStringLiteral("SET maintenance_work_mem = '256MB'") << indexes
                << QStringLiteral("VACUUM ANALYZE programs"));
}

// Closed before the cluster stops, while Qt's database drivers are still loaded.
std::map<qint64, Store>& postgresStores()
{
    static std::map<qint64, Store> stores;
    return stores;
}

StoreDatabase& postgresStore(qint64 entries)
{
    Store& kept = postgresStores()[entries];
    if (!kept.database) {
        test::PostgresCluster& cluster = test::PostgresCluster::shared();
        const QString url = cluster.createDatabase();
        if (url.isEmpty())
            qFatal("%s", qPrintable(cluster.error()));
        kept.database = std::make_unique<StoreDatabase>(DatabaseSettings::fromUrl(url));
        kept.database->prepareSchema();
        seedPostgres(*kept.database, entries);
        kept.entries = entries;
    }
    return *kept.database;
}

// Closed before main returns: Qt's database registry is gone by the time
// static objects are destroyed.
std::map<qint64, Store>& sqliteStores()
{
    static std::map<qint64, Store> stores;
    return stores;
}

StoreDatabase& store(qint64 entries)
{
    Store& kept = sqliteStores()[entries];
    if (!kept.database) {
        const QString base = qEnvironmentVariableIsSet("QUILLMARSH_BENCH_DIR")
                                 ? qEnvironmentVariable("QUILLMARSH_BENCH_DIR")
                                 : temporaryFolder().path();
        const QString folder = QDir(base).filePath(QStringLiteral("search-%1").arg(entries));
        kept.database = std::make_unique<StoreDatabase>(DatabaseSettings::sqlite(folder));
        kept.database->prepareSchema();
        QSqlQuery count = kept.database->run(QStringLiteral("SELECT COUNT(*) FROM programs"));
        kept.entries = count.next() ? count.value(0).toLongLong() : 0;
        // A statement left open holds its read, and no checkpoint copies the log past it.
        count.finish();
        if (kept.entries < entries) {
            bench::seedEntries(*kept.database, kept.entries, entries);
            kept.entries = entries;
        }
        kept.database->checkpointLog();
    }
    return *kept.database;
}

int firstPage(StoreDatabase& database, const std::optional<QString>& searchText, bool& cut)
{
    ListingQuery query;
    query.searchText = searchText;
    int rows = 0;
    cut = StoreRepository(database).programs(query, [&](const ProgramRow&) { return ++rows > 0; })
          == ListingCoverage::cut;
    return rows;
}

// What the server's statistics count for the tables so far: rows read,
// index entries given, pages touched. Each backend sends its counts at the
// end of a statement only once a second unless told to: the statement that
// tells it sends those of the statements before it.
struct PostgresWork {
    qint64 heapRows = 0;
    qint64 indexEntries = 0;
    qint64 pages = 0;
};

PostgresWork postgresWork(StoreDatabase& database)
{
    database.run(QStringLiteral("SELECT pg_stat_force_next_flush()"));
    QSqlQuery q = database.run(QStringLiteral(
        "SELECT (SELECT COALESCE(SUM(seq_tup_read + COALESCE(idx_tup_fetch, 0)), 0) FROM pg_stat_user_tables),"
        " (SELECT COALESCE(SUM(idx_tup_read), 0) FROM pg_stat_user_indexes),"
        " (SELECT COALESCE(SUM(heap_blks_read + heap_blks_hit + COALESCE(idx_blks_read, 0) + COALESCE(idx_blks_hit, 0)"
        "  + COALESCE(toast_blks_read, 0) + COALESCE(toast_blks_hit, 0)), 0) FROM pg_statio_user_tables)"));
    if (!q.next())
        qFatal("no statistics");
    return PostgresWork{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong()};
}

std::chrono::microseconds processCpu()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

void run(benchmark::State& state, const std::optional<QString>& searchText, bool cold, bool postgres = false)
{
    StoreDatabase& database = postgres ? postgresStore(state.range(0)) : store(state.range(0));
    int rows = 0;
    bool cut = false;
    const auto read = [&] {
        if (cold) {
            // A thread's connections are its own: a new thread reads through new ones.
            std::thread reader([&] {
                rows = firstPage(database, searchText, cut);
                database.closeConnections();
            });
            reader.join();
        } else {
            rows = firstPage(database, searchText, cut);
        }
    };
    // The benchmark library calls this several times while it picks the
    // number of iterations; the first read of all is timed apart.
    static std::map<std::string, double> firsts;
    const std::string name = (searchText ? searchText->toStdString() : std::string("\n")) + (cold ? "cold" : "warm")
                             + (postgres ? "postgres" : "sqlite") + std::to_string(state.range(0));
    if (!firsts.count(name)) {
        const auto start = std::chrono::steady_clock::now();
        read();
        firsts[name] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    const auto cpuBefore = processCpu();
    for (auto _ : state)
        read();
    state.counters["cpu_us"] = double((processCpu() - cpuBefore).count()) / double(state.iterations());
    state.counters["first_us"] = firsts[name];
    state.counters["rows"] = rows;
    state.counters["cut"] = cut ? 1 : 0;
    if (postgres) {
        // The cold reads' server processes send their counts as they end.
        std::this_thread::sleep_for(std::chrono::milliseconds(cold ? 500 : 0));
        const PostgresWork before = postgresWork(database);
        bool unused = false;
        firstPage(database, searchText, unused);
        const PostgresWork after = postgresWork(database);
        state.counters["heap_rows"] = double(after.heapRows - before.heapRows);
        state.counters["index_entries"] = double(after.indexEntries - before.indexEntries);
        state.counters["pages"] = double(after.pages - before.pages);
    }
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

void PostgresListing(benchmark::State& state) { run(state, std::nullopt, false, true); }
void PostgresListingCold(benchmark::State& state) { run(state, std::nullopt, true, true); }
void PostgresSearchFindingNothing(benchmark::State& state) { run(state, QStringLiteral("zqxj"), false, true); }
void PostgresSearchFindingNothingCold(benchmark::State& state) { run(state, QStringLiteral("zqxj"), true, true); }
void PostgresShortSearchFindingNothing(benchmark::State& state) { run(state, QStringLiteral("zq"), false, true); }
void PostgresSearchFindingSome(benchmark::State& state) { run(state, QStringLiteral("receipt"), false, true); }
void PostgresSearchFindingMany(benchmark::State& state) { run(state, QStringLiteral("faces"), false, true); }
void PostgresSearchFindingManyCold(benchmark::State& state) { run(state, QStringLiteral("faces"), true, true); }
void PostgresShortSearchFindingAll(benchmark::State& state) { run(state, QStringLiteral("e"), false, true); }
void PostgresShortSearchFindingAllCold(benchmark::State& state) { run(state, QStringLiteral("e"), true, true); }

// Texts whose cost is their own, not their result's: every trigram of the
// first is in every entry while no entry holds it; pg_trgm takes no trigram
// from the others (nor, in a database of the C locale, from any text outside
// ASCII), and none of them is found.
const std::pair<const char*, const char*> textCostSearches[] = {
    {"EveryTrigramEverywhere", "a picture a picture"},
    {"Dots", "..."},
    {"Spaces", "   "},
    {"Dashes", "---"},
    {"Marks", "!?!?"},
    {"NonAscii", "\u00e9t\u00e9 \u00e0"},
};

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
BENCHMARK(PostgresListing)->Apply(sizes);
BENCHMARK(PostgresListingCold)->Apply(sizes);
BENCHMARK(PostgresSearchFindingNothing)->Apply(sizes);
BENCHMARK(PostgresSearchFindingNothingCold)->Apply(sizes);
BENCHMARK(PostgresShortSearchFindingNothing)->Apply(sizes);
BENCHMARK(PostgresSearchFindingSome)->Apply(sizes);
BENCHMARK(PostgresSearchFindingMany)->Apply(sizes);
BENCHMARK(PostgresSearchFindingManyCold)->Apply(sizes);
BENCHMARK(PostgresShortSearchFindingAll)->Apply(sizes);
BENCHMARK(PostgresShortSearchFindingAllCold)->Apply(sizes);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    for (const auto& [name, text] : textCostSearches) {
        const QString searched = QString::fromUtf8(text);
        benchmark::RegisterBenchmark((std::string("Search") + name).c_str(),
                                     [searched](benchmark::State& state) { run(state, searched, false); })
            ->Apply(sizes);
        benchmark::RegisterBenchmark((std::string("Search") + name + "Cold").c_str(),
                                     [searched](benchmark::State& state) { run(state, searched, true); })
            ->Apply(sizes);
        benchmark::RegisterBenchmark((std::string("PostgresSearch") + name).c_str(),
                                     [searched](benchmark::State& state) { run(state, searched, false, true); })
            ->Apply(sizes);
        benchmark::RegisterBenchmark((std::string("PostgresSearch") + name + "Cold").c_str(),
                                     [searched](benchmark::State& state) { run(state, searched, true, true); })
            ->Apply(sizes);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sqliteStores().clear();
    postgresStores().clear();
    test::PostgresCluster::stopShared();
    return 0;
}
