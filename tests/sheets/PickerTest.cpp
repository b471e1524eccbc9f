#include "sheets/CameraPicker.h"
#include "sheets/FileChooser.h"
#include "sheets/PhotoLibraryPicker.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Hands out one prepared answer per request.
class ScriptedChooser : public FileChooser {
public:
    QList<QStringList> answers;
    QStringList titles;
    void chooseImageFiles(QWidget*, const QString& title, std::function<void(QStringList)> done) override {
        titles << title;
        done(answers.isEmpty() ? QStringList() : answers.takeFirst());
    }
    void chooseFolder(QWidget*, std::function<void(QList<QUrl>)> done) override { done({}); }
};

QStringList savePictures(const QTemporaryDir& dir, int count) {
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        QImage image(10 + i, 10, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        paths << dir.filePath(QStringLiteral("p%1.png").arg(i));
        image.save(paths.last());
    }
    return paths;
}

} // namespace

TEST(PickerPhotoLibrary, SelectionOverTheLimitIsAskedAgainAndNoLimitTakesAny) {
    QTemporaryDir dir;
    const QStringList paths = savePictures(dir, 3);
    auto chooser = std::make_shared<ScriptedChooser>();
    FileChooser::setShared(chooser);
    struct Case {
        int limit;
        QList<QStringList> answers;
        int asked;
        qsizetype delivered;
    };
    const Case cases[] = {{2, {paths, paths.mid(0, 2)}, 2, 2}, {0, {paths}, 1, 3}, {1, {paths.mid(2)}, 1, 1}};
    for (const Case& k : cases) {
        chooser->answers = k.answers;
        chooser->titles.clear();
        QList<std::optional<QList<QImage>>> calls;
        auto* picker = new PhotoLibraryPicker(k.limit, [&](auto images) { calls << images; }, nullptr);
        picker->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !calls.isEmpty(); }, 5000));
        QTest::qWait(20);
        EXPECT_EQ(chooser->titles.size(), k.asked) << k.limit;
        ASSERT_EQ(calls.size(), 1);
        ASSERT_TRUE(calls[0]);
        EXPECT_EQ(calls[0]->size(), k.delivered);
        EXPECT_EQ(calls[0]->first().width(), QImage(k.answers.last().first()).width());
    }
    FileChooser::setShared(nullptr);
}

TEST(PickerCamera, CropStepDeliversTheCroppedPhotoOnce) {
    QList<std::optional<QImage>> calls;
    CameraPicker picker([&](auto image) { calls << image; });
    picker.resize(800, 600);
    picker.show();
    QImage photo(400, 300, QImage::Format_RGB32);
    photo.fill(Qt::yellow);
    picker.showCaptured(photo);
    EXPECT_EQ(picker.cropRect(), QRect(0, 0, 400, 300));
    picker.setCropRect(QRect(50, 40, 200, 100));
    QTest::mouseClick(picker.findChild<QWidget*>(QStringLiteral("usePhotoButton")), Qt::LeftButton);
    QTest::mouseClick(picker.findChild<QWidget*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    ASSERT_EQ(calls.size(), 1);
    ASSERT_TRUE(calls[0]);
    EXPECT_EQ(calls[0]->size(), QSize(200, 100));
}

TEST(PickerCamera, CancelAnswersNothingOnce) {
    int calls = 0;
    bool gotImage = false;
    CameraPicker picker([&](auto image) {
        ++calls;
        gotImage = image.has_value();
    });
    picker.show();
    QTest::mouseClick(picker.findChild<QWidget*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    picker.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(gotImage);
}
