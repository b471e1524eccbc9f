/*
 * Tests the picture sources: a photo-library picker that gets its files from a scripted chooser,
 * and a camera picker run without real camera hardware. Each library test installs ScriptedChooser
 * with FileChooser::setShared and clears it at the end, so the picker asks it instead of opening a
 * dialog. The chooser hands out its queued answers in order and records each title it was asked
 * with. The camera tests check that the picker's callback answers exactly once, whether the person
 * cancels, uses a cropped photo, or cancels twice.
 */
#include "sheets/CameraPicker.h"
#include "sheets/FileChooser.h"
#include "sheets/PhotoLibraryPicker.h"

#include <QFile>
#include <QLabel>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Hands out one prepared answer per request.
class ScriptedChooser : public FileChooser {
public:
    // Queued answers, one per request; once the queue is empty, each further request gets an empty
    // list.
    QList<QStringList> answers;
    // Every title passed in, so a test can count how many times the picker asked.
    QStringList titles;
    // Answers synchronously, inside the call, so the picker's continuation runs before
    // chooseImageFiles returns.
    void chooseImageFiles(QWidget*, const QString& title, std::function<void(QStringList)> done) override {
        titles << title;
        done(answers.isEmpty() ? QStringList() : answers.takeFirst());
    }
    // Folder choice is not scripted here: it reports an empty selection at once.
    void chooseFolder(QWidget*, std::function<void(QList<QUrl>)> done) override { done({}); }
};

// Writes count PNG files named p0.png, p1.png and so on, with widths 10, 11, 12 and so on. A test
// can tell from an image's width which file it was read from. The save result is not checked.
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
    // Each case gives the limit, the chooser's successive answers, how many times the chooser must
    // be asked, and how many images must arrive. With limit 2, the first answer of three files is
    // over the limit, so the picker asks again and takes the two-file answer. Limit 0 takes all
    // three at once. Limit 1 takes just p2.png.
    const Case cases[] = {{2, {paths, paths.mid(0, 2)}, 2, 2}, {0, {paths}, 1, 3}, {1, {paths.mid(2)}, 1, 1}};
    for (const Case& k : cases) {
        chooser->answers = k.answers;
        chooser->titles.clear();
        QList<std::optional<QList<QImage>>> calls;
        // The second callback argument, the failure, is ignored; only the delivered list is
        // recorded.
        auto* picker = new PhotoLibraryPicker(k.limit, [&](auto images, auto) { calls << images; }, nullptr);
        picker->start();
        // Images are read asynchronously, so the test waits up to 5 seconds for the first
        // callback.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !calls.isEmpty(); }, 5000));
        // A short extra wait lets any second callback arrive before the call count is checked.
        QTest::qWait(20);
        EXPECT_EQ(chooser->titles.size(), k.asked) << k.limit;
        ASSERT_EQ(calls.size(), 1);
        ASSERT_TRUE(calls[0]);
        EXPECT_EQ(calls[0]->size(), k.delivered);
        // Matching widths shows the images come from the last answer: with limit 2 the first image
        // is p0.png, 10 wide, and with limit 1 it is p2.png, 12 wide.
        EXPECT_EQ(calls[0]->first().width(), QImage(k.answers.last().first()).width());
    }
    FileChooser::setShared(nullptr);
}

TEST(PickerPhotoLibrary, LargePhotosAreReadAndUnreadableOnesFailNamingTheFile) {
    QTemporaryDir dir;
    const QString large = dir.filePath("large.jpg");
    {
        QImage photo(8000, 6000, QImage::Format_RGB888); // 48 megapixels, over Qt's own 128 MB limit
        photo.fill(Qt::darkGreen);
        ASSERT_TRUE(photo.save(large, "JPEG", 50));
    }
    // The picker is expected to fail on this file, and its name must appear in the failure
    // message.
    const QString broken = dir.filePath("broken.png");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\x89PNG\r\n\x1a\n not really");
    file.close();

    auto chooser = std::make_shared<ScriptedChooser>();
    FileChooser::setShared(chooser);
    struct Outcome {
        std::optional<QList<QImage>> pictures;
        std::optional<EvaluationError> failure;
    };
    // Queues one answer, runs a fresh picker with no limit, and waits up to 30 seconds for its
    // callback. If no callback came, it returns an outcome with neither pictures nor a failure.
    const auto pick = [&](const QStringList& paths) {
        chooser->answers = {paths};
        std::optional<Outcome> outcome;
        auto* picker = new PhotoLibraryPicker(0, [&](auto pictures, auto failure) {
            outcome = Outcome{pictures, failure};
        }, nullptr);
        picker->start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 30000));
        return outcome.value_or(Outcome{});
    };

    const Outcome read = pick({large});
    ASSERT_TRUE(read.pictures) << (read.failure ? read.failure->fullDescription().toStdString() : "");
    EXPECT_EQ(read.pictures->first().size(), QSize(8000, 6000));

    // One unreadable file fails the whole selection: no pictures are delivered, even though
    // large.jpg alone was read above.
    const Outcome failed = pick({large, broken});
    EXPECT_FALSE(failed.pictures);
    ASSERT_TRUE(failed.failure);
    EXPECT_EQ(failed.failure->errorCase(), EvaluationError::Case::unknownError);
    EXPECT_TRUE(failed.failure->message().contains("broken.png")) << failed.failure->message().toStdString();

    // An empty selection answers with neither pictures nor a failure, which is how a cancel
    // arrives.
    const Outcome cancelled = pick({});
    EXPECT_FALSE(cancelled.pictures);
    EXPECT_FALSE(cancelled.failure);
    FileChooser::setShared(nullptr);
}

TEST(PickerCamera, WithoutACameraTheMessageStaysUntilThePersonCancels) {
    // Runs only where there is no default video input, since the no-camera message is what is
    // checked.
    if (!QMediaDevices::defaultVideoInput().isNull())
        GTEST_SKIP() << "this machine has a camera";
    int calls = 0;
    bool gotImage = true;
    CameraPicker picker([&](auto image) {
        ++calls;
        gotImage = image.has_value();
    });
    picker.resize(800, 600);
    picker.show();
    picker.start();
    // Gives start a moment to find no camera and show its message.
    QTest::qWait(50);
    auto* message = picker.findChild<QLabel*>(QStringLiteral("cameraMessage"));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(), "No camera is available.");
    EXPECT_EQ(calls, 0) << "nothing is answered before the person closes the picker";
    // Cancel is the only way out here; it answers once, with no image.
    QTest::mouseClick(picker.findChild<QWidget*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(gotImage);
}

TEST(PickerCamera, CropStepDeliversTheCroppedPhotoOnce) {
    QList<std::optional<QImage>> calls;
    CameraPicker picker([&](auto image) { calls << image; });
    picker.resize(800, 600);
    picker.show();
    QImage photo(400, 300, QImage::Format_RGB32);
    photo.fill(Qt::yellow);
    // showCaptured skips capturing, so this test does not need a camera. The crop starts as the
    // whole 400 by 300 photo. Setting it to 200 by 100 at (50, 40) and pressing Use Photo delivers
    // an image of the crop's size. The later Cancel click must not answer a second time.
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
    // Cancelling a second time, first by button and then by a direct call, still gives a single
    // answer.
    picker.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(gotImage);
}
