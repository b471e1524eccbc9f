/*
 * Checks how a picture is cut into square strips along its long side and how what each strip finds
 * comes back into the whole picture. CroppingStore gives the strip rectangles, the crops and the
 * remapping into the picture's normalized frame, whose origin is at the lower left.
 * OnnxModelRunner::applyInStrips hands each strip that holds pixels to a callback and remaps its
 * results. mergeStripDetections keeps the most confident detection of each overlapping group.
 */
#include "VisionFixtures.h"

#include "vision/OnnxModelRunner.h"
#include "vision/CroppingStore.h"

#include <QSet>
#include <mutex>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Only the box and the confidence are set; the tests below read nothing more.
std::shared_ptr<RecognizedObjectObservation> detection(QRectF box, float confidence) {
    auto observation = std::make_shared<RecognizedObjectObservation>();
    observation->boundingBox = box;
    observation->confidence = confidence;
    return observation;
}

QList<QRect> stripsOf(QSize size) { return CroppingStore(size).stripRects(); }

} // namespace

// Strips are squares of the short side, stepped by half of it rounded down, and go on until an
// offset reaches or passes the far edge. For 1602x801 the step is 400: offsets 0 to 1600 lie
// inside, and 2000 is the first past 1602.
TEST(CroppingStore, StripRectanglesOverlapByHalfAndRunPastTheFarEdge) {
    struct Case {
        QSize size;
        QList<QRect> expected;
    };
    const QList<Case> cases{
        {{800, 800}, {QRect(0, 0, 800, 800), QRect(400, 0, 800, 800), QRect(800, 0, 800, 800)}},
        {{1000, 3000},
         {QRect(0, 0, 1000, 1000), QRect(0, 500, 1000, 1000), QRect(0, 1000, 1000, 1000), QRect(0, 1500, 1000, 1000),
          QRect(0, 2000, 1000, 1000), QRect(0, 2500, 1000, 1000), QRect(0, 3000, 1000, 1000)}},
        // An odd short side: step 400, strips still 801 long.
        {{1602, 801}, {QRect(0, 0, 801, 801), QRect(400, 0, 801, 801), QRect(800, 0, 801, 801),
                       QRect(1200, 0, 801, 801), QRect(1600, 0, 801, 801), QRect(2000, 0, 801, 801)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stripsOf(c.size), c.expected) << c.size.width() << "x" << c.size.height();
    // The same shape turned on its side gives as many strips, now stepping along x.
    EXPECT_EQ(stripsOf({3000, 1000}).size(), 7);
}

// Half of a 1-pixel side rounds down to 0, yet the expected offsets 0 to 5 show a step of one
// pixel, so the list still ends.
TEST(CroppingStore, OnePixelSideStillEnds) {
    const auto strips = stripsOf({1, 5});
    ASSERT_EQ(strips.size(), 6); // offsets 0 ... 5, one pixel apart
    EXPECT_EQ(strips.last(), QRect(0, 5, 1, 1));
}

// A crop running past the edge is cut to what lies inside. One that holds no pixel, as at offset
// 800, throws instead.
TEST(CroppingStore, CropIsClippedAndFailsOutsideThePicture) {
    const QImage picture = filledPicture(800, 800);
    EXPECT_EQ(CroppingStore::crop(picture, QRect(400, 0, 800, 800)).size(), QSize(400, 800));
    const auto error = thrownError([&] { CroppingStore::crop(picture, QRect(800, 0, 800, 800)); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
    EXPECT_EQ(error.message(), "unable to crop image with rect: (800, 0, 800, 800)");
}

// The strip at row 1000 of a 3000-high picture is its middle third, y 1/3 to 2/3 in the lower-left
// frame. So y 0.5 maps to 1/3 + 0.5/3 = 0.5, and heights shrink to a third.
TEST(CroppingStore, RemapsBoxesAndTextCornersIntoThePicture) {
    auto vertical = detection(QRectF(0.25, 0.5, 0.5, 0.25), 1);
    CroppingStore::remap(*vertical, {1000, 1000}, {1000, 3000}, 1000, true);
    expectBox(vertical->boundingBox, QRectF(0.25, 0.5, 0.5, 0.25 / 3));

    // The clipped strip at x 2500 is 500 wide, so x and width scale by 500/3000 and x shifts by
    // 2500/3000; y stays.
    auto horizontal = detection(QRectF(0.5, 0.2, 0.5, 0.5), 1);
    CroppingStore::remap(*horizontal, {500, 1000}, {3000, 1000}, 2500, false);
    expectBox(horizontal->boundingBox, QRectF(0.5 * 500 / 3000 + 2500.0 / 3000, 0.2, 0.5 * 500 / 3000, 0.5));

    RecognizedTextObservation text;
    text.boundingBox = QRectF(0, 0, 1, 1);
    text.topLeft = {0, 1};
    text.bottomRight = {1, 0};
    // The strip at offset 0 is the upper half, y 0.5 to 1. Text corners move with the box, so
    // bottom right (1,0) rises to (1,0.5) and top left (0,1) stays.
    CroppingStore::remap(text, {1000, 1000}, {1000, 2000}, 0, true); // the upper strip
    expectBox(text.boundingBox, QRectF(0, 0.5, 1, 0.5));
    EXPECT_EQ(text.topLeft, QPointF(0, 1));
    EXPECT_EQ(text.bottomRight, QPointF(1, 0.5));
}

// The 0.4 entry is dropped when the 0.8 box covers more than half of their union, or holds the
// entry wholly. The second case sits on the edge: intersection 0.25 over union 0.5 is exactly a
// half, and 2/3 of the entry lies inside, so it stays.
TEST(MergeStripDetections, KeepsTheMostConfidentOfEachOverlappingGroup) {
    struct Case {
        const char* name;
        QRectF entry, best;
        bool entrySurvives;
    };
    const QList<Case> cases{
        {"union above one half", QRectF(0, 0, 1, 1), QRectF(0.1, 0, 1, 1), false},
        {"union exactly one half, two thirds inside", QRectF(0, 0, 0.75, 0.5), QRectF(0.25, 0, 0.75, 0.5), true},
        {"wholly inside a bigger best", QRectF(0, 0, 0.5, 0.5), QRectF(0, 0, 1, 1), false},
        {"encloses a smaller best", QRectF(0, 0, 1, 1), QRectF(0, 0, 0.5, 0.5), true},
        {"only touching", QRectF(0, 0, 0.5, 0.5), QRectF(0.5, 0, 0.5, 0.5), true},
        {"zero area inside", QRectF(0.2, 0.2, 0, 0), QRectF(0, 0, 1, 1), true},
    };
    for (const auto& c : cases) {
        auto entry = detection(c.entry, 0.4f);
        auto best = detection(c.best, 0.8f);
        const auto merged = OnnxModelRunner::mergeStripDetections({entry, best});
        EXPECT_EQ(merged.size(), c.entrySurvives ? 2 : 1) << c.name;
        EXPECT_EQ(merged.first(), best) << c.name;
    }
}

// a and c overlap by about 0.82 of their union at equal confidence; a, passed first, stays. The
// rest run b 0.9, d 0.7, a 0.5.
TEST(MergeStripDetections, OrdersByFallingConfidenceAndPrefersTheEarlierOfEquals) {
    auto a = detection(QRectF(0, 0, 0.1, 0.1), 0.5f);
    auto b = detection(QRectF(0.5, 0.5, 0.1, 0.1), 0.9f);
    auto c = detection(QRectF(0.01, 0, 0.1, 0.1), 0.5f); // same object as a, equally confident
    auto d = detection(QRectF(0.8, 0.8, 0.1, 0.1), 0.7f);
    const auto merged = OnnxModelRunner::mergeStripDetections({a, b, c, d});
    EXPECT_EQ(merged, (QList<ObservationPtr>{b, d, a}));
    EXPECT_TRUE(OnnxModelRunner::mergeStripDetections({}).isEmpty());
}

TEST(ApplyInStrips, RunsEveryStripInsideThePictureAndRemapsItsDetections) {
    std::mutex mutex;
    QList<QSize> seen;
    // Sizes are recorded under a lock, so the check holds even if strips run on several threads.
    const auto found = OnnxModelRunner::applyInStrips(filledPicture(1000, 3000), [&](const QImage& strip) {
        std::lock_guard lock(mutex);
        seen << strip.size();
        return QList<ObservationPtr>{detection(QRectF(0, 0, 1, 1), 1)};
    });
    // Six strips hold pixels; the seventh lies beyond the edge.
    ASSERT_EQ(seen.size(), 6);
    EXPECT_EQ(seen.count(QSize(1000, 1000)), 5);
    EXPECT_EQ(seen.count(QSize(1000, 500)), 1);
    // Nothing is merged here: each of the six strips gives back its one full box.
    ASSERT_EQ(found.size(), 6);
    // A remapped y is the box's lower edge: 2/3 for the top strip, and 0 for the clipped strip at
    // 2500, whose 500 rows end at the bottom.
    QList<double> bottoms;
    for (const auto& observation : found)
        bottoms << std::dynamic_pointer_cast<RecognizedObjectObservation>(observation)->boundingBox.y();
    // In strip order: the strip at offset 0 is the top third of the picture.
    EXPECT_NEAR(bottoms.first(), 2.0 / 3, 1e-9);
    EXPECT_NEAR(bottoms.last(), 0.0, 1e-9); // the clipped last strip ends at the bottom edge
}

TEST(ApplyInStrips, DropsSingleStripFailuresButFailsWhenEveryStripFails) {
    std::atomic<int> calls{0};
    // Strips at 0 and 400 hold pixels. The full 800-wide first throws and the clipped 400-wide
    // second answers, giving two calls and one result.
    const auto found = OnnxModelRunner::applyInStrips(filledPicture(800, 800), [&](const QImage& strip) {
        ++calls;
        if (strip.width() == 800)
            throw EvaluationError::unknownError("whole picture failed");
        return QList<ObservationPtr>{detection(QRectF(0, 0, 1, 1), 1)};
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(found.size(), 1);

    // When every strip throws, the error passed on is the first strip's, known by its width of
    // 800.
    const auto error = thrownError([] {
        OnnxModelRunner::applyInStrips(filledPicture(800, 800), [](const QImage& strip) -> QList<ObservationPtr> {
            throw EvaluationError::unknownError(QStringLiteral("strip %1").arg(strip.width()));
        });
    });
    EXPECT_EQ(error.message(), "strip 800"); // the first strip's error
}
