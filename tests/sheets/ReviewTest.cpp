/*
 * Tests the observation review flow. ObservationReviewModel holds the pictures, one observation
 * list per picture, a confidence threshold and a completion callback. ObservationReviewSheet
 * displays it, and clicking a box opens an ObservationDetailView over an ObservationDetailModel to
 * edit that one observation. The tests check how normalized boxes map to view pixels, which pages
 * count as styled, and that OK, Cancel or Escape answers the callback only once. They also check
 * how the editor reorders labels and logs a failing handler, and how pictures are saved to folders
 * and to the photo library. Observations are shared pointers, so the editor's changes show through
 * the test's own pointers.
 */
#include "core/ImageSaver.h"
#include "support/LogCapture.h"
#include "sheets/ObservationReviewSheet.h"
#include "vision/ObservationDetailModel.h"
#include "sheets/ObservationDetailView.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// A single-color RGB32 image, so pixel colors can be compared exactly after saving and reloading.
QImage opaqueImage(QSize size, QColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Builds an object observation whose labels keep the given order; an empty list gives an
// observation with no labels.
std::shared_ptr<RecognizedObjectObservation> object(float confidence, QRectF box, QStringList labels) {
    auto o = std::make_shared<RecognizedObjectObservation>();
    o->confidence = confidence;
    o->boundingBox = box;
    for (const QString& identifier : labels) {
        auto label = std::make_shared<ClassificationObservation>();
        label->identifier = identifier;
        o->labels << label;
    }
    return o;
}

// A null text adds no candidate, which is how the editor's NULL display is reached; an empty but
// non-null string would still add one.
std::shared_ptr<RecognizedTextObservation> textLine(float confidence, QRectF box, QString text) {
    auto o = std::make_shared<RecognizedTextObservation>();
    o->confidence = confidence;
    o->boundingBox = box;
    if (!text.isNull())
        o->candidates << RecognizedText{text, confidence};
    return o;
}

// Label identifiers in their current order, used to check what the editor's save swapped.
QStringList labelsOf(const RecognizedObjectObservation& o) {
    QStringList ids;
    for (const auto& l : o.labels)
        ids << l->identifier;
    return ids;
}

// One completion callback call: an error for a cancel, or the returned lists for OK.
struct Outcome {
    std::optional<EvaluationError> error;
    std::optional<ObservationLists> lists;
};

} // namespace

TEST(ReviewBoxes, PlacedFromTheLowerLeftWithCaptionsAboveTheThreshold) {
    const auto placed = object(0.9f, QRectF(0.1, 0.0, 0.5, 0.25), {"cat", "dog"});
    const auto unlabeled = object(0.9f, QRectF(0, 0.5, 0.5, 0.5), {});
    const auto text = textLine(0.9f, QRectF(0.5, 0.5, 0.5, 0.5), "EXIT");
    const auto atThreshold = object(0.3f, QRectF(0, 0, 1, 1), {"x"});
    auto classification = std::make_shared<ClassificationObservation>();
    classification->confidence = 1.0f;
    // Boxes are normalized with the origin at the lower left, and the view is 200 by 100. The
    // first box, minX 0.1, minY 0, width 0.5, height 0.25, becomes x 20, width 100, height 25, and
    // y = 100 − (0 + 0.25)·100 = 75. The object at confidence 0.3, equal to the threshold, and the
    // bare classification give no box, leaving three.
    const auto boxes = ObservationReviewModel::boxes({placed, unlabeled, text, atThreshold, classification}, 0.3,
                                                          QSizeF(200, 100));
    ASSERT_EQ(boxes.size(), 3);
    EXPECT_EQ(boxes[0].rect, QRectF(20, 75, 100, 25)); // minY 0 touches the bottom edge
    EXPECT_EQ(boxes[0].caption, QStringLiteral("cat"));
    // An object with no labels is captioned NULL.
    EXPECT_EQ(boxes[1].caption, QStringLiteral("NULL"));
    EXPECT_EQ(boxes[2].caption, QStringLiteral("EXIT"));
    // A text line is captioned with its text, but the caption is not shown.
    EXPECT_FALSE(boxes[2].captionVisible);
    // A threshold of 1.0 drops both 0.9 observations.
    EXPECT_TRUE(ObservationReviewModel::boxes({placed, text}, 1.0, QSizeF(10, 10)).isEmpty());
}

