#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace quillmarsh {

class CancellationToken;

// A graph file is read whole only when a run could hold it and its first
// bytes can start an ONNX graph: a file of gigabytes, or of zeros, is refused
// from its size and its first block.
class GraphFile {
public:
    GraphFile() = delete;

    // The file's bytes, exactly as many as it gave when opened. Throws
    // EvaluationError, its message starting with `context`: highMemoryUsage
    // when the file is larger than ModelLimits::largestGraphBytes; unknownError
    // when it is no regular file, cannot be read, cannot start a graph, or
    // reads short of or past its size; userCancel once `stop` is cancelled.
    static QByteArray read(const QString& path, const QString& context, const CancellationToken* stop = nullptr);

    // Why the first bytes of a file of `fileSize` bytes cannot start an ONNX
    // graph (a ModelProto): a field no protobuf writer gives, one of the
    // model's fields in another wire type, a length past the file's end.
    // Nothing when they can; `head` is as much of the file's start as is read.
    static std::optional<QString> whyNoGraphStart(QByteArrayView head, qint64 fileSize);
};

} // namespace quillmarsh
