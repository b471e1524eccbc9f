/*
 * Tests the ONNX-backed vision runner through its static entry points: classification, object
 * detection with strips cut from tall pictures and merged, image-to-image output, the size limit
 * for text recognition, model caching, and the error case and message of each refusal. Most tests
 * go through the fixture's run helper, which turns a fixture name into a URL and hands the inputs
 * to evalCoreMLForImageInput. Results come back as pairs of an input value followed by its list of
 * observations. The two tests that install the shared vision runtime set it back to null at their
 * end, so later tests do not inherit it.
 */
#include "VisionFixtures.h"

#include "core/Evaluator.h"
#include "core/EvaluatorContext.h"
#include "core/RuntimeUtils.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"
#include "vision/OnnxModelRunner.h"
#include "vision/OnnxModel.h"
#include "vision/VisionRuntimeImplementation.h"

#include <QFile>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class OnnxModelRunnerTest : public ::testing::Test {
protected:
    // Passes the inputs through unchanged, so nested lists and empty lists reach the runner
    // exactly as each test builds them.
    ValueList run(const QString& model, ModelType type, const ValueList& inputs) {
        return OnnxModelRunner::evalCoreMLForImageInput(fixtureUrl(model), type, inputs);
    }
    // Gives the local file path of the cache entry for a URL, so a test can check that the entry
    // exists or build it by hand.
    QString entryOf(const QString& url) { return QUrl(RuntimeUtils::cachePath(url)).toLocalFile(); }

    TempCache cache;
};

// Casts every value of one observation list to an object observation; the detector tests index the
// result in the order the runner delivered it.
QList<std::shared_ptr<RecognizedObjectObservation>> objects(const Value& observations) {
    QList<std::shared_ptr<RecognizedObjectObservation>> list;
    for (const Value& v : observations.list())
        list << as<RecognizedObjectObservation>(v);
    return list;
}

} // namespace

// The output is [input picture, scores]; the scores hold three classifications, with the best one,
// "green", first.
TEST_F(OnnxModelRunnerTest, ClassifierGivesLabelledScoresByFallingConfidence) {
    const QImage green = filledPicture(40, 30, QColor(0, 255, 0));
    const ValueList output = run("vision_classifier.onnx", ModelType::imageClassification, {green});
    ASSERT_EQ(output.size(), 2);
    EXPECT_EQ(output[0].image(), green);
    const ValueList& scores = output[1].list();
    ASSERT_EQ(scores.size(), 3);
    EXPECT_EQ(as<ClassificationObservation>(scores[0])->identifier, "green");
    for (qsizetype i = 1; i < scores.size(); ++i)
        EXPECT_GE(as<ClassificationObservation>(scores[i - 1])->confidence,
                  as<ClassificationObservation>(scores[i])->confidence);
}

// Each top-level input is followed by its result. A nested list of pictures is echoed as given,
// and its result is a list holding one result list per inner picture, in the same order.
TEST_F(OnnxModelRunnerTest, PairsEveryInputWithItsResultInInputOrder) {
    const QImage red = filledPicture(20, 20, Qt::red), blue = filledPicture(20, 20, Qt::blue);
    const QImage green = filledPicture(20, 20, Qt::green);
    const ValueList nested{green, blue};
    const ValueList output = run("vision_classifier.onnx", ModelType::imageClassification, {red, nested});
    ASSERT_EQ(output.size(), 4);
    EXPECT_EQ(output[0].image(), red);
    EXPECT_EQ(as<ClassificationObservation>(output[1].list().first())->identifier, "red");
    EXPECT_EQ(output[2].list().size(), 2);
    const ValueList& inner = output[3].list();
    ASSERT_EQ(inner.size(), 2);
    EXPECT_EQ(as<ClassificationObservation>(inner[0].list().first())->identifier, "green");
    EXPECT_EQ(as<ClassificationObservation>(inner[1].list().first())->identifier, "blue");

    // No inputs give no output, with no error.
    EXPECT_TRUE(run("vision_classifier.onnx", ModelType::imageClassification, {}).isEmpty());
}

