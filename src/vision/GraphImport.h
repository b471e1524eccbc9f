#pragma once

#include "core/FileDescriptor.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

namespace quillmarsh {

class CancellationToken;

// How a graph gets into this process: checked by the model reader first
// (ModelReader), then imported by OpenCV from a private copy of exactly the
// bytes that passed, so that the importer's copy is the only one held.
class GraphImport {
public:
    GraphImport() = delete;

    // Exactly the bytes a check passed, for the importer to read by a path
    // while this process holds no copy of them (the importer builds the
    // graph's constants beside its own copy of the file): an unlinked file of
    // this process's own in the cache folder, which nothing else can name or
    // change. Where none can be written (a full disk) the bytes stay in
    // memory and path() is empty.
    class PrivateCopy {
    public:
        explicit PrivateCopy(QByteArray bytes);
        PrivateCopy(const PrivateCopy&) = delete;
        PrivateCopy& operator=(const PrivateCopy&) = delete;

        // "/proc/self/fd/N", or empty while the bytes are in memory.
        std::string path() const;
        // The bytes again; throws EvaluationError when they cannot be read back.
        QByteArray bytes() const;

    private:
        FileDescriptor m_fd;
        qint64 m_size = 0;
        QByteArray m_bytes;
    };

    struct Imported {
        cv::dnn::Net net;
        std::unique_ptr<PrivateCopy> graph; // kept by a graph whose other sizes the reader checks later
    };

    // Has `bytes` read by the model reader (its layers' shapes worked out at
    // `inputShapes`, as ModelReader::check takes them) while the private copy
    // is written, then imports the graph from the copy; `bytes` is emptied
    // once the copy holds them. Throws EvaluationError unknownError, the
    // message starting with `context`, with the reader's or the importer's
    // reason to refuse the graph, and as ModelReader::check does.
    // `stop` ends the reader's check as ModelReader::check does.
    static Imported checkAndImport(const QString& context, QByteArray& bytes,
                                   const std::vector<std::vector<int>>& inputShapes,
                                   const CancellationToken* stop = nullptr);

    // Imports a graph that passed the reader from its private copy. Throws
    // cv::Exception as OpenCV's importer does.
    static cv::dnn::Net importGraph(const PrivateCopy& graph);
};

} // namespace quillmarsh
