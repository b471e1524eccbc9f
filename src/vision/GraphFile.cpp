#include "vision/GraphFile.h"

#include "core/Continuation.h"
#include "core/EvaluationError.h"
#include "core/GraphHead.h"
#include "core/ModelLimits.h"
#include "core/SizedFile.h"
#include "core/StopWait.h"

namespace quillmarsh {

namespace {

// How much is read between two looks at the stop.
constexpr qint64 chunkBytes = 16 << 20;

QByteArray readGraph(const QString& path, const CancellationToken* stop) {
    SizedFile file(path, ModelLimits::largestGraphBytes, QStringLiteral("the file"));
    const qint64 size = file.size();
    QByteArray bytes(std::min(size, GraphHead::bytes), Qt::Uninitialized);
    const auto fill = [&] {
        while (file.readSoFar() < bytes.size()) {
            heedStop(stop);
            file.readExactly(bytes.data() + file.readSoFar(), std::min(chunkBytes, bytes.size() - file.readSoFar()));
        }
    };
    fill();
    if (bytes.size() == size)
        file.requireEnd(); // a file of the kernel's that says 0 bytes is not judged as empty
    // The head is in: a file that cannot start a graph is read no further.
    if (const std::optional<QString> why = GraphHead::whyNoStart(bytes, size))
        throw EvaluationError::unknownError(QStringLiteral("the file is not an ONNX graph: ") + *why);
    bytes.resize(size);
    fill();
    file.requireEnd();
    return bytes;
}

} // namespace

QByteArray GraphFile::read(const QString& path, const QString& context, const CancellationToken* stop) {
    try {
        return readGraph(path, stop);
    } catch (const EvaluationError& error) {
        if (error.errorCase() == EvaluationError::Case::userCancel)
            throw;
        throw EvaluationError(error.errorCase(), context + error.message());
    }
}

} // namespace quillmarsh
