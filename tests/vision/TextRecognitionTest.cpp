/*
 * Checks text recognition from end to end. Pictures are drawn with QPainter and handed to
 * OnnxModelRunner::evalVNRecognizeTextForImageInput. For each input, the output holds the picture
 * followed by its list of text observations, boxed in a normalized frame with a lower-left origin.
 * TextRecognizer::tesseractLanguages maps language identifiers to the engine's codes. A stop-look
 * hook lets the tests count and cancel the engine's checks of a CancellationToken, both directly
 * and through an EvaluatorContext.
 */
#include "VisionFixtures.h"

#include "core/EvaluatorContext.h"
#include "vision/OnnxModelRunner.h"
#include "vision/TextRecognizer.h"
#include "vision/VisionRuntimeImplementation.h"

#include <QFont>
#include <QPainter>
#include <algorithm>
#include <atomic>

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
    const ValueList output = OnnxModelRunner::evalVNRecognizeTextForImageInput({picture}, {});
    // Two values per picture: the picture itself, then its observations.
    ASSERT_EQ(output.size(), 2);
    EXPECT_EQ(output[0].image(), picture);
    const QStringList read = texts(output[1]);
    ASSERT_TRUE(read.contains("HARBOUR")) << read.join('|').toStdString();
    const auto line = as<RecognizedTextObservation>(output[1].list()[read.indexOf("HARBOUR")]);
    // Drawn in the top half: the whole box lies above the middle.
    EXPECT_GT(line->boundingBox.top(), 0.5);
    EXPECT_LT(line->boundingBox.bottom(), 1.0);
    // In this frame a box's bottom() is its upper edge, which the text's top-left corner shares.
    EXPECT_NEAR(line->topLeft.y(), line->boundingBox.bottom(), 1e-9);
    EXPECT_GT(line->confidence, 0.5f);
    // Observations must come ordered by falling confidence.
    for (qsizetype i = 1; i < output[1].list().size(); ++i)
        EXPECT_GE(as<RecognizedTextObservation>(output[1].list()[i - 1])->confidence,
                  as<RecognizedTextObservation>(output[1].list()[i])->confidence);
}

// Three lines of text in one font, as a wide picture (the shape that strips used to cut apart).
QImage paragraphPicture(const QStringList& lines, const QString& family) {
    // The picture is 1200x330, with 40-pixel lines on baselines 80, 170 and 260.
    QImage image = filledPicture(1200, 330);
    QPainter painter(&image);
    QFont font(family);
    font.setPixelSize(40);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter.drawText(QPoint(40, 80 + int(i) * 90), lines[i]);
    return image;
}

// The lines read from a picture, top to bottom.
QStringList linesTopToBottom(const Value& observations) {
    QList<std::shared_ptr<RecognizedTextObservation>> found;
    for (const Value& v : observations.list())
        found << as<RecognizedTextObservation>(v);
    // top() is the lower edge in the lower-left frame, so the highest line has the largest value
    // and comes first.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a->boundingBox.top() > b->boundingBox.top();
    });
    QStringList lines;
    for (const auto& line : found)
        lines << line->topCandidates(1).value(0).string;
    return lines;
}

TEST(TextRecognition, ReadsWholeLinesInSeveralLanguagesAndScripts) {
    struct Case {
        QStringList languages;
        QString family;
        QStringList lines;
    };
    const QList<Case> cases{
        {{"en-US"}, "DejaVu Sans", {"The quick brown fox jumps over", "a box with five dozen lids", "while the sun sets slowly."}},
        {{"fr-FR"}, "DejaVu Sans", {"Merci beaucoup pour votre aide.", "Le garçon mange une pêche", "près de la fenêtre ouverte."}},
        {{"de-DE"}, "DejaVu Sans", {"Grüße aus München an alle", "Die Straße ist sehr schön", "und fünf Äpfel für Jörg."}},
        {{"zh-Hans"}, "WenQuanYi Micro Hei", {"今天天气很好", "我们一起去公园散步", "学习中文很有意思"}},
    };
    // All pictures in one call: they are recognized in parallel, each whole.
    ValueList pictures;
    for (const Case& c : cases)
        pictures << paragraphPicture(c.lines, c.family);
    // Each picture alone, with its own language, must read its three lines exactly, accents and
    // Chinese included.
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const ValueList output = OnnxModelRunner::evalVNRecognizeTextForImageInput({pictures[i]}, cases[i].languages);
        ASSERT_EQ(output.size(), 2);
        EXPECT_EQ(linesTopToBottom(output[1]), cases[i].lines) << cases[i].languages.join(',').toStdString();
    }
    const ValueList together = OnnxModelRunner::evalVNRecognizeTextForImageInput(pictures, {"de-DE", "fr-FR"});
    ASSERT_EQ(together.size(), 2 * pictures.size());
    // Results keep the input order, two values per picture. Only the three Latin-script cases are
    // checked, since de-DE and fr-FR map to deu+fra+eng, which holds no Chinese.
    for (qsizetype i = 0; i < 3; ++i)
        EXPECT_EQ(linesTopToBottom(together[2 * i + 1]), cases[i].lines) << i;
}