TEST_F(OnnxModelRunnerTest, DetectorStripsATallPictureAndMergesTheStrips) {
    // Constant detections per run (centre, size; top-left origin): cat 0.9 at (0.5, 0.5) 0.4 x 0.9,
    // dog 0.6 at (0.55, 0.5) 0.4 x 0.9, bird 0.8 at (0.1, 0.05) 0.1 x 0.1.
    const ValueList output = run("vision_detector.onnx", ModelType::imageObjectDetection, {filledPicture(1000, 2000)});
    // Index 1 holds the detections merged over all strips.
    const auto found = objects(output[1]);
    // Strips at 0, 500, 1000 (full) and 1500 (500 high). Every dog overlaps its strip's cat
    // (union 0.78) and goes; the cat of the clipped strip lies 94% inside the cat at 1000 and goes.
    ASSERT_EQ(found.size(), 7);
    // Merged detections come out with the three surviving cats first and the four birds after
    // them.
    for (qsizetype i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i]->labels.first()->identifier, i < 3 ? "cat" : "bird") << i;
    // Strip at offset o, height hs: y' = y * hs / 2000 + (2000 - hs - o) / 2000.
    const QList<double> catBottoms{0.525, 0.275, 0.025}; // strips 0, 500, 1000: first of equals first
    // Bird bottom in strip coordinates: 1 - (0.05 + 0.05) = 0.9. Strip 0: 0.9 * 1000 / 2000 + 1000
    // / 2000 = 0.95; clipped strip at 1500: 0.9 * 500 / 2000 + 0 = 0.225.
    const QList<double> birdBottoms{0.95, 0.7, 0.45, 0.225};
    // Cat bottom in strip coordinates: 1 - (0.5 + 0.45) = 0.05; at offset 0 that is 0.05 * 0.5 +
    // 0.5 = 0.525, and the height is 0.9 * 0.5 = 0.45.
    for (qsizetype i = 0; i < 3; ++i)
        expectBox(found[i]->boundingBox, QRectF(0.3, catBottoms[i], 0.4, 0.45));
    for (qsizetype i = 0; i < 4; ++i)
        expectBox(found[3 + i]->boundingBox, QRectF(0.05, birdBottoms[i], 0.1, i < 3 ? 0.05 : 0.025));
}

// needsStrips depends on the model's aspect, the picture size and the model type. Here only the
// tall picture given to a detector whose input shape differs strongly from the picture is
// stripped.
TEST_F(OnnxModelRunnerTest, StripsOnlyWhenTheShapesDifferStrongly) {
    struct Case {
        const char* model;
        QSize picture;
        ModelType type;
        bool strips;
    };
    const QList<Case> cases{
        {"vision_detector.onnx", {1000, 2000}, ModelType::imageObjectDetection, true},
        {"vision_detector.onnx", {2000, 1000}, ModelType::imageObjectDetection, false},
        {"vision_detector.onnx", {1000, 1500}, ModelType::imageObjectDetection, false}, // exactly 1.5
        {"vision_detector.onnx", {1000, 2000}, ModelType::imageClassification, false},
        {"vision_data_input.onnx", {1000, 2000}, ModelType::imageObjectDetection, false},
    };
    for (const auto& c : cases) {
        const auto model = OnnxModel::load(fixturePath(c.model));
        // The model name is streamed so that a failing case can be told apart from the others.
        EXPECT_EQ(OnnxModelRunner::needsStrips(model->modelAspect(), c.picture, c.type), c.strips) << c.model;
    }
    // Unstripped, a detector reports its boxes as they are, with a lower-left origin.
    const auto found = objects(run("vision_data_input.onnx", ModelType::imageObjectDetection,
                                   {filledPicture(1000, 2000)})[1]);
    ASSERT_EQ(found.size(), 3); // as delivered: no merge without strips
    // The cat at centre (0.5, 0.5), 0.4 x 0.9, turns into a lower-left origin of x = 0.5 - 0.2 =
    // 0.3 and y = 1 - (0.5 + 0.45) = 0.05.
    expectBox(found[0]->boundingBox, QRectF(0.3, 0.05, 0.4, 0.9));
    // The bird at centre (0.1, 0.05), 0.1 x 0.1, gives y = 1 - (0.05 + 0.05) = 0.9.
    expectBox(found[2]->boundingBox, QRectF(0.05, 0.9, 0.1, 0.1));
    EXPECT_FLOAT_EQ(found[1]->confidence, 0.6f);
    // Each detection keeps every class label, best first: "dog" leads, and the lowest score, 0.1,
    // comes last.
    ASSERT_EQ(found[1]->labels.size(), 3);
    EXPECT_EQ(found[1]->labels.first()->identifier, "dog");
    EXPECT_FLOAT_EQ(found[1]->labels.last()->confidence, 0.1f);
}

