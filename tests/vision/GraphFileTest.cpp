#include "VisionFixtures.h"

#include "core/Continuation.h"
#include "core/GraphHead.h"
#include "core/ModelLimits.h"
#include "support/Sanitizers.h"
#include "vision/GraphFile.h"
#include "vision/OnnxModel.h"
#include "vision/VisionRuntimeImplementation.h"

#include <QFile>
#include <QTemporaryDir>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// A file of `size` bytes that takes no room on disk past `head`: zeros.
QString sparseFile(const QTemporaryDir& dir, const QString& name, qint64 size, const QByteArray& head = {}) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(head) == head.size() && file.resize(size));
    return path;
}

// The peak resident memory of this process, from /proc/self/status.
quint64 peakResidentBytes() {
    for (const QByteArray& line : readFile(QStringLiteral("/proc/self/status")).split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toULongLong() << 10;
    return 0;
}

} // namespace

TEST(GraphHead, TheFirstBytesTellAFileThatCannotStartAGraph) {
    const QByteArray graph = readFile(fixturePath(QStringLiteral("vision_classifier.onnx")));
    ASSERT_FALSE(graph.isEmpty());
    const struct {
        QByteArray head;
        qint64 size;
        std::optional<QString> why;
    } cases[] = {
        {graph, graph.size(), std::nullopt},
        {graph.left(100), graph.size(), std::nullopt}, // the rest not read yet
        {QByteArray(4096, '\0'), qint64(3) << 30, QStringLiteral("byte 0 starts no field of a graph")},
        {"hello, world", 12, QStringLiteral("byte 2 starts no field of a graph")},
        {QByteArray("\x38\x01", 2), 2, QStringLiteral("byte 0 starts field 7 in wire type 0, which a graph writes in type 2")},
        {QByteArray("\x3a\xff\x01", 3), 3, QStringLiteral("the field at byte 0 is 255 bytes long, past the file's end")},
        {{}, 0, QStringLiteral("the file is empty")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GraphHead::whyNoStart(c.head, c.size), c.why) << c.head.left(16).toHex().toStdString();
}

// A file no run could hold is refused from its size, a file of zeros from its
// first block: neither is read whole (a sparse file here, so no gigabytes are
// written). The large one starts as a graph can, so only its size refuses it:
// the reader could not judge it, yet it was read whole before.
TEST(GraphFile, AFileARunCannotHoldOrThatStartsNoGraphIsNotReadWhole) {
    QTemporaryDir dir;
    // One text field (7) as long as the rest of the file: 2,047 MiB in all.
    const QString tooLarge = sparseFile(dir, QStringLiteral("large.onnx"), qint64(2047) << 20,
                                        QByteArray("\x3a\xfa\xff\xbf\xff\x07", 6));
    QFile large(tooLarge);
    ASSERT_TRUE(large.open(QIODevice::ReadOnly));
    ASSERT_EQ(GraphHead::whyNoStart(large.read(GraphHead::bytes), large.size()), std::nullopt);
    const QString zeros = sparseFile(dir, QStringLiteral("zeros.onnx"), qint64(1) << 30);
    [[maybe_unused]] const quint64 peakBefore = peakResidentBytes();

    const EvaluationError refused = thrownError([&] { OnnxModel::load(tooLarge); });
    EXPECT_EQ(refused.errorCase(), EvaluationError::Case::highMemoryUsage);
    EXPECT_EQ(refused.message(), QStringLiteral("cannot load model: the file is 2,147 MB, larger than a run can hold: "
                                                "a model file may be at most 1,288 MB"));
    EXPECT_EQ(thrownError([&] { VisionRuntimeImplementation().modelLoadFailure(tooLarge); }).errorCase(),
              EvaluationError::Case::highMemoryUsage);

    const EvaluationError noGraph = thrownError([&] { OnnxModel::load(zeros); });
    EXPECT_EQ(noGraph.errorCase(), EvaluationError::Case::unknownError);
    EXPECT_EQ(noGraph.message(),
              QStringLiteral("cannot load model: the file is not an ONNX graph: byte 0 starts no field of a graph"));
    EXPECT_EQ(VisionRuntimeImplementation().modelLoadFailure(zeros),
              QStringLiteral("the file is not an ONNX graph: byte 0 starts no field of a graph"));
#ifndef QUILLMARSH_UNDER_ASAN
    EXPECT_LT(peakResidentBytes() - peakBefore, quint64(64) << 20);
#endif
}

TEST(GraphFile, AGraphIsReadAsItIsUnlessStopped) {
    const QString path = fixturePath(QStringLiteral("vision_classifier.onnx"));
    EXPECT_EQ(GraphFile::read(path, QString()), readFile(path));
    CancellationToken stop;
    stop.cancel();
    EXPECT_EQ(thrownError([&] { GraphFile::read(path, QString(), &stop); }).errorCase(),
              EvaluationError::Case::userCancel);
}
