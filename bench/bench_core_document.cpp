// Opens and saves a generated 20,000-block snippet document through the
// snippet model and, side by side, through Python's json module on the same
// file. Prints both times and their ratio.
#include "GeneratedDocument.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace quillmarsh;

namespace {

// The generated document has this many blocks, and the same count is printed in the summary line.
constexpr int blockCount = 20000;
// This count drives the loop below and also fills %1 in the Python script, so both medians come
// from the same number of rounds.
constexpr int runs = 5;

// Takes the vector by value and sorts it, then picks index size / 2, the same rule as Python's
// sorted(ts)[len(ts) // 2]; with 5 runs that is the third fastest time.
double medianMs(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("generated.json"));
    {
        // The scope closes and flushes the file before it is opened again for reading.
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(generatedDocument(blockCount).toData()) < 0)
            return 1;
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return 1;
    // The file is read once, outside the timed loop, so only parsing and serializing are timed.
    const QByteArray data = in.readAll();

    std::vector<double> ours;
    qsizetype written = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const Program p = Program::fromData(data);
        // Only the last run's size is kept, and it is the figure printed as MB written.
        written = p.toData().size();
        ours.push_back(timer.nsecsElapsed() / 1e6);
    }

    // Python times itself, so interpreter start-up is left out.
    const QString script = QStringLiteral(
        "import json, sys, time, io\n"
        "ts = []\n"
        "for _ in range(%1):\n"
        "    t = time.perf_counter()\n"
        "    with open(sys.argv[1]) as f: doc = json.load(f)\n"
        "    out = io.StringIO(); json.dump(doc, out, separators=(',', ':'))\n"
        "    ts.append(time.perf_counter() - t)\n"
        "print(sorted(ts)[len(ts) // 2] * 1000)\n").arg(runs);
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, file});
    // Python gets ten minutes at most; a timeout or a nonzero exit prints its error output and
    // fails the run.
    if (!python.waitForFinished(600000) || python.exitCode() != 0) {
        std::fprintf(stderr, "python3 failed: %s\n", python.readAllStandardError().constData());
        return 1;
    }
    const double pythonMs = python.readAllStandardOutput().trimmed().toDouble();
    const double oursMs = medianMs(ours);

    std::printf("document: %d blocks, %.1f MB read, %.1f MB written\n", blockCount, data.size() / 1e6,
                written / 1e6);
    std::printf("Program::fromData + toData   median of %d: %8.1f ms\n", runs, oursMs);
    std::printf("python3 json.load + json.dump median of %d: %8.1f ms\n", runs, pythonMs);
    std::printf("ratio ours / python: %.2f\n", oursMs / pythonMs);
    return 0;
}