TEST_F(OnnxModelRunnerTest, StripsOfADetectorMustHoldDetectedObjects) {
    // A classifier declared as a detector: its square input strips a tall picture, and
    // every strip's classifications fail the cast, so the picture fails.
    const auto error = thrownError(
        [&] { run("vision_classifier.onnx", ModelType::imageObjectDetection, {filledPicture(100, 400)}); });
    // The message quotes the type of the failed cast, not the model.
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
    EXPECT_EQ(error.message(), "cannot cast to [VNDetectedObjectObservation]");
}

TEST_F(OnnxModelRunnerTest, ImageToImageGivesAPixelBuffer) {
    const ValueList output = run("vision_image_to_image.onnx", ModelType::imageToImage, {filledPicture(50, 50, Qt::red)});
    const auto buffer = as<PixelBufferObservation>(output[1].list().value(0));
    ASSERT_TRUE(buffer);
    const QImage picture = buffer->toUIImage();
    // The output size comes from the model, not from the 50 x 50 input.
    EXPECT_EQ(picture.size(), QSize(24, 16));
    // Red (255, 0, 0) inverts to (0, 255, 255).
    EXPECT_EQ(picture.pixelColor(3, 3), QColor(0, 255, 255)); // inverted red
}

TEST_F(OnnxModelRunnerTest, RefusesUnsupportedTypesAndNonPicturesOnlyWhenAPictureIsMet) {
    // The vanilla type is refused with notImplemented only once there is a picture to run. With no
    // inputs the same call returns empty, as the next check shows.
    const auto vanilla = thrownError([&] { run("vision_classifier.onnx", ModelType::vanilla, {filledPicture(8, 8)}); });
    EXPECT_EQ(vanilla.errorCase(), EvaluationError::Case::notImplemented);
    EXPECT_EQ(vanilla.message(), "model type vanilla is not supported");
    EXPECT_TRUE(run("vision_classifier.onnx", ModelType::vanilla, {}).isEmpty());

    // A text value nested beside a picture fails the whole call with mismatchInput.
    const auto text = thrownError([&] {
        run("vision_classifier.onnx", ModelType::imageClassification, {filledPicture(8, 8), ValueList{"text"}});
    });
    EXPECT_EQ(text.errorCase(), EvaluationError::Case::mismatchInput);
    EXPECT_EQ(text.message(), "all input for evalCoreMLFunctionCallExpression with type .vision should be UIImage");

    // A null QImage is a picture but gives no image data, so the error is cgImageRetrievalFailure
    // rather than mismatchInput.
    const auto empty = thrownError([&] { run("vision_classifier.onnx", ModelType::imageClassification, {QImage()}); });
    EXPECT_EQ(empty.errorCase(), EvaluationError::Case::cgImageRetrievalFailure);
}

