#pragma once

#include "core/MemoryInfo.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <optional>
#include <vector>

namespace quillmarsh {

// OpenCV's importer can crash, corrupt the heap or fill memory on a small
// hostile graph before our code regains control. So a graph the process has
// not read before is first read by quillmarsh-model-reader in a child process
// under the run's address-space allowance and a time limit; only a graph that
// passed there is imported here. The verdict is remembered by the graph's
// content, in memory and in the cache folder, refusals too (the time limit's
// in memory only); concurrent checks of the same graph wait for one reader.
class ModelReader {
public:
    // What the reader may take: what a run may use, and how long it may read.
    static constexpr quint64 addressSpaceLimit = MemoryInfo::budget / 2;
    static constexpr int timeLimitSeconds = 30;

    // Reads `bytes` in the reader (importing them, then, when `inputShapes`
    // are given, one per graph input in order, working out the layers' shapes
    // for them as LayerBuffers does) unless the verdict is known. Throws
    // EvaluationError when the graph could not be read safely: highMemoryUsage
    // at the memory limit, unknownError for a signal, the time limit or a
    // missing reader, the message starting with `context` (e.g. "cannot load
    // model: "). Answers OpenCV's reason when it refused the graph or its
    // shapes, nullopt when it passed.
    static std::optional<QString> check(const QString& context, const QByteArray& bytes,
                                        const std::vector<std::vector<int>>& inputShapes = {});
    // The shape of a float picture input [1,3,H,W] of `size`.
    static std::vector<int> pictureShape(QSize size);

    // The reader beside the running executable, else the one of the build
    // tree; throws EvaluationError unknownError naming both when neither exists.
    static QString executable();

    // How many reader processes this process has started.
    static quint64 startedCount();
};

} // namespace quillmarsh
