#include "VisionFixtures.h"

#include "vision/CoreMLEvaluator.h"
#include "vision/TextRecognizer.h"

#include <QFont>
#include <QPainter>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Black words on white, each at its baseline point.
QImage textPicture(QSize size, const QList<QPair<QString, QPoint>>& words, int pixelSize = 64) {
    QImage image = filledPicture(size.width(), size.height());
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (const auto& [word, at] : words)
        painter.drawText(at, word);
    return image;
}

QStringList texts(const Value& observations) {
    QStringList list;
    for (const Value& v : observations.list())
        list << as<RecognizedTextObservation>(v)->topCandidates(1).value(0).string;
    return list;
}

} // namespace

TEST(TextRecognition, ReadsAWordAndPlacesItInTheLowerLeftFrame) {
    const QImage picture = textPicture({800, 800}, {{"HARBOUR", QPoint(150, 250)}});
    const ValueList output = CoreMLEvaluator::evalVNRecognizeTextForImageInput({picture}, {});
    ASSERT_EQ(output.size(), 2);
    EXPECT_EQ(output[0].image(), picture);
    const QStringList read = texts(output[1]);
    ASSERT_TRUE(read.contains("HARBOUR")) << read.join('|').toStdString();
    const auto line = as<RecognizedTextObservation>(output[1].list()[read.indexOf("HARBOUR")]);
    // Drawn in the top half: the whole box lies above the middle.
    EXPECT_GT(line->boundingBox.top(), 0.5);
    EXPECT_LT(line->boundingBox.bottom(), 1.0);
    EXPECT_NEAR(line->topLeft.y(), line->boundingBox.bottom(), 1e-9);
    EXPECT_GT(line->confidence, 0.5f);
    for (qsizetype i = 1; i < output[1].list().size(); ++i)
        EXPECT_GE(as<RecognizedTextObservation>(output[1].list()[i - 1])->confidence,
                  as<RecognizedTextObservation>(output[1].list()[i])->confidence);
}

TEST(TextRecognition, ALineSeenByTwoStripsSurvivesOnce) {
    // Square: the whole picture and its right half are both read; the word sits in the right half.
    const QImage picture = textPicture({800, 800}, {{"LANTERN", QPoint(450, 400)}}, 48);
    const QStringList read = texts(CoreMLEvaluator::evalVNRecognizeTextForImageInput({picture}, {"en-US"})[1]);
    EXPECT_EQ(read.count("LANTERN"), 1) << read.join('|').toStdString();
}

TEST(TextRecognition, PairsNestedInputsAndGivesEmptyListsForBlankPictures) {
    const QImage blank = filledPicture(300, 200);
    const ValueList output = CoreMLEvaluator::evalVNRecognizeTextForImageInput({blank, ValueList{blank}}, {});
    ASSERT_EQ(output.size(), 4);
    EXPECT_TRUE(output[1].list().isEmpty());
    ASSERT_EQ(output[3].list().size(), 1);
    EXPECT_TRUE(output[3].list()[0].list().isEmpty());
    EXPECT_TRUE(CoreMLEvaluator::evalVNRecognizeTextForImageInput({}, {"xx-unknown"}).isEmpty());
}

TEST(TextRecognition, RefusesNonPicturesAndUnknownLanguages) {
    const auto number = thrownError([] { CoreMLEvaluator::evalVNRecognizeTextForImageInput({filledPicture(9, 9), 3}, {}); });
    EXPECT_EQ(number.errorCase(), EvaluationError::Case::mismatchInput);
    EXPECT_EQ(number.message(), "all input for evalVNRecognizeTextFunctionCallExpression should be UIImage");

    const auto unknown = thrownError(
        [] { CoreMLEvaluator::evalVNRecognizeTextForImageInput({filledPicture(9, 9)}, {"tlh-Klingon"}); });
    EXPECT_EQ(unknown.errorCase(), EvaluationError::Case::invalidExpression);
    EXPECT_TRUE(unknown.message().contains("tlh-Klingon")) << unknown.message().toStdString();
}

TEST(TextRecognition, MapsLanguageIdentifiersAndAppendsEnglish) {
    struct Case {
        QStringList identifiers;
        QString languages;
    };
    const QList<Case> cases{
        {{}, "eng"},
        {{"fr-FR"}, "fra+eng"},
        {{"en-US"}, "eng"},
        {{"de-DE", "zh-Hans", "fr"}, "deu+chi_sim+fra+eng"},
        {{"zh-Hant", "ja-JP"}, "chi_tra+jpn+eng"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextRecognizer::tesseractLanguages(c.identifiers), c.languages) << c.identifiers.join(',').toStdString();
}
