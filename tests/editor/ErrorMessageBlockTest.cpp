/*
 * Checks the banner text chosen for each kind of static or evaluation error, and that a long
 * message wraps so the banner grows in height.
 */
#include "editor/ErrorMessageBlock.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

TEST(ErrorMessageBlockTest, MessageForEachKindOfError) {
    using S = StaticAnalysisError;
    using E = EvaluationError;
    struct Case {
        std::optional<S> staticError;
        std::optional<E> evaluationError;
        QString text;
    } cases[] = {
        {std::nullopt, std::nullopt, "Unexpected Error"},
        {S::invalidExpression("x"), E::unknownError("ignored"), "SyntaxError: x"},
        {S::misMatchedExpression("x"), std::nullopt, "x"},
        {S::duplicatedVariableDeclarings("a"), std::nullopt, "SyntaxError: a"},
        {std::nullopt, E::notImplemented("hidden"), "some needed function is not implemented"},
        {std::nullopt, E::invalidConversion("hidden"), "conversion failed"},
        {std::nullopt, E::notFoundInContext("f"), "missing sth in context: f"},
        {std::nullopt, E::cachingFailure("disk"), "caching failed: disk"},
        {std::nullopt, E::highMemoryUsage("Memory usage is too high to run"), "memory error: Memory usage is too high to run"},
        {std::nullopt, E::userCancel(""), "user cancel: "},
        {std::nullopt, E::cgImageRetrievalFailure(), "image retrival failure"},
    };
    // When both errors are given the static one wins, as the ignored evaluation error shows; with
    // neither the text is a generic one, and a mismatched expression shows its text without the
    // SyntaxError prefix.
    for (const Case& c : cases)
        EXPECT_EQ(ErrorMessageBlock::message(c.staticError, c.evaluationError), c.text);
}

TEST(ErrorMessageBlockTest, LongMessageWrapsAndTheBannerGrows) {
    ErrorMessageBlock shortBanner(std::nullopt, EvaluationError::unknownError("x"));
    ErrorMessageBlock longBanner(std::nullopt, EvaluationError::unknownError(QString("word ").repeated(80)));
    shortBanner.setFixedWidth(300);
    longBanner.setFixedWidth(300);
    shortBanner.show();
    longBanner.show();
    // The long banner's height comes from heightForWidth when that reports one, otherwise from its
    // size hint; eighty words at 300 pixels must wrap past twice the one-line height.
    EXPECT_GT(longBanner.heightForWidth(300) > 0 ? longBanner.heightForWidth(300) : longBanner.sizeHint().height(),
              shortBanner.sizeHint().height() * 2);
    EXPECT_EQ(longBanner.text(), "found unknown error: " + QString("word ").repeated(80));
}
