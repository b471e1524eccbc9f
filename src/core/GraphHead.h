#pragma once

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace quillmarsh {

// What the first bytes of a file tell about whether it can be an ONNX graph,
// so that a file of zeros or text is refused before it is copied or read
// whole.
class GraphHead {
public:
    GraphHead() = delete;

    // How much of a file's start is looked at.
    static constexpr qint64 bytes = 4096;

    // Why the first bytes of a file of `fileSize` bytes cannot start an ONNX
    // graph (a ModelProto): a field no protobuf writer gives, one of the
    // model's fields in another wire type, a length past the file's end.
    // Nothing when they can; `head` is as much of the file's start as is read.
    static std::optional<QString> whyNoStart(QByteArrayView head, qint64 fileSize);
};

} // namespace quillmarsh
