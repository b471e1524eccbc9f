// Download throughput of CommonUtility::downloadAndSaveFile next to `curl -o`,
// both fetching the same 200 MB file from one local HTTP server in the same
// run. The file is generated here and removed afterwards.

#include "LocalHttpServer.h"
#include "core/CommonUtility.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>

using namespace quillmarsh;

namespace {

// 200 MiB, or 209,715,200 bytes: the size of the served file and the byte count each iteration
// reports.
constexpr qint64 fileBytes = 200ll << 20;

// These are set in main before the benchmarks run, and the benchmark functions read them.
QTemporaryDir* workDir = nullptr;
QString sourceUrl;
// The fastest iteration of each side in seconds; 0.0 means no iteration has been recorded yet.
double bestOurs = 0.0; // seconds
double bestCurl = 0.0;

void keepBest(double& best, double seconds) {
    if (best == 0.0 || seconds < best)
        best = seconds;
}

void writeSourceFile(const QString& path) {
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray chunk(1 << 20, '\0');
    for (qint64 written = 0; written < fileBytes; written += chunk.size()) {
        // Writes the MiB index (0 to 199) into the first byte of each 4096-byte page, so each
        // chunk differs from the others.
        for (int i = 0; i < chunk.size(); i += 4096)
            chunk[i] = char(written >> 20); // not one repeated page
        file.write(chunk);
    }
}

void BM_downloadAndSaveFile(benchmark::State& state) {
    // downloadAndSaveFile takes the destination as a file URL string, while curl below gets a
    // plain path.
    const QString destination = QUrl::fromLocalFile(workDir->filePath(QStringLiteral("ours.bin"))).toString();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        CommonUtility::downloadAndSaveFile(sourceUrl, destination, {}, {});
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        // With UseManualTime the library reports these seconds rather than its own timing of the
        // loop.
        state.SetIterationTime(seconds);
        keepBest(bestOurs, seconds);
    }
    // Lets the library print bytes per second from the same file size.
    state.SetBytesProcessed(state.iterations() * fileBytes);
}

void BM_curl(benchmark::State& state) {
    const QString destination = workDir->filePath(QStringLiteral("curl.bin"));
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const int exitCode = QProcess::execute(QStringLiteral("curl"),
                                               {QStringLiteral("-s"), QStringLiteral("-o"), destination, sourceUrl});
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        if (exitCode != 0)
            state.SkipWithError("curl failed");
        state.SetIterationTime(seconds);
        keepBest(bestCurl, seconds);
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
}

BENCHMARK(BM_curl)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_downloadAndSaveFile)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    workDir = &dir;
    writeSourceFile(dir.filePath(QStringLiteral("source.bin")));
    QProcess server;
    // The server starts before benchmark::Initialize and runs until both benchmarks finish; an
    // empty URL means no port was announced.
    sourceUrl = bench::startHttpServer(server, dir.path());
    if (sourceUrl.isEmpty()) {
        std::fprintf(stderr, "the local HTTP server did not start\n");
        return 1;
    }
    sourceUrl += QStringLiteral("source.bin");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.kill();
    server.waitForFinished();

    // Both bests are nonzero only if each benchmark ran. The ratio is our throughput over curl's:
    // curl at 0.20 s and ours at 0.25 s give 0.80, under the 0.90 target.
    if (bestOurs > 0.0 && bestCurl > 0.0) {
        const double mb = double(fileBytes) / (1 << 20);
        std::printf("download 200 MB, best of 5: downloadAndSaveFile %.0f MB/s, curl %.0f MB/s, ratio %.2f (target >= 0.90)\n",
                    mb / bestOurs, mb / bestCurl, bestCurl / bestOurs);
    }
    return 0;
}
