#pragma once

#include "core/MemoryInfo.h"

#include <QString>
#include <algorithm>
#include <limits>

namespace quillmarsh {

// What a run can hold of a model file, known from its size before any of it
// is read.
class ModelLimits {
public:
    ModelLimits() = delete;

    // The model reader's address space: half of what a run may use.
    static constexpr quint64 readerAddressSpace = MemoryInfo::budget / 2;
    // protobuf parses no message past 2 GiB, the importer's whole graph one.
    static constexpr qint64 protobufMessageBytes = std::numeric_limits<int>::max();
    // The largest graph file a run may hold: the reader holds it whole.
    static constexpr qint64 largestGraphBytes = std::min<qint64>(qint64(readerAddressSpace), protobufMessageBytes);
    // An archive holds a pipeline's graphs, which a run holds together.
    static constexpr qint64 largestArchiveBytes = qint64(MemoryInfo::budget);

    // The largest file a model of this URL may come in: a graph (".onnx",
    // ".mlmodel") or an archive (".zip"); endings compare without regard to case.
    static qint64 largestModelFile(const QString& url) {
        return url.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive) ? largestArchiveBytes : largestGraphBytes;
    }
};

} // namespace quillmarsh