TEST(TextRecognition, PairsNestedInputsAndGivesEmptyListsForBlankPictures) {
    const QImage blank = filledPicture(300, 200);
    // A list inside the input comes back as a list of lists: the nested blank gives one empty list
    // inside output[3].
    const ValueList output = OnnxModelRunner::evalVNRecognizeTextForImageInput({blank, ValueList{blank}}, {});
    ASSERT_EQ(output.size(), 4);
    EXPECT_TRUE(output[1].list().isEmpty());
    ASSERT_EQ(output[3].list().size(), 1);
    EXPECT_TRUE(output[3].list()[0].list().isEmpty());
    // With no pictures nothing is read, and the unknown language draws no error.
    EXPECT_TRUE(OnnxModelRunner::evalVNRecognizeTextForImageInput({}, {"xx-unknown"}).isEmpty());
}

TEST(TextRecognition, RefusesNonPicturesAndUnknownLanguages) {
    // The number 3 beside a picture makes the whole call fail with mismatchInput.
    const auto number = thrownError([] { OnnxModelRunner::evalVNRecognizeTextForImageInput({filledPicture(9, 9), 3}, {}); });
    EXPECT_EQ(number.errorCase(), EvaluationError::Case::mismatchInput);
    EXPECT_EQ(number.message(), "all input for evalVNRecognizeTextFunctionCallExpression should be UIImage");

    const auto unknown = thrownError(
        [] { OnnxModelRunner::evalVNRecognizeTextForImageInput({filledPicture(9, 9)}, {"tlh-Klingon"}); });
    EXPECT_EQ(unknown.errorCase(), EvaluationError::Case::invalidExpression);
    EXPECT_TRUE(unknown.message().contains("tlh-Klingon")) << unknown.message().toStdString();
}

// English is always added last, and only once: en-US alone gives just eng, and bare fr maps as
// fr-FR does.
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

namespace {

// Many short lines of text: the engine looks at its stop before each line it reads.
QImage pageOfText(int lineCount) {
    QStringList lines;
    for (int i = 0; i < lineCount; ++i)
        lines << QStringLiteral("line %1 holds some words to read").arg(i);
    // The picture is 40 pixels tall plus 60 per line, with baselines 60 apart starting at 60, so
    // 12 lines need 760 pixels.
    QImage image = filledPicture(1200, 40 + lineCount * 60);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(36);
    painter.setFont(font);
    painter.setPen(Qt::black);
    for (int i = 0; i < lineCount; ++i)
        painter.drawText(QPoint(40, 60 + i * 60), lines[i]);
    return image;
}

// Counts the engine's looks at its stop, cancelling `stop` at the first.
struct StopAtFirstLook {
    explicit StopAtFirstLook(CancellationToken* stop) {
        TextRecognizer::setStopLookHook([this, stop] {
            // fetch_add answers the count before this look, so only the first look cancels. A null
            // stop makes the hook a pure counter.
            if (looks.fetch_add(1) == 0 && stop)
                stop->cancel();
        });
    }
    // The hook is set on TextRecognizer itself, so it is cleared here to keep it from counting in
    // later runs.
    ~StopAtFirstLook() { TextRecognizer::setStopLookHook({}); }
    std::atomic<int> looks{0};
};

} // namespace

TEST(TextRecognition, AStopDuringRecognitionEndsItAtTheNextLineAndHandsNothingOn) {
    const QImage picture = pageOfText(12);
    {
        // Unstopped, the engine looks at least once a line and reads every line.
        StopAtFirstLook counter(nullptr);
        const ValueList output = OnnxModelRunner::evalVNRecognizeTextForImageInput({picture}, {});
        EXPECT_EQ(output[1].list().size(), 12);
        EXPECT_GE(counter.looks.load(), 12);
    }
    // Stopped once under way, directly and through a document's context.
    VisionRuntime::setShared(std::make_shared<VisionRuntimeImplementation>());
    const auto context = EvaluatorContext::create("text-stop", nullptr);
    const QList<std::function<ValueList(CancellationToken&)>> calls{
        [&](CancellationToken& stop) { return OnnxModelRunner::evalVNRecognizeTextForImageInput({picture}, {}, &stop); },
        [&](CancellationToken& stop) {
            // The deleter does nothing: the context shares a token that lives on the loop's stack,
            // and it must not free that token.
            context->setCancellation(std::shared_ptr<CancellationToken>(&stop, [](CancellationToken*) {}));
            return context->evalVNRecognizeTextFunctionCall({picture}, {});
        },
    };
    // Each call gets a fresh token and counter, so the count of 1 covers that call alone.
    for (qsizetype i = 0; i < calls.size(); ++i) {
        CancellationToken stop;
        StopAtFirstLook counter(&stop);
        const EvaluationError error = thrownError([&] { calls[i](stop); });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel) << i;
        // The engine gave up at the look that saw the stop, not after the page.
        EXPECT_EQ(counter.looks.load(), 1) << i;
    }
    // The context's token and the shared runtime are reset, so nothing set here reaches the last
    // read or later tests.
    context->setCancellation(nullptr);
    VisionRuntime::setShared(nullptr);
    // An engine that was stopped reads the next picture whole.
    EXPECT_EQ(OnnxModelRunner::evalVNRecognizeTextForImageInput({picture}, {})[1].list().size(), 12);
}