TEST(ReviewModel, StyledPagesNeedOnlyPixelBuffers) {
    auto styled = std::make_shared<PixelBufferObservation>();
    styled->pixelBuffer = opaqueImage({8, 8}, Qt::magenta);
    const auto other = object(0.5f, {}, {});
    ObservationReviewModel model({opaqueImage({4, 4}, Qt::red), opaqueImage({4, 4}, Qt::red), opaqueImage({4, 4}, Qt::red)},
                                      {{styled}, {styled, other}, {}}, 0.1, {});
    // Page 0, whose list is a single pixel-buffer observation, is styled and shows that buffer. A
    // list mixing in another kind of observation, an empty list, and an index past the end are not
    // styled.
    EXPECT_TRUE(model.isStyled(0));
    EXPECT_EQ(model.styledImage(0).pixelColor(0, 0), QColor(Qt::magenta));
    EXPECT_FALSE(model.isStyled(1));
    EXPECT_FALSE(model.isStyled(2));
    EXPECT_FALSE(model.isStyled(7)); // a page without a list
}

TEST(ReviewModel, OkHandsBackEveryListUnchangedAndOnlyTheFirstPressCounts) {
    const auto low = object(0.1f, {}, {"a"});
    auto classification = std::make_shared<ClassificationObservation>();
    const ObservationLists lists{{low, classification}, {}};
    QList<Outcome> outcomes;
    ObservationReviewModel model({opaqueImage({4, 4}, Qt::red), opaqueImage({4, 4}, Qt::red)}, lists, 0.5,
                                      [&](auto error, auto returned) { outcomes.append({error, returned}); });
    ObservationReviewSheet view(&model);
    view.show();
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    // After OK, a later cancel on the model must not call back again.
    model.cancel();
    ASSERT_EQ(outcomes.size(), 1);
    EXPECT_FALSE(outcomes[0].error);
    // The object below the 0.5 threshold and the classification are returned too: OK hands back
    // the lists exactly as given.
    EXPECT_EQ(*outcomes[0].lists, lists);
    EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("cancelButton"))->isEnabled());
}

TEST(ReviewModel, CancelReportsTheUserCancelEvenWithoutPictures) {
    QList<Outcome> outcomes;
    // With no pictures and no lists, cancel still answers with a userCancel error and no lists.
    ObservationReviewModel model({}, {}, 0.5, [&](auto error, auto lists) { outcomes.append({error, lists}); });
    ObservationReviewSheet view(&model);
    view.show();
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    ASSERT_EQ(outcomes.size(), 1);
    EXPECT_EQ(outcomes[0].error->fullDescription(), QStringLiteral("userCancel(\"user clicked cancel in confirmer view\")"));
    EXPECT_FALSE(outcomes[0].lists);
}

TEST(ReviewSheet, ClickingABoxOpensTheEditorAndSavingRedrawsWithTheNewLabel) {
    const auto found = object(0.9f, QRectF(0.25, 0.25, 0.5, 0.5), {"A", "B", "C"});
    ObservationReviewModel model({opaqueImage({400, 400}, Qt::gray), opaqueImage({300, 200}, Qt::gray)}, {{found}}, 0.5,
                                      [](auto, auto) {});
    ObservationReviewSheet view(&model);
    view.resize(900, 800);
    view.show();
    QTest::qWait(20);
    // The second picture has no list: shown without boxes.
    const auto pictures = view.findChildren<QWidget*>(QStringLiteral("pictureView"));
    ASSERT_EQ(pictures.size(), 2);
    QWidget* first = pictures[0];
    // The center of the first 400 by 400 picture falls inside the box covering its middle half, so
    // the click opens the editor as the current page of the stack.
    QTest::mouseClick(first, Qt::LeftButton, {}, first->rect().center());
    auto* detail = view.findChild<ObservationDetailView*>();
    ASSERT_TRUE(detail);
    EXPECT_EQ(view.findChild<QStackedWidget*>()->currentWidget(), detail);
    auto* picker = detail->findChild<QComboBox*>(QStringLiteral("labelPicker"));
    // setCurrentIndex does not emit activated, which fires only on user choices, so the signal is
    // raised by hand. Choosing C and saving swaps C with the first label A, while B stays put.
    picker->setCurrentIndex(2);
    emit picker->activated(2);
    QTest::mouseClick(detail->findChild<QPushButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    EXPECT_EQ(labelsOf(*found), (QStringList{"C", "B", "A"}));
    // Saving bumps the model's force-update counter and then closes the editor; both happen later,
    // so the test waits for each.
    const int counter = model.forceUpdateCounter();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.forceUpdateCounter() == counter + 1; }, 2000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.findChild<ObservationDetailView*>(); }, 2000));
    // The redrawn box now takes its caption from the new first label.
    EXPECT_EQ(ObservationReviewModel::boxes(model.observationsOf(0), 0.5, {10, 10})[0].caption,
              QStringLiteral("C"));
}