TEST_F(OnnxModelRunnerTest, BringsTheModelIntoItsCacheEntryOnce) {
    const QString url = fixtureUrl("vision_classifier.onnx");
    LogCapture capture;
    // With no inputs the run still fetches the model into its cache entry, and the first fetch
    // logs no "file existed" line.
    run("vision_classifier.onnx", ModelType::imageClassification, {});
    EXPECT_TRUE(QFileInfo(entryOf(url)).isFile());
    EXPECT_FALSE(capture.lines().contains("file existed " + url));
    // The second run finds the entry and logs "file existed" with the URL.
    run("vision_classifier.onnx", ModelType::imageClassification, {});
    EXPECT_TRUE(capture.lines().contains("file existed " + url));
}

TEST_F(OnnxModelRunnerTest, LoadsAPreparedFolderEntry) {
    // The URL serves only as a cache key here; the entry is made by hand as a folder holding
    // model.onnx, and the run loads it from there.
    const QString url = QStringLiteral("https://example.invalid/prepared.mlmodel");
    ASSERT_TRUE(QDir().mkpath(entryOf(url)));
    ASSERT_TRUE(QFile::copy(fixturePath("vision_classifier.onnx"), entryOf(url) + "/model.onnx"));
    const ValueList output = OnnxModelRunner::evalCoreMLForImageInput(url, ModelType::imageClassification,
                                                                      {filledPicture(8, 8, Qt::blue)});
    EXPECT_EQ(as<ClassificationObservation>(output[1].list().first())->identifier, "blue");
}

