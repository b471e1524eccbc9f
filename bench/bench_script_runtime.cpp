// Script runtime figures:
//  - local storage set/get operations per second through scripts, next to the
//    same statements run by the sqlite3 command-line tool on the same file;
//  - the per-block overhead of a snippet of 1,000 JavaScript blocks that each
//    call done, through the Evaluator and through direct evalJavascript calls:
//    wall time and the process's CPU time (all its threads) per block.
// Every figure is the median of its rounds; run it under `taskset -c 0` for
// the figures with both threads on one core.
#include "JavascriptSnippet.h"
#include "core/Evaluator.h"
#include "core/ProgramFolder.h"
#include "script/JavascriptEvaluator.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace quillmarsh;

namespace {

// The number of operations per script loop and of statements per sqlite3 file; the op/s figures
// divide it by the median seconds.
constexpr int storageOperations = 2000;
// The number of blocks in the snippet and in the direct loop; the per-block figures divide by it.
constexpr int blockCount = 1000;
constexpr int rounds = 5;

double seconds(const QElapsedTimer& timer) {
    return double(timer.nsecsElapsed()) / 1e9;
}

// Averages the two middle values for an even count, so {1, 2, 3, 4} gives 2.5; with five rounds it
// is the third value after sorting.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// User and system time of the whole process, in seconds.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // tv_usec holds microseconds, hence the division by 1e6.
    const auto toSeconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

// Wall time of one evalJavascript call, which covers the whole loop the script runs.
double timeScript(ScriptRuntime& runtime, const QString& program) {
    QElapsedTimer timer;
    timer.start();
    runtime.evalJavascript(program, {});
    return seconds(timer);
}

// Seconds for the sqlite3 tool to run the statements on the file.
double timeCli(const QString& database, const QByteArray& statements, const QString& folder) {
    // Each call overwrites the same file in folder before running it.
    const QString scriptPath = folder + QStringLiteral("/statements.sql");
    QFile script(scriptPath);
    if (!script.open(QIODevice::WriteOnly) || script.write(statements) != statements.size())
        return -1;
    script.close();
    QProcess cli;
    // The statements go in through standard input, and output goes to the null device, so the rows
    // the gets select are not read back.
    cli.setStandardInputFile(scriptPath);
    cli.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    // The timer starts before the process is launched, so each figure includes sqlite3 starting
    // and exiting.
    timer.start();
    cli.start(QStringLiteral("sqlite3"), {database});
    if (!cli.waitForFinished(600000) || cli.exitCode() != 0)
        return -1;
    return seconds(timer);
}

void benchLocalStorage(ScriptRuntime& runtime, const QString& nameSpace, const QString& folder) {
    // %1 is the loop count and %2 the call. Storage is set up first, each callback throws on
    // error, and done ends the script.
    const QString loop = QStringLiteral(R"(
        NativeCommunication.setUpLocalStorage(function(e) { if (e) throw e; });
        for (var i = 0; i < %1; ++i) NativeCommunication.%2;
        NativeCommunication.done();)");
    const auto script = [&](const char* call) { return loop.arg(storageOperations).arg(QString::fromLatin1(call)); };
    const QString check = QStringLiteral("function(e) { if (e) throw e; }");

    std::vector<double> insert, update, get, cliInsert, cliUpdate, cliGet, cliStart;
    // sqlite3 opens this file inside the namespace's folder, and the statements below expect a
    // key_value table with key and value columns in it.
    const QString database = ProgramFolder::path(nameSpace) + "/db.sqlite3";
    for (int round = 0; round < rounds; ++round) {
        // A fresh prefix each round makes the first pass insert new keys; the second pass reuses
        // them as existing keys, and the third reads them.
        const QString prefix = QStringLiteral("r%1_").arg(round);
        insert.push_back(timeScript(runtime, script(qPrintable(
            QStringLiteral("setLocalStorage('%1' + i, 'value ' + i, %2)").arg(prefix, check)))));
        update.push_back(timeScript(runtime, script(qPrintable(
            QStringLiteral("setLocalStorage('%1' + i, 'other ' + i, %2)").arg(prefix, check)))));
        get.push_back(timeScript(runtime, script(qPrintable(
            QStringLiteral("getLocalStorage('%1' + i, %2)").arg(prefix, check)))));

        // The same statements, one transaction per set, for the command-line tool.
        QByteArray sets, updates, gets;
        for (int i = 0; i < storageOperations; ++i) {
            // CLI keys start with c and script keys with r, so the CLI sets in each round also
            // start on keys not yet stored.
            const QByteArray key = QStringLiteral("c%1_%2").arg(round).arg(i).toUtf8();
            // Each set is one transaction. The UPDATE changes a stored key, and the INSERT runs
            // only when changes() reports zero rows touched, so the first pass inserts all 2,000
            // keys and the second updates them.
            const auto set = [&](const QByteArray& value) {
                return "BEGIN DEFERRED TRANSACTION;\nUPDATE key_value SET value = CAST('" + value +
                       "' AS BLOB) WHERE key = '" + key + "';\nINSERT INTO key_value (key, value) SELECT '" + key +
                       "', CAST('" + value + "' AS BLOB) WHERE changes() = 0;\nCOMMIT TRANSACTION;\n";
            };
            sets += set("value " + QByteArray::number(i));
            updates += set("other " + QByteArray::number(i));
            gets += "SELECT value FROM key_value WHERE key = '" + key + "';\n";
        }
        cliInsert.push_back(timeCli(database, sets, folder));
        cliUpdate.push_back(timeCli(database, updates, folder));
        cliGet.push_back(timeCli(database, gets, folder));
        // A lone trivial statement, so its time is sqlite3's start-up cost alone.
        cliStart.push_back(timeCli(database, "SELECT 1;\n", folder));
    }
    // Subtracted from each CLI median below, leaving only the time of the statements.
    const double start = median(cliStart);
    std::printf("local storage, %d operations per measurement, median of %d (sqlite3 CLI startup %.1f ms subtracted)\n",
                storageOperations, rounds, start * 1e3);
    std::printf("  %-28s %12s %12s\n", "operation", "script op/s", "sqlite3 op/s");
    const auto row = [&](const char* name, const std::vector<double>& ours, const std::vector<double>& cli) {
        std::printf("  %-28s %12.0f %12.0f\n", name, storageOperations / median(ours),
                    storageOperations / std::max(median(cli) - start, 1e-9));
    };
    row("set (new key)", insert, cliInsert);
    row("set (existing key)", update, cliUpdate);
    row("get", get, cliGet);
}

// The first block of a document that has run none: its engine starts.
void benchFirstBlock() {
    std::vector<double> first;
    for (int round = 0; round < rounds; ++round) {
        // A new namespace each round gives a context whose engine has run nothing yet.
        auto context = EvaluatorContext::create(QStringLiteral("bench-first-%1").arg(round), nullptr,
                                                javascriptRuntimeFactory());
        QElapsedTimer timer;
        timer.start();
        // Only this first call is timed; creating the context stays outside the timing.
        context->javascriptEvaluator->evalJavascript(QStringLiteral("NativeCommunication.done(['x']);"), {});
        first.push_back(seconds(timer));
    }
    std::printf("first block of a document, its engine starting: %.1f ms (median of %d documents)\n",
                median(first) * 1e3, rounds);
}

// What the figures were taken under: the cores this process may use and
// how busy the machine was, which decide how long a sleeping side waits to
// be woken.
void printConditions() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Counts the cores in the affinity mask, or -1 if the mask cannot be read; sysconf below gives
    // all online cores.
    const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : -1;
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    // The first line of /proc/loadavg, or ? when the file cannot be opened.
    const QByteArray load = loadavg.open(QIODevice::ReadOnly) ? loadavg.readLine().trimmed() : QByteArray("?");
    std::printf("on %d of the machine's %ld cores; load average %s\n", cores, ::sysconf(_SC_NPROCESSORS_ONLN),
                load.constData());
}

