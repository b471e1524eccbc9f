// A model file stays loaded across runs until it is deleted or replaced, or
// memory is needed.
#include "vision/OnnxModel.h"
#include "VisionFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Removes first because QFile::copy does not overwrite an existing file; the copy then makes a new
// file, which the tests use as a replacement.
void place(const QString& fixture, const QString& path) {
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(fixturePath(fixture), path));
}

} // namespace

TEST(LoadedModel, TheSameFileGivesTheLoadedModelUntilItChanges) {
    QTemporaryDir dir;
    const QString path = dir.filePath("model.onnx");
    place("vision_classifier.onnx", path);

    const auto first = OnnxModel::load(path);
    // Loads answer shared pointers, so equality here means the very same loaded model is handed
    // back.
    EXPECT_EQ(OnnxModel::load(path), first);
    EXPECT_EQ(OnnxModel::load(dir.path() + "/./model.onnx"), first) << "one model per file, however named";

    // A new file in the entry's place (another inode) is read afresh.
    place("vision_detector.onnx", path);
    const auto replaced = OnnxModel::load(path);
    EXPECT_NE(replaced, first);
    EXPECT_TRUE(replaced->info().outputNames().contains("confidence"));
    // The first model still answers three values after its file was replaced.
    EXPECT_EQ(first->apply(filledPicture(8, 8, Qt::green)).size(), 3) << "a model in use outlives its file";

    ASSERT_TRUE(QFile::remove(path));
    EXPECT_THROW(OnnxModel::load(path), EvaluationError);

    place("vision_classifier.onnx", path);
    // Same contents as the first file, yet a new file, so a fresh model is expected.
    const auto again = OnnxModel::load(path);
    EXPECT_NE(again, first);
    OnnxModel::releaseLoaded();
    EXPECT_NE(OnnxModel::load(path), again) << "released models are read again";
}

TEST(LoadedModel, ABrokenFileIsNotKept) {
    QTemporaryDir dir;
    const QString path = dir.filePath("model.onnx");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a graph");
    }
    EXPECT_THROW(OnnxModel::load(path), EvaluationError);
    // The second load must throw too, showing the failed file left nothing loaded to hand back.
    EXPECT_THROW(OnnxModel::load(path), EvaluationError);
}
