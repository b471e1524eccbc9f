#pragma once

#include "core/ModelLimits.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh {

class CancellationToken;

// OpenCV's importer can crash, corrupt the heap or fill memory on a small
// hostile graph before our code regains control. So a graph the process has
// not read before is first read by quillmarsh-model-reader in a child process
// under the run's address-space allowance and a limit on the CPU time it
// spends (with a far wider one on wall-clock time, against a reader that makes
// no progress), so that a busy machine does not refuse a sound graph; only a graph that
// passed there is imported here. A verdict the reader reached (its answer, or
// its own crash, which it tells before it ends) is remembered by the graph's
// content and the reader's build, in memory and in the cache folder; a reader
// killed from outside, by any signal, one that could not start, ran out of
// time or was stopped answers that attempt only. Concurrent checks of the
// same graph wait for one reader.
class ModelReader {
public:
    // What the reader may take: what a run may use, and how long it may read.
    static constexpr quint64 addressSpaceLimit = ModelLimits::readerAddressSpace;
    struct TimeLimits {
        // The reader's own CPU time (all its threads): what reading costs,
        // whatever else the machine runs. The largest graph that passes
        // (about 1.3 GB) costs 35-65 s of it. Where the reader's CPU time
        // cannot be read, the same number of seconds bounds its wall-clock
        // time instead, and the message says which was counted.
        int cpuSeconds = 300;
        // Wall-clock time: reached only by a reader that makes no progress
        // (stopped, or waiting for what never comes) on any machine busy
        // enough to refuse nothing else.
        int wallSeconds = 1800;
    };
    static TimeLimits timeLimits();
    // For the tests: limits small enough to be reached; answers the previous ones.
    static TimeLimits setTimeLimits(TimeLimits limits);
    // For the tests: readers' CPU clocks read as if they could not be;
    // answers the previous setting.
    static bool setCpuClockUnreadable(bool unreadable);
    // The most of a reason the reader gives that is kept, in bytes: the
    // importer quotes names the graph chooses, of any length. What the reader
    // writes to standard error reaches the log cut to this, cleaned too.
    static constexpr int reasonBytes = 4096;

    // Reads `bytes` in the reader (importing them, then, when `inputShapes`
    // are given, one per graph input in order, working out the layers' shapes
    // for them as LayerBuffers does) unless the verdict is known. The reader
    // streams them from a pipe, as it would read a file: it holds no second
    // copy of the graph. Throws EvaluationError when the graph could not be
    // read safely: highMemoryUsage at the memory limit, unknownError for the
    // reader's crash, and unknownError too when the reader reached no verdict
    // (missing, not started, killed, out of time), the message starting with
    // `context` (e.g. "cannot load model: "); userCancel within a tenth of a
    // second of `stop`, ending the reader (a check of the same graph that was
    // not stopped starts one again). Answers OpenCV's reason when it refused
    // the graph or its shapes, nullopt when it passed.
    static std::optional<QString> check(const QString& context, const QByteArray& bytes,
                                        const std::vector<std::vector<int>>& inputShapes = {},
                                        const CancellationToken* stop = nullptr);
    // The shape of a float picture input [1,3,H,W] of `size`.
    static std::vector<int> pictureShape(QSize size);

    // The reader beside the running executable, else the one named by
    // useReader(); throws EvaluationError unknownError when there is none.
    static QString executable();
    // Names the reader of a program that does not sit beside one: the tests
    // and benchmarks are linked with the build tree's (BuildTreeReader.cpp).
    // The application never names one: it runs only the reader beside it.
    static void useReader(const QString& path);

    // How many reader processes this process has started.
    static quint64 startedCount();
    // How many checks wait for the reader another check of their graph started.
    static int waitingCount();
};

} // namespace quillmarsh
