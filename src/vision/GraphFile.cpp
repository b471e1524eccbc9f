#include "vision/GraphFile.h"

#include "core/Continuation.h"
#include "core/EvaluationError.h"
#include "core/FileDescriptor.h"
#include "core/ModelLimits.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillmarsh {

namespace {

// How much of the file's start is looked at before the rest is read, and
// how much is read between two looks at the stop.
constexpr qint64 headBytes = 4096;
constexpr qint64 chunkBytes = 16 << 20;

// The wire type each field of ModelProto is written in (onnx.proto).
int modelFieldWireType(quint64 field) {
    switch (field) {
    case 1: // ir_version
    case 5: // model_version
        return 0;
    case 2: case 3: case 4: case 6: case 7: case 8: // names, doc_string, graph, opset_import
    case 14: case 20: case 25: // metadata_props, training_info, functions
        return 2;
    default:
        return -1; // unknown: skipped by the importer, whatever its type
    }
}

std::optional<quint64> readVarint(QByteArrayView bytes, qsizetype& at) {
    quint64 value = 0;
    for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
    return std::nullopt;
}

ssize_t readGraphBytes(int fd, char* into, qint64 size) {
    ssize_t count;
    while ((count = ::read(fd, into, size_t(size))) < 0 && errno == EINTR) {
    }
    return count;
}

} // namespace

std::optional<QString> GraphFile::whyNoGraphStart(QByteArrayView head, qint64 fileSize) {
    if (fileSize == 0)
        return QStringLiteral("the file is empty");
    qsizetype at = 0;
    // Whole fields within the head; the last may go on past it.
    while (at < head.size()) {
        const qsizetype start = at;
        const std::optional<quint64> tag = readVarint(head, at);
        if (!tag)
            return at < head.size() ? std::optional<QString>(QStringLiteral("byte %1 starts no field").arg(start))
                                    : std::nullopt;
        const quint64 field = *tag >> 3;
        const int wireType = int(*tag & 7);
        if (field == 0 || field > (quint64(1) << 29) - 1 || wireType == 3 || wireType == 4 || wireType > 5)
            return QStringLiteral("byte %1 starts no field of a graph").arg(start);
        const int expected = modelFieldWireType(field);
        if (expected >= 0 && expected != wireType)
            return QStringLiteral("byte %1 starts field %2 in wire type %3, which a graph writes in type %4")
                .arg(start)
                .arg(field)
                .arg(wireType)
                .arg(expected);
        if (wireType == 0) {
            if (!readVarint(head, at) && at < head.size())
                return QStringLiteral("the field at byte %1 has no end").arg(start);
        } else if (wireType == 2) {
            const std::optional<quint64> length = readVarint(head, at);
            if (!length)
                return at < head.size() ? std::optional<QString>(QStringLiteral("the field at byte %1 has no length").arg(start))
                                        : std::nullopt;
            if (*length > quint64(fileSize - at))
                return QStringLiteral("the field at byte %1 is %2 bytes long, past the file's end").arg(start).arg(*length);
            at += qsizetype(std::min<quint64>(*length, quint64(head.size())));
        } else {
            at += wireType == 1 ? 8 : 4;
        }
    }
    return std::nullopt;
}

QByteArray GraphFile::read(const QString& path, const QString& context, const CancellationToken* stop) {
    const auto failure = [&](const QString& why) {
        return EvaluationError::unknownError(context + QStringLiteral("cannot read ") + path + QStringLiteral(": ") + why);
    };
    const FileDescriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0)
        throw failure(qt_error_string(errno));
    if (!S_ISREG(status.st_mode))
        throw failure(QStringLiteral("it is not a regular file"));
    const qint64 size = status.st_size;
    if (size > ModelLimits::largestGraphBytes)
        throw EvaluationError::highMemoryUsage(context + QStringLiteral("the file holds %1 bytes; a run can hold a "
                                                                        "graph of at most %2 bytes")
                                                             .arg(size)
                                                             .arg(ModelLimits::largestGraphBytes));
    QByteArray bytes(std::min(size, headBytes), Qt::Uninitialized);
    qint64 got = 0;
    const auto fill = [&] {
        while (got < bytes.size()) {
            if (stop)
                stop->check();
            const ssize_t count = readGraphBytes(file.get(), bytes.data() + got, std::min(chunkBytes, bytes.size() - got));
            if (count < 0)
                throw failure(qt_error_string(errno));
            if (count == 0)
                throw failure(QStringLiteral("it ended at %1 of the %2 bytes it held when opened").arg(got).arg(size));
            got += count;
        }
    };
    fill();
    // The head is in: a file that cannot start a graph is read no further.
    if (const std::optional<QString> why = whyNoGraphStart(bytes, size))
        throw EvaluationError::unknownError(context + QStringLiteral("the file is not an ONNX graph: ") + *why);
    bytes.resize(size);
    fill();
    // A whole block: some kernel files read only in steps of several bytes.
    char past[4096];
    const ssize_t more = readGraphBytes(file.get(), past, sizeof past);
    if (more > 0)
        throw failure(QStringLiteral("it reads past the %1 bytes it gave when opened").arg(size));
    return bytes;
}

} // namespace quillmarsh