// The file is checked before it is copied, so a failed check leaves no cache entry behind.
TEST_F(OnnxModelRunnerTest, AFreshlyFetchedFileThatIsNoModelLeavesTheCache) {
    QTemporaryDir folder;
    const QString path = folder.filePath("broken.mlmodel");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a graph");
    file.close();
    const QString url = QUrl::fromLocalFile(path).toString();
    // An empty input list is enough to trigger the fetch and the check.
    const auto error = thrownError(
        [&] { OnnxModelRunner::evalCoreMLForImageInput(url, ModelType::imageClassification, {}); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    // Judged by its first bytes before it is copied.
    EXPECT_EQ(error.message(),
              "cannot copy the file " + path + ": it is not an ONNX graph: byte 0 starts no field of a graph");
    EXPECT_FALSE(QFileInfo::exists(entryOf(url)));
}

TEST_F(OnnxModelRunnerTest, TheInstalledRuntimeServesTheContextCallback) {
    installVisionRuntime();
    auto context = EvaluatorContext::create("vision-test", nullptr);
    ProcessingInfo info;
    // The many trailing arguments are options of the context call that a classification run does
    // not depend on. The result must match a direct run, with "red" as the top label.
    const ValueList output = context->evalCoreMLFunctionCall(
        info, fixtureUrl("vision_classifier.onnx"), ModelType::imageClassification, SaliencyType::disabled, false, 1,
        7.5, 25, false, 1, 0.6, {filledPicture(8, 8, Qt::red)});
    EXPECT_EQ(as<ClassificationObservation>(output[1].list().first())->identifier, "red");
    // Resetting the shared runtime keeps the installed runtime from leaking into other tests.
    VisionRuntime::setShared(nullptr);
}

TEST_F(OnnxModelRunnerTest, ADetectorWhoseCoordinatesDoNotComeInRowsOfFourFailsWithAClearError) {
    // Three rows of scores and 13 coordinates.
    const EvaluationError error = thrownError(
        [&] { run("vision_detector_ragged.onnx", ModelType::imageObjectDetection, {filledPicture(32, 32)}); });
    // Thirteen coordinates cannot be split into rows of four. The message quotes both output
    // shapes and the shapes a detector must give.
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::mismatchOutput);
    EXPECT_EQ(error.message(), "the model " + fixtureUrl("vision_detector_ragged.onnx") +
                                   " gives \"confidence\" [3,3] and \"coordinates\" [1,13] where a detector gives one "
                                   "box of four values for each row of scores: \"confidence\" [N,classes] and "
                                   "\"coordinates\" [N,4]");
}

// Accepted layouts are [N,classes] and [N,4], with a leading batch axis of 1 allowed on either
// output. More boxes than score rows, five values a box, a flat box list and a batch of two are
// refused.
TEST_F(OnnxModelRunnerTest, ADetectorGivesOneBoxForEachRowOfScores) {
    // The rows of tests/fixtures/vision_output_shape_models.py: scores and boxes
    // (centre x, centre y, width, height; top-left origin).
    const QList<QList<float>> scores{{0.9f, 0.1f}, {0.2f, 0.7f}, {0.4f, 0.6f}};
    const QList<QRectF> boxes{{0.5, 0.5, 0.2, 0.2}, {0.25, 0.75, 0.1, 0.3}, {0.8, 0.1, 0.3, 0.1}};
    const struct {
        const char* model;
        const char* refusedShapes; // null: the three rows are found
    } cases[] = {
        {"vision_detector_rows.onnx", nullptr},
        {"vision_detector_batch_axis.onnx", nullptr},     // [1,3,2] and [1,3,4]
        {"vision_detector_box_batch_axis.onnx", nullptr}, // [3,2] and [1,3,4]
        {"vision_detector_more_boxes.onnx", "\"confidence\" [3,2] and \"coordinates\" [6,4]"},
        {"vision_detector_five_values.onnx", "\"confidence\" [3,2] and \"coordinates\" [3,5]"},
        {"vision_detector_flat_boxes.onnx", "\"confidence\" [3,2] and \"coordinates\" [12,1]"},
        {"vision_detector_batch_of_two.onnx", "\"confidence\" [2,3,2] and \"coordinates\" [2,3,4]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const QString url = fixtureUrl(c.model);
        if (c.refusedShapes) {
            const EvaluationError error =
                thrownError([&] { run(c.model, ModelType::imageObjectDetection, {filledPicture(32, 32)}); });
            EXPECT_EQ(error.errorCase(), EvaluationError::Case::mismatchOutput);
            EXPECT_TRUE(error.message().startsWith("the model " + url + " gives " + c.refusedShapes + " where"))
                << error.message().toStdString();
            continue;
        }
        const auto found = objects(run(c.model, ModelType::imageObjectDetection, {filledPicture(32, 32)})[1]);
        ASSERT_EQ(found.size(), 3);
        for (qsizetype row = 0; row < 3; ++row) {
            const QRectF& box = boxes[row];
            expectBox(found[row]->boundingBox,
                      QRectF(box.x() - box.width() / 2, 1.0 - (box.y() + box.height() / 2), box.width(), box.height()));
            ASSERT_EQ(found[row]->labels.size(), 2);
            // Labels are named by class index as text, and the top label carries the detection's
            // confidence. Row 2 scores 0.4 and 0.6, so it reads "1" at 0.6.
            const int best = scores[row][0] > scores[row][1] ? 0 : 1;
            EXPECT_EQ(found[row]->labels.first()->identifier, QString::number(best)) << row;
            EXPECT_FLOAT_EQ(found[row]->confidence, scores[row][best]) << row;
        }
    }
}

// Outputs of shape [1,C,H,W] with C of 1, 3 or 4 become pictures; any other shape is refused with
// the shape quoted. A red picture gives gray (85, 85, 85) from the one-channel model and
// half-transparent red from the RGBA model.
TEST_F(OnnxModelRunnerTest, AnImageToImageModelGivesAPictureOrSaysWhatItGave) {
    const QImage red = filledPicture(8, 8, Qt::red);
    const struct {
        const char* model;
        QColor colour;      // of the picture made, when one is
        const char* output; // else what the refusal quotes
    } cases[] = {
        {"vision_picture_gray.onnx", QColor(85, 85, 85), nullptr},
        {"vision_picture_rgba.onnx", QColor(255, 0, 0, 128), nullptr},
        {"vision_picture_two_channels.onnx", {}, "\"out\" [1,2,8,8]"},
        {"vision_picture_batch_of_two.onnx", {}, "\"out\" [2,3,8,8]"},
        {"vision_picture_flat.onnx", {}, "\"out\" [1,192]"},
        {"vision_picture_three_axes.onnx", {}, "\"out\" [3,8,8]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        if (c.output) {
            const EvaluationError error = thrownError([&] { run(c.model, ModelType::imageToImage, {red}); });
            EXPECT_EQ(error.errorCase(), EvaluationError::Case::mismatchOutput);
            EXPECT_EQ(error.message(), "the model " + fixtureUrl(c.model) + " gives " + c.output +
                                           " where an image-to-image model gives a picture: [1,C,H,W] of 1 (gray), 3 "
                                           "(RGB) or 4 (RGBA) channels");
            continue;
        }
        // Index 1 holds exactly one pixel buffer, which converts to an 8 x 8 picture.
        const ValueList result = run(c.model, ModelType::imageToImage, {red})[1].list();
        ASSERT_EQ(result.size(), 1);
        const auto buffer = as<PixelBufferObservation>(result.first());
        ASSERT_TRUE(buffer);
        const QImage picture = buffer->toUIImage();
        EXPECT_EQ(picture.size(), QSize(8, 8));
        EXPECT_EQ(picture.pixelColor(3, 3), c.colour);
    }
}

// Through the evaluator, the block's output starts with the picture itself rather than a pixel
// buffer, and keeps its alpha channel.
TEST_F(OnnxModelRunnerTest, AnImageToImageBlockGivesThePictureOrNamesTheModel) {
    installVisionRuntime();
    Evaluator evaluator(EvaluatorContext::create("vision-test", nullptr));
    Expression block;
    block.type = ASTType::evalCoreMLFunctionCallExpression;
    block.modelType = ModelType::imageToImage;
    block.saliencyType = SaliencyType::disabled;
    block.showConfirmer = false;

    block.url = fixtureUrl("vision_picture_rgba.onnx");
    const ValueList output = evaluator.evaluate(block, {filledPicture(8, 8, Qt::red)});
    ASSERT_EQ(output.size(), 2);
    ASSERT_TRUE(output[0].isImage());
    EXPECT_TRUE(output[0].image().hasAlphaChannel());
    EXPECT_EQ(output[0].image().pixelColor(1, 1), QColor(255, 0, 0, 128));

    block.url = fixtureUrl("vision_picture_two_channels.onnx");
    const EvaluationError error = thrownError([&] { evaluator.evaluate(block, {filledPicture(8, 8, Qt::red)}); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::mismatchOutput);
    // The refusal names the block's URL and the shape the model gave.
    EXPECT_TRUE(error.message().startsWith("the model " + *block.url + " gives \"out\" [1,2,8,8]"))
        << error.message().toStdString();
    // The shared runtime is cleared, as after the other test that installs it.
    VisionRuntime::setShared(nullptr);
}

TEST_F(OnnxModelRunnerTest, APictureTooLargeForTextRecognitionIsRefusedBeforeItIsCopied) {
    // Beyond what Tesseract's picture copy can hold: a line of 2^24 words, and
    // 2 GiB at 32 bits a pixel. One-bit pictures keep the test small.
    for (const QSize size : {QSize(1 << 24, 1), QSize(23171, 23171)}) {
        QImage picture(size, QImage::Format_Mono);
        ASSERT_FALSE(picture.isNull());
        picture.fill(1);
        // Refusal comes with highMemoryUsage and both dimensions, before any copy of the picture
        // is made.
        const EvaluationError error =
            thrownError([&] { OnnxModelRunner::evalVNRecognizeTextForImageInput({picture}, {}); });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::highMemoryUsage) << size.width();
        EXPECT_EQ(error.message(), QStringLiteral("a picture of %1 x %2 is too large for text recognition")
                                       .arg(size.width())
                                       .arg(size.height()));
    }
    // The largest line still reads.
    const ValueList output = OnnxModelRunner::evalVNRecognizeTextForImageInput({filledPicture(4000, 20)}, {});
    // A blank picture reads to an empty list of text observations.
    EXPECT_TRUE(output[1].list().isEmpty());
}
