#pragma once

#include <QByteArray>
#include <QString>

namespace quillmarsh {

class CancellationToken;

// A graph file is read whole only when a run could hold it and its first
// bytes can start an ONNX graph: a file of gigabytes, or of zeros, is refused
// from its size and its first block.
class GraphFile {
public:
    GraphFile() = delete;

    // The file's bytes, exactly as many as it gave when opened. Opens nothing
    // but a regular file, and that without waiting. Throws EvaluationError,
    // its message starting with `context` (which names the file where that
    // matters), as SizedFile does (highMemoryUsage past ModelLimits::largestGraphBytes), unknownError
    // when its first bytes cannot start a graph, userCancel once `stop` is
    // cancelled.
    static QByteArray read(const QString& path, const QString& context, const CancellationToken* stop = nullptr);
};

} // namespace quillmarsh