TEST(ReviewSheet, EscapeLeavesTheOpenEditorFirstThenCancels) {
    QList<Outcome> outcomes;
    ObservationReviewModel model({opaqueImage({400, 400}, Qt::gray)}, {{object(0.9f, QRectF(0.25, 0.25, 0.5, 0.5), {"A"})}},
                                 0.5, [&](auto error, auto lists) { outcomes.append({error, lists}); });
    ObservationReviewSheet view(&model);
    view.resize(900, 800);
    view.show();
    QWidget* picture = view.findChild<QWidget*>(QStringLiteral("pictureView"));
    QTest::mouseClick(picture, Qt::LeftButton, {}, picture->rect().center());
    ASSERT_TRUE(view.findChild<ObservationDetailView*>());

    // The first escape only leaves the editor, going back to stack index 0, and answers nothing.
    view.escape();
    EXPECT_NE(view.findChild<QStackedWidget*>()->currentWidget()->objectName(), QString()) << "back on the review";
    EXPECT_EQ(view.findChild<QStackedWidget*>()->currentIndex(), 0);
    EXPECT_TRUE(outcomes.isEmpty());
    // With no editor open, escape cancels the review.
    view.escape();
    ASSERT_EQ(outcomes.size(), 1);
    EXPECT_EQ(outcomes[0].error->fullDescription(), QStringLiteral("userCancel(\"user clicked cancel in confirmer view\")"));
    view.escape();
    EXPECT_EQ(outcomes.size(), 1) << "only the first answer counts";
}

TEST(ReviewSheet, StyledPageHasStyledAndOriginalTabs) {
    auto styled = std::make_shared<PixelBufferObservation>();
    styled->pixelBuffer = opaqueImage({8, 8}, Qt::magenta);
    ObservationReviewModel model({opaqueImage({8, 8}, Qt::gray)}, {{styled}}, 0.5, {});
    ObservationReviewSheet view(&model);
    view.show();
    // A styled page shows the styled image and the original picture as two tabs, styled first.
    auto* tabs = view.findChild<QTabWidget*>(QStringLiteral("styledTabs"));
    ASSERT_TRUE(tabs);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Styled"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Original"));
}

TEST(ReviewDetail, LabelsSortByCodePointAndSaveSwapsOnlyTheChosenAndTheFirst) {
    const auto o = object(0.4f, QRectF(0.1, 0.2, 0.3, 0.4), {"b", "Z", "a"});
    QList<ObservationPtr> submitted;
    ObservationDetailModel detail(o, [&](const ObservationPtr& saved) { submitted << saved; });
    // Options are sorted by code point, so upper-case Z comes before a and b. The current label is
    // still the first stored one, b.
    EXPECT_EQ(detail.labelOptions(), (QStringList{"Z", "a", "b"}));
    EXPECT_EQ(detail.label(), QStringLiteral("b"));
    // Bounding-box values are printed with six decimals.
    EXPECT_EQ(detail.boundingBoxLines(),
              (QStringList{"minX: 0.100000", "minY: 0.200000", "width: 0.300000", "height: 0.400000"}));
    // Choosing a and saving swaps a with the first label b, so Z stays in the middle.
    detail.setLabel(QStringLiteral("a"));
    detail.setConfidence(1.5f); // not limited
    detail.save();
    EXPECT_EQ(labelsOf(*o), (QStringList{"a", "Z", "b"}));
    EXPECT_EQ(o->confidence, 1.5f);
    // The save handler receives the same observation pointer that was edited.
    EXPECT_EQ(submitted, QList<ObservationPtr>{o});
}

TEST(ReviewDetail, TextLinesShowTheirTextAndSaveOnlyTheConfidence) {
    const auto line = textLine(0.5f, QRectF(0, 0, 1, 1), QString());
    ObservationDetailModel detail(line, [](const ObservationPtr&) {});
    EXPECT_EQ(detail.recognizedText(), QStringLiteral("NULL"));
    // A text line has no label options, so its view has no label picker; only the typed confidence
    // is saved.
    EXPECT_TRUE(detail.labelOptions().isEmpty());
    ObservationDetailView view(&detail);
    view.show();
    EXPECT_FALSE(view.findChild<QComboBox*>(QStringLiteral("labelPicker")));
    auto* field = view.findChild<QLineEdit*>(QStringLiteral("confidenceField"));
    // Selecting everything first makes the typed text replace the old value.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("0.75"));
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    EXPECT_FLOAT_EQ(line->confidence, 0.75f);
}

TEST(ReviewDetail, AFailingHandlerIsPrintedAndTheEditorStillCloses) {
    test::LogCapture capture;
    const auto o = object(0.4f, {}, {});
    // The handler throws. The test checks that the edit is kept, closeRequested is still emitted
    // once, and exactly one log line carries the fixed prefix.
    ObservationDetailModel detail(o, [](const ObservationPtr&) {
        throw EvaluationError::unknownError(QStringLiteral("boom"));
    });
    int closes = 0;
    QObject::connect(&detail, &ObservationDetailModel::closeRequested, [&] { ++closes; });
    detail.setConfidence(0.8f);
    detail.save();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(o->confidence, 0.8f);
    ASSERT_EQ(capture.lines().size(), 1);
    EXPECT_TRUE(capture.lines()[0].startsWith(
        QStringLiteral("error found when clicking save for VNObservation modifying: ")));
}