void benchBlocks(const std::shared_ptr<EvaluatorContext>& context) {
    // The Evaluator shares the context, so it and the direct calls run on the same
    // javascriptEvaluator.
    Evaluator evaluator(context);
    // Built once, outside the timing; this is the snippet run each round.
    const Program program = javascriptSnippet(blockCount);
    std::vector<double> snippet, snippetCpu, direct, directCpu;
    // CPU time is read before the timer starts and after it stops, summing every thread of the
    // process, so CPU above wall means other threads ran alongside.
    const auto measure = [](std::vector<double>& wall, std::vector<double>& cpu, const auto& work) {
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer timer;
        timer.start();
        work();
        wall.push_back(seconds(timer));
        cpu.push_back(processCpuSeconds() - cpuBefore);
    };
    for (int round = 0; round < rounds; ++round) {
        // Each round times the Evaluator first, then the direct calls.
        measure(snippet, snippetCpu, [&] { evaluator.evaluate(program); });
        measure(direct, directCpu, [&] {
            for (int i = 0; i < blockCount; ++i)
                context->javascriptEvaluator->evalJavascript(QStringLiteral("NativeCommunication.done(['x']);"), {});
        });
    }
    std::printf("snippet of %d JavaScript blocks calling done, median of %d\n", blockCount, rounds);
    printConditions();
    const auto row = [](const char* name, const std::vector<double>& wall, const std::vector<double>& cpu) {
        // Converts seconds to microseconds per block: a 0.05 s median over 1,000 blocks gives 50
        // us.
        const double w = median(wall) / blockCount * 1e6, c = median(cpu) / blockCount * 1e6;
        std::printf("  %-30s %8.1f us wall, %8.1f us CPU per block (CPU %.2fx wall)\n", name, w, c, c / w);
    };
    row("through the Evaluator:", snippet, snippetCpu);
    row("direct evalJavascript calls:", direct, directCpu);
}

} // namespace

int main(int argc, char** argv) {
    // Test mode points QStandardPaths at test locations, keeping the bench's folders apart from
    // the user's.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmarsh-bench"));
    test::TempCache cache;
    test::LogCapture quiet; // keeps console records off the figures
    QTemporaryDir scratch;

    const QString nameSpace = QStringLiteral("bench-snippet");
    // This context is shared by the storage and block benchmarks; benchFirstBlock makes contexts
    // of its own.
    auto context = EvaluatorContext::create(nameSpace, nullptr, javascriptRuntimeFactory());
    // An exception from any of these ends the run with exit code 1.
    try {
        benchLocalStorage(*context->javascriptEvaluator, nameSpace, scratch.path());
        benchBlocks(context);
        benchFirstBlock();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
