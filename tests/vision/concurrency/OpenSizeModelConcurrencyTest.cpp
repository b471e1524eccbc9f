#include "../ReaderStandIn.h"
#include "support/TempCache.h"
#include "vision/ModelReader.h"
#include "vision/OnnxModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace quillmarsh;

TEST(OpenSizeModel, PicturesOfNewSizesAskedTogetherStartOneReaderAtATime) {
    quillmarsh::test::TempCache cache;
    // Each start notes whether another was reading then.
    quillmarsh::test::ReaderStandIn reader(
        "d=$(dirname \"$0\")\nmkdir \"$d/reading\" 2>/dev/null || echo >> \"$d/overlaps\"\nsleep 0.1\n'" +
        ModelReader::executable() + "' \"$@\"\nstatus=$?\nrmdir \"$d/reading\"\nexit $status");
    OnnxModel::releaseLoaded();
    const auto model =
        OnnxModel::load(QDir(qEnvironmentVariable("QUILLMARSH_FIXTURES")).filePath("vision_sound_detector.onnx"));
    const quint64 before = ModelReader::startedCount();
    // Two threads for each of three sizes, as pictures prepared on the pool ask.
    const QList<QSize> sizes{QSize(32, 32), QSize(64, 32), QSize(32, 64)};
    std::vector<quint64> peaks(size_t(2 * sizes.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < peaks.size(); ++i)
        threads.emplace_back([&, i] { peaks[i] = model->layerMemory(sizes[qsizetype(i) % sizes.size()]).peakBytes; });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(ModelReader::startedCount() - before, quint64(sizes.size()));
    EXPECT_FALSE(QFile::exists(QFileInfo(reader.path()).dir().filePath("overlaps"))) << "readers ran at once";
    // Each thread's peak must match the peak from the first thread that asked for the same size.
    for (size_t i = 0; i < peaks.size(); ++i)
        EXPECT_EQ(peaks[i], peaks[i % size_t(sizes.size())]);
}