TEST(ReviewSaving, FilesGetFreshNamesAndACancelledPickerIsLogged) {
    test::LogCapture capture;
    QTemporaryDir dir;
    ObservationReviewModel model({}, {}, 0.5, {});
    const QImage picture = opaqueImage({6, 3}, Qt::green);
    // Two saves of the same picture into one folder must not overwrite each other: each file gets
    // a fresh name of Untitled- followed by eight upper-case hex digits.
    model.saveToFiles({QUrl::fromLocalFile(dir.path())}, picture);
    model.saveToFiles({QUrl::fromLocalFile(dir.path())}, picture);
    // Files are written asynchronously, so the test waits until both exist.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QDir(dir.path()).entryList(QDir::Files).size() == 2; }, 5000));
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) {
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^Untitled-[0-9A-F]{8}\\.png$")).match(name).hasMatch()) << name.toStdString();
        EXPECT_EQ(QImage(dir.filePath(name)).size(), QSize(6, 3));
    }
    // An empty folder list writes nothing and logs one record under the VNObservationDetail label,
    // flagged to show in the console.
    model.saveToFiles({}, picture);
    ASSERT_EQ(capture.records(QStringLiteral("VNObservationDetail")).size(), 1);
    EXPECT_EQ(capture.records()[0].message, QStringLiteral("No folder is selected"));
    EXPECT_EQ(capture.records()[0].metadata.value(QStringLiteral("showInConsole")), QStringLiteral("true"));
}

TEST(ReviewSaving, SaveToFilesOfTheStyledPictureWritesTheStyledPicture) {
    QTemporaryDir dir;
    auto styled = std::make_shared<PixelBufferObservation>();
    styled->pixelBuffer = opaqueImage({5, 5}, Qt::magenta);
    ObservationReviewModel model({opaqueImage({5, 5}, Qt::gray)}, {{styled}}, 0.5, {});
    ObservationReviewSheet view(&model);
    int pickers = 0;
    // Replaces the folder dialog with a picker that answers at once with the temporary folder.
    view.setFolderPicker([&](QWidget*, std::function<void(QList<QUrl>)> done) {
        ++pickers;
        done({QUrl::fromLocalFile(dir.path())});
    });
    view.saveToFiles(model.styledImage(0));
    // The picker answered synchronously, so no save panel remains presented.
    EXPECT_FALSE(view.isSavePanelPresented());
    ASSERT_TRUE(QTest::qWaitFor([&] { return QDir(dir.path()).entryList(QDir::Files).size() == 1; }, 5000));
    const QString file = dir.filePath(QDir(dir.path()).entryList(QDir::Files).first());
    // The written file holds the magenta styled pixels, not the gray original.
    EXPECT_EQ(QImage(file).pixelColor(0, 0), QColor(Qt::magenta));
    EXPECT_EQ(pickers, 1);
}

TEST(ReviewSaving, PhotoLibraryLogsOnlyAfterTheSaveSucceeded) {
    QTemporaryDir dir;
    const QString album = dir.filePath(QStringLiteral("Pictures/Album"));
    // Sends photo-library saves to a folder under the temporary directory; after one save it holds
    // exactly one file.
    ImageSaver::setAlbumDirectory(album);
    ObservationReviewModel model({}, {}, 0.5, {});
    {
        test::LogCapture capture;
        model.saveToPhotoLibrary(opaqueImage({4, 4}, Qt::blue));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !capture.records().isEmpty(); }, 5000));
        // The success message is expected only once the file exists, so the file count is checked
        // right after it.
        EXPECT_EQ(capture.records()[0].message, QStringLiteral("photo saved to photo library"));
        EXPECT_EQ(capture.records()[0].level, LogLevel::info);
        EXPECT_EQ(QDir(album).entryList(QDir::Files).size(), 1);
    }
    {
        // The album path is taken by a file: nothing saved, an error logged instead.
        QFile blocker(dir.filePath(QStringLiteral("taken")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // Pointing the album at an existing plain file makes the save fail.
        ImageSaver::setAlbumDirectory(blocker.fileName());
        test::LogCapture capture;
        model.saveToPhotoLibrary(opaqueImage({4, 4}, Qt::blue));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !capture.records().isEmpty(); }, 5000));
        EXPECT_EQ(capture.records()[0].level, LogLevel::error);
        EXPECT_EQ(capture.records()[0].label, QStringLiteral("VNObservationDetail"));
        EXPECT_FALSE(capture.contains(QStringLiteral("photo saved to photo library")));
    }
    // Clears the album directory so it does not carry over into later tests.
    ImageSaver::setAlbumDirectory(QString());
}
