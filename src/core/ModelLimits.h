#pragma once

#include "core/GraphHead.h"
#include "core/MemoryInfo.h"

#include <QString>
#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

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
    // The largest graph file a run may hold: the largest the reader can judge
    // in its address space, where it holds the bytes, the parsed message and
    // the constants made from it (bench/reader_largest_graph.sh: 1,293 MB
    // passes, 1,325 MB does not). A larger file is never read whole.
    static constexpr qint64 largestGraphBytes =
        std::min<qint64>(qint64(readerAddressSpace / 10 * 3), protobufMessageBytes);
    // An archive holds a pipeline's graphs, which a run holds together.
    static constexpr qint64 largestArchiveBytes = qint64(MemoryInfo::budget);

    // The largest file a model of this URL may come in: a graph (".onnx",
    // ".mlmodel") or an archive (".zip"); endings compare without regard to case.
    static qint64 largestModelFile(const QString& url) {
        return isArchive(url) ? largestArchiveBytes : largestGraphBytes;
    }

    // What the first bytes of a model file of this URL must show, for
    // CommonUtility::downloadAndSaveFile: a graph's that they can start an
    // ONNX graph, an archive's that they start a ZIP archive (its entries are
    // judged when it is unpacked).
    static std::function<std::optional<QString>(QByteArrayView, qint64)> modelFileHead(const QString& url) {
        if (isArchive(url))
            return [](QByteArrayView head, qint64 size) -> std::optional<QString> {
                if (size == 0)
                    return QStringLiteral("it is not a ZIP archive: the file is empty");
                // An entry's header, or the end record of an archive without entries.
                if (!head.startsWith(QByteArrayView("PK\x03\x04", 4)) && !head.startsWith(QByteArrayView("PK\x05\x06", 4)))
                    return QStringLiteral("it is not a ZIP archive: it does not start as one");
                return std::nullopt;
            };
        return [](QByteArrayView head, qint64 size) -> std::optional<QString> {
            if (const std::optional<QString> why = GraphHead::whyNoStart(head, size))
                return QStringLiteral("it is not an ONNX graph: ") + *why;
            return std::nullopt;
        };
    }

private:
    static bool isArchive(const QString& url) { return url.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive); }
};

} // namespace quillmarsh
