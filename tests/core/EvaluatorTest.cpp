/*
 * Tests the Evaluator, which runs a program's statements in order and binds each block's declared
 * outputs into the context's variable pool by name. Outputs that no name claims are handed to the
 * next block as its inputs. The evaluator reports every push and pop of its tree path to a handler
 * and sends each block type to its own callback on EvaluatorContext. The fixture replaces the
 * script callback with a table keyed by program text and records every call, so tests can see what
 * each block received. SetUp builds the context before the evaluator, and script() must register a
 * result before the run that uses it.
 */
#include "EvaluatorTestSupport.h"
#include "support/LogCapture.h"

#include "core/VisionRuntimeLoader.h"

#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Wraps an image as a pixel-buffer observation, the form that each imageToImage pair needs on its
// observation side.
std::shared_ptr<PixelBufferObservation> pixelBuffer(const QImage& image) {
    auto observation = std::make_shared<PixelBufferObservation>();
    observation->pixelBuffer = image;
    return observation;
}

// Cases are compared by name, and messages must match word for word, so any change of wording in
// the evaluator fails these checks.
void expectError(const EvaluationError& e, EvaluationError::Case c, const QString& message) {
    EXPECT_EQ(e.caseName(), EvaluationError::caseName(c));
    EXPECT_EQ(e.message(), message);
}

// A context without script runtime: scripts are answered by `scripts`, keyed
// by the program text, and every call is recorded.
class EvaluatorTest : public ::testing::Test {
protected:
    // One recorded script call: the program text, the inputs given to it, and the pool's "input"
    // variable as it stood while the script ran.
    struct ScriptCall {
        QString program;
        ValueList inputs;
        std::optional<Variable> inputVariable;
    };

    // The context comes first because the evaluator is built from it; the handler records each
    // (old, new) path pair so that tests can check both the order and the number of pushes and
    // pops.
    void SetUp() override {
        context = EvaluatorContext::create(QStringLiteral("ns"), nullptr, {});
        context->evalJavascript = [this](const QString& program, const ValueList& inputs) -> ValueList {
            // Reading "input" during the call is the only way to see the temporary binding,
            // because the evaluator removes it again before evaluate returns.
            calls << ScriptCall{program, inputs, context->variablePool.get(QStringLiteral("input"))};
            // Failing scripts are checked before the result table, so a program listed in both
            // always throws.
            if (failingScripts.contains(program))
                throw EvaluationError::unknownError(failingScripts.value(program));
            // An unregistered program answers QHash's default, an empty ValueList, which the
            // evaluator treats as an empty script response.
            return scripts.value(program);
        };
        evaluator = std::make_unique<Evaluator>(context);
        evaluator->setTreePathChangeHandler(
            [this](const QStringList& oldPath, const QStringList& newPath) { pathChanges << qMakePair(oldPath, newPath); });
    }

    // A script block whose script answers `result`.
    Expression script(const QString& name, const ValueList& result, QList<TypeAnnotion> params = {},
                      QList<TypeAnnotion> returns = {}) {
        // The block's code is the name itself, which makes the name the lookup key in the
        // fixture's lambda; calling script twice with one name overwrites the earlier result.
        Expression e = block(ASTType::evalJavascriptCoreFunctionCallExpression, std::move(params), std::move(returns));
        e.code = name.toUtf8();
        scripts.insert(name, result);
        return e;
    }

    std::shared_ptr<EvaluatorContext> context;
    std::unique_ptr<Evaluator> evaluator;
    QHash<QString, ValueList> scripts;
    QHash<QString, QString> failingScripts;
    QList<ScriptCall> calls;
    QList<QPair<QStringList, QStringList>> pathChanges;
};

// --- the run -------------------------------------------------------------

TEST_F(EvaluatorTest, EmptySnippetPushesAndPopsItsIdAndEmptiesThePool) {
    // A variable left in the pool before the run must be gone afterwards, even though the program
    // has no statements to touch it.
    context->variablePool.set(QStringLiteral("stale"), slot(DataType::string), Value("old"));
    Program program;
    EXPECT_TRUE(evaluator->evaluate(program).isEmpty());
    // Only the program id is pushed and popped: ({}, [id]) and then ([id], {}). No block ids
    // appear because there are no statements.
    const QList<QPair<QStringList, QStringList>> expected{{{}, {program.id}}, {{program.id}, {}}};
    EXPECT_EQ(pathChanges, expected);
    EXPECT_TRUE(context->variablePool.isEmpty());
    // After a successful run no program is kept, unlike the failed run in
    // OutputCountMismatchFailsBeforeBinding, which keeps it.
    EXPECT_FALSE(evaluator->program().has_value());
}

// first yields three values, and only b's output is claimed. Worked: outputs [x, 2, z] with b
// claimed leave [x, z], in output order, as second's inputs.
TEST_F(EvaluatorTest, BindsDeclaredOutputsAndPassesTheOthersOn) {
    const TypeAnnotion a = slot(DataType::string), b = slot(DataType::number), c = slot(DataType::string);
    Expression first = script(QStringLiteral("first"), {Value("x"), Value(2), Value("z")}, {}, {a, b, c});
    first.declarings.insert(QStringLiteral("v"), b.id);
    // Both names point at output b; the test checks only w, which must carry b's annotation and
    // the value 2.
    first.declarings.insert(QStringLiteral("w"), b.id); // two names, one output
    Expression second = script(QStringLiteral("second"), {}, {a, c}, {a, c});
    std::optional<Variable> seenBySecond;
    // Replaces the fixture lambda so that w can be read from the pool while second runs; this
    // version does not look at "input".
    context->evalJavascript = [&](const QString& program, const ValueList& inputs) -> ValueList {
        calls << ScriptCall{program, inputs, std::nullopt};
        if (program == QStringLiteral("second"))
            seenBySecond = context->variablePool.get(QStringLiteral("w"));
        return scripts.value(program);
    };
    Program program;
    program.statements = {first, second};

    evaluator->evaluate(program);

    // Exactly two calls, one per statement: first receives nothing, and second receives the two
    // values that no name claimed.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_TRUE(calls[0].inputs.isEmpty());
    ASSERT_EQ(calls[1].inputs.size(), 2);
    EXPECT_EQ(calls[1].inputs[0].text(), QStringLiteral("x"));
    EXPECT_EQ(calls[1].inputs[1].text(), QStringLiteral("z"));
    ASSERT_TRUE(seenBySecond);
    EXPECT_EQ(seenBySecond->annotation.id, b.id);
    EXPECT_EQ(seenBySecond->value.number(), 2.0);
    // A successful run ends idle.
    EXPECT_TRUE(context->variablePool.isEmpty());
    // After success, holding and the tree path are both empty again, so nothing from this run can
    // reach the next one.
    EXPECT_TRUE(evaluator->holding().isEmpty());
    EXPECT_TRUE(evaluator->treePath().isEmpty());
}

TEST_F(EvaluatorTest, TreePathFollowsEachBlock) {
    Expression only = script(QStringLiteral("s"), {});
    Program program;
    program.statements = {only};
    evaluator->evaluate(program);
    // Expected trace for one block: push the program, push the block, pop the block, pop the
    // program, which makes four handler calls.
    const QStringList p{program.id}, pb{program.id, only.id};
    const QList<QPair<QStringList, QStringList>> expected{{{}, p}, {p, pb}, {pb, p}, {p, {}}};
    EXPECT_EQ(pathChanges, expected);
}

// When every output is claimed by a name, nothing is left over and the next block gets an empty
// input list.
TEST_F(EvaluatorTest, AllOutputsBoundPassesNoInputs) {
    const TypeAnnotion a = slot(DataType::string);
    Expression first = script(QStringLiteral("first"), {Value("x")}, {}, {a});
    first.declarings.insert(QStringLiteral("v"), a.id);
    Program program;
    program.statements = {first, script(QStringLiteral("second"), {})};
    evaluator->evaluate(program);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_TRUE(calls[1].inputs.isEmpty());
}

// Two values come back but only one output is declared, so the run throws before binding anything.
// The failed run is not unwound: the path still ends at the block, both values stay held, and the
// program is kept.
TEST_F(EvaluatorTest, OutputCountMismatchFailsBeforeBinding) {
    const TypeAnnotion a = slot(DataType::string);
    Expression first = script(QStringLiteral("first"), {Value("x"), Value("y")}, {}, {a});
    first.declarings.insert(QStringLiteral("v"), a.id);
    Program program;
    program.statements = {first};
    expectError(errorOf([&] { evaluator->evaluate(program); }), EvaluationError::Case::mismatchOutput,
                QStringLiteral("the number of output generated is not the same as it declared"));
    EXPECT_FALSE(context->variablePool.get(QStringLiteral("v")));
    EXPECT_EQ(evaluator->treePath(), (QStringList{program.id, first.id}));
    EXPECT_EQ(evaluator->holding().size(), 2);
    EXPECT_TRUE(evaluator->program().has_value());
}

// The name a is bound before the lookup of z's output id fails, so the failure leaves a partial
// binding in the pool.
TEST_F(EvaluatorTest, DeclarationOfUnknownOutputFailsAfterEarlierNames) {
    const TypeAnnotion a = slot(DataType::string);
    Expression first = script(QStringLiteral("first"), {Value("x")}, {}, {a});
    first.declarings.insert(QStringLiteral("a"), a.id);
    first.declarings.insert(QStringLiteral("z"), QStringLiteral("no-such-output"));
    Program program;
    program.statements = {first};
    expectError(errorOf([&] { evaluator->evaluate(program); }), EvaluationError::Case::notFoundInContext,
                QStringLiteral("cannot find var z in context"));
    EXPECT_TRUE(context->variablePool.get(QStringLiteral("a")));
}

// The first run fails at boom while "leftover" is held and v is bound. The next run must start
// with an empty holding and an empty pool, so fresh gets no inputs and sees no v.
TEST_F(EvaluatorTest, RunAfterFailedRunStartsEmpty) {
    failingScripts.insert(QStringLiteral("boom"), QStringLiteral("failed"));
    const TypeAnnotion a = slot(DataType::string);
    Expression first = script(QStringLiteral("first"), {Value("x"), Value("leftover")}, {}, {a, slot(DataType::string)});
    first.declarings.insert(QStringLiteral("v"), a.id);
    // This block has no entry in the result table; its program is listed in failingScripts, so the
    // fixture lambda throws.
    Expression failing = block(ASTType::evalJavascriptCoreFunctionCallExpression);
    failing.code = QByteArray("boom");
    Program broken;
    broken.statements = {first, failing};
    EXPECT_THROW(evaluator->evaluate(broken), EvaluationError);
    ASSERT_FALSE(evaluator->holding().isEmpty());

    Program next;
    next.statements = {script(QStringLiteral("fresh"), {})};
    std::optional<Variable> leaked;
    // This lambda reads v at the moment fresh runs, which shows whether anything from the failed
    // run is still in the pool.
    context->evalJavascript = [&](const QString& program, const ValueList& inputs) -> ValueList {
        calls << ScriptCall{program, inputs, std::nullopt};
        leaked = context->variablePool.get(QStringLiteral("v"));
        return {};
    };
    evaluator->evaluate(next);
    EXPECT_TRUE(calls.last().inputs.isEmpty());
    EXPECT_FALSE(leaked.has_value());
}

// The token is cancelled inside first's script, and the cancellation is only noticed before the
// next block. So first completes, second never runs, and the run fails with userCancel.
TEST_F(EvaluatorTest, CancellationStopsBeforeTheNextBlock) {
    auto token = std::make_shared<CancellationToken>();
    context->setCancellation(token);
    Expression first = script(QStringLiteral("first"), {});
    Expression second = script(QStringLiteral("second"), {});
    context->evalJavascript = [&](const QString& program, const ValueList& inputs) -> ValueList {
        calls << ScriptCall{program, inputs, std::nullopt};
        token->cancel();
        return {};
    };
    Program program;
    program.statements = {first, second};
    expectError(errorOf([&] { evaluator->evaluate(program); }), EvaluationError::Case::userCancel,
                QStringLiteral("user canceled"));
    EXPECT_EQ(calls.size(), 1);
}

// A script runtime stub that counts resetJavascriptContext calls; its other members do nothing.
class RecordingScriptRuntime : public ScriptRuntime {
public:
    ValueList evalJavascript(const QString&, const ValueList&) override { return {}; }
    void resetJavascriptContext() override { ++resets; }
    void cancelPending(const EvaluationError&) override {}
    int resets = 0;
};

// The context's third argument is a factory that receives the context and returns the runtime.
// This test checks that reset clears the pool and renews the script context once, but leaves
// holding alone.
TEST_F(EvaluatorTest, ResetEmptiesPoolAndPathAndRenewsTheScriptContext) {
    auto runtime = std::make_shared<RecordingScriptRuntime>();
    auto withScripts = EvaluatorContext::create(QStringLiteral("ns"), nullptr,
                                                [runtime](const std::shared_ptr<EvaluatorContext>&) { return runtime; });
    Evaluator withRuntime(withScripts);
    QList<QPair<QStringList, QStringList>> changes;
    withRuntime.setTreePathChangeHandler(
        [&](const QStringList& o, const QStringList& n) { changes << qMakePair(o, n); });
    withScripts->variablePool.set(QStringLiteral("v"), slot(DataType::string), Value("x"));
    // The holding is set before reset so the test can show that reset does not clear it (size
    // stays 1).
    withRuntime.setHolding({Value("held")});

    withRuntime.reset();
    EXPECT_TRUE(withScripts->variablePool.isEmpty());
    EXPECT_EQ(runtime->resets, 1);
    // Idle reset still tells the handler.
    const QList<QPair<QStringList, QStringList>> expected{{{}, {}}};
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(withRuntime.holding().size(), 1);

    // With [p] on the path, reset reports ([p], {}), going from the current path straight to an
    // empty one in a single change.
    withRuntime.pushTreePath(QStringLiteral("p"));
    withRuntime.reset();
    EXPECT_EQ(changes.last(), qMakePair(QStringList{QStringLiteral("p")}, QStringList{}));
}

// Popping an empty path is a no-op and does not call the handler.
TEST_F(EvaluatorTest, PopOnEmptyPathCallsNothing) {
    evaluator->popTreePath();
    EXPECT_TRUE(pathChanges.isEmpty());
}

// --- dispatch and missing callbacks ------------------------------------------

TEST_F(EvaluatorTest, NodeTypesThatAreNotBlocksAreInvalid) {
    // The two-argument evaluate runs a single expression. Node types that are not blocks fail with
    // invalidExpression, and the message includes toString(type).
    for (ASTType type : {ASTType::unknown, ASTType::program, ASTType::typeAnnotion, ASTType::typeAnnotation}) {
        expectError(errorOf([&] { evaluator->evaluate(block(type), {}); }), EvaluationError::Case::invalidExpression,
                    QStringLiteral("expression with type ") + toString(type) + QStringLiteral(" is not valid"));
    }
}

// Only the model and text-recognition callbacks are cleared here. The cases below expect every
// other block to find its callback missing in a freshly created context.
TEST_F(EvaluatorTest, BlocksWithoutTheirCallbackNameIt) {
    auto bare = EvaluatorContext::create(QStringLiteral("ns"), nullptr, {});
    bare->evalCoreMLFunctionCall = nullptr;
    bare->evalVNRecognizeTextFunctionCall = nullptr;
    Evaluator plain(bare);

    // The model and code blocks get valid, non-null settings so that evaluation gets past the
    // attribute checks and fails on the missing callback; an empty code array counts as present.
    Expression model = block(ASTType::evalCoreMLFunctionCallExpression);
    model.url = QString();
    model.modelType = ModelType::imageClassification;
    model.saliencyType = SaliencyType::disabled;
    model.showConfirmer = false;
    Expression code = block(ASTType::evalJavascriptCoreFunctionCallExpression);
    code.code = QByteArray();
    // The URL opener reports evalJavascript as its missing callback, so it is carried out through
    // the script callback.
    Expression opener = block(ASTType::evalURLSchemaOpenerFunctionCallExpression);
    opener.url = QStringLiteral("https://example.org");

    // Each case pairs a block with the callback name that the message must contain; the names are
    // those of the context members, not of the AST types (camera reports takePhoto).
    const QList<QPair<Expression, QString>> cases{
        {block(ASTType::cameraFunctionCallExpression), QStringLiteral("takePhoto")},
        {block(ASTType::photoLibraryFunctionCallExpression), QStringLiteral("choosePhotos")},
        {block(ASTType::evalVNRecognizeTextFunctionCallExpression), QStringLiteral("evalVNRecognizeTextFunctionCall")},
        {model, QStringLiteral("evalCoreMLFunctionCall")},
        {code, QStringLiteral("evalJavascript")},
        {opener, QStringLiteral("evalJavascript")},
        {block(ASTType::evalTalkToAssistantFunctionCallExpression),
         QStringLiteral("evalTalkToAssistantFunctionCallExpression")},
        {block(ASTType::evalPencialKitFunctionCallExpression), QStringLiteral("evalPencialKitFunctionCallExpression")},
        {block(ASTType::evalDownloadOutputFunctionCallExpression), QStringLiteral("downloadOutput")},
    };
    for (const auto& entry : cases) {
        const Expression& expression = entry.first;
        // Labels each failure with the block type so that a failing case can be identified inside
        // the loop.
        SCOPED_TRACE(toString(expression.type).toStdString());
        expectError(errorOf([&] { plain.evaluate(expression, {Value("in")}); }),
                    EvaluationError::Case::notFoundInContext,
                    QStringLiteral("cannot find func ") + entry.second + QStringLiteral(" in context"));
    }
}

TEST_F(EvaluatorTest, DefaultModelCallbacksFailClearlyWithoutVisionRuntime) {
    // The shared vision runtime is global state, so every test that sets it must clear it again
    // before it ends.
    VisionRuntime::setShared(nullptr);
    Expression recognize = block(ASTType::evalVNRecognizeTextFunctionCallExpression);
    expectError(errorOf([&] { evaluator->evaluate(recognize, {Value(picture(2))}); }),
                EvaluationError::Case::notImplemented, QStringLiteral("the vision runtime is not available"));
}

TEST_F(EvaluatorTest, ModelBlocksFailClearlyWhenTheVisionModuleCannotBeLoaded) {
    // No module beside the test executable: the loader the application installs fails the block.
    auto loader = std::make_shared<VisionRuntimeLoader>();
    // Installed as the shared runtime, the loader fails when asked to load, giving unknownError
    // with a fixed prefix and the module file name in the message.
    VisionRuntime::setShared(loader);
    loader->releaseLoadedModels(); // nothing loaded: nothing to load either
    const Expression recognize = block(ASTType::evalVNRecognizeTextFunctionCallExpression);
    const EvaluationError error = errorOf([&] { evaluator->evaluate(recognize, {Value(picture(2))}); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot load the vision runtime: ")))
        << error.message().toStdString();
    EXPECT_TRUE(error.message().contains(QLatin1String(VisionRuntimeLoader::moduleFileName)));
    // Cleared so that later tests do not pick up this loader through the global.
    VisionRuntime::setShared(nullptr);
}

// --- camera and photo library ------------------------------------------------

TEST_F(EvaluatorTest, PickedImagesAreArrangedOnTheDeclaredOutputsAndInputsIgnored) {
    // picture(n) gives an image of width n, which is how the assertions tell the three images
    // apart.
    const QList<QImage> images{picture(1), picture(2), picture(3)};
    context->takePhoto = [&] { return images; };
    context->choosePhotos = [&] { return images; };
    for (ASTType type : {ASTType::cameraFunctionCallExpression, ASTType::photoLibraryFunctionCallExpression}) {
        // Declared outputs are one image and then an array of images. The picked images fill them
        // in order: width 1 to the first, and widths 2 and 3 to the array. The "ignored" input has
        // no effect.
        const Expression e = block(type, {}, {slot(DataType::image), slot(DataType::array, {slot(DataType::image)})});
        const ValueList out = evaluator->evaluate(e, {Value("ignored")});
        ASSERT_EQ(out.size(), 2);
        EXPECT_EQ(out[0].image().width(), 1);
        ASSERT_TRUE(out[1].isList());
        EXPECT_EQ(out[1].list().size(), 2);
        EXPECT_EQ(out[1].list()[1].image().width(), 3);
    }
}

// One image is declared but none was picked, so the block fails with mismatchInput.
TEST_F(EvaluatorTest, TooFewPickedImagesFail) {
    context->takePhoto = [] { return QList<QImage>{}; };
    const Expression e = block(ASTType::cameraFunctionCallExpression, {}, {slot(DataType::image)});
    EXPECT_EQ(errorOf([&] { evaluator->evaluate(e, {}); }).errorCase(), EvaluationError::Case::mismatchInput);
}

// --- text recognition ------------------------------------------------------

TEST_F(EvaluatorTest, TextRecognitionPassesLanguagesAndReviewsHeldResult) {
    // The result has two values, and the confirmer sees both already held. With no languages set
    // the callback gets an empty list, and with no confidenceThreshold the confirmer gets 0.0.
    const ValueList result{Value(picture(2)), Value(ValueList{})};
    QStringList languagesSeen{QStringLiteral("unset")};
    context->evalVNRecognizeTextFunctionCall = [&](const ValueList&, const QStringList& languages) {
        languagesSeen = languages;
        return result;
    };
    std::optional<double> threshold;
    qsizetype heldDuringReview = -1;
    context->showVNObservationConfirmer = [&](double t) {
        threshold = t;
        heldDuringReview = evaluator->holding().size();
    };
    Expression e = block(ASTType::evalVNRecognizeTextFunctionCallExpression);
    e.showConfirmer = true;

    EXPECT_EQ(evaluator->evaluate(e, {Value(picture(2))}).size(), 2);
    EXPECT_TRUE(languagesSeen.isEmpty());
    EXPECT_EQ(threshold, 0.0);
    EXPECT_EQ(heldDuringReview, 2);

    // Once languages are given they are passed through unchanged; with showConfirmer false, the
    // confirmer is not called at all.
    e.languages = QStringList{QStringLiteral("en-US")};
    e.showConfirmer = false;
    threshold.reset();
    evaluator->evaluate(e, {});
    EXPECT_EQ(languagesSeen, QStringList{QStringLiteral("en-US")});
    EXPECT_FALSE(threshold.has_value());
}

// An error thrown by the confirmer propagates unchanged, and all three results stay held after the
// failure.
TEST_F(EvaluatorTest, CancelledReviewFailsTheBlockAndKeepsTheResultHeld) {
    context->evalVNRecognizeTextFunctionCall = [](const ValueList&, const QStringList&) {
        return ValueList{Value("r0"), Value("r1"), Value("r2")};
    };
    context->showVNObservationConfirmer = [](double) {
        throw EvaluationError::userCancel(QStringLiteral("user clicked cancel in confirmer view"));
    };
    Expression e = block(ASTType::evalVNRecognizeTextFunctionCallExpression);
    e.showConfirmer = true;
    expectError(errorOf([&] { evaluator->evaluate(e, {}); }), EvaluationError::Case::userCancel,
                QStringLiteral("user clicked cancel in confirmer view"));
    EXPECT_EQ(evaluator->holding().size(), 3);
}

// --- Core ML ---------------------------------------------------------------

struct ModelCall {
    // Records every argument of evalCoreMLFunctionCall so that tests can check what the evaluator
    // passed for each setting.
    QString url;
    ModelType modelType;
    SaliencyType saliencyType;
    bool showConfirmer;
    qint64 seed;
    double guidanceScale;
    qint64 steps;
    bool disableSafety;
    qint64 images;
    double strength;
    ValueList inputs;

    // Packs the six tunable settings into one tuple so that a single EXPECT_EQ compares them all.
    auto settings() const { return std::make_tuple(seed, guidanceScale, steps, disableSafety, images, strength); }
};

class CoreMLTest : public EvaluatorTest {
protected:
    // Every model call is recorded and answered with modelResult, which tests set before each
    // evaluate.
    void SetUp() override {
        EvaluatorTest::SetUp();
        context->evalCoreMLFunctionCall = [this](ProcessingInfo&, const QString& url, ModelType m, SaliencyType s,
                                                 bool confirm, qint64 seed, double guidance, qint64 steps,
                                                 bool disableSafety, qint64 images, double strength,
                                                 const ValueList& inputs) {
            modelCalls << ModelCall{url, m, s, confirm, seed, guidance, steps, disableSafety, images, strength, inputs};
            return modelResult;
        };
    }

    // Fills the four required settings with valid values; tests clear or change single ones to
    // reach each check.
    static Expression model(ModelType type) {
        Expression e = block(ASTType::evalCoreMLFunctionCallExpression);
        e.url = QStringLiteral("https://models.test/m.mlmodel");
        e.modelType = type;
        e.saliencyType = SaliencyType::disabled;
        e.showConfirmer = false;
        return e;
    }

    QList<ModelCall> modelCalls;
    ValueList modelResult;
};

// The settings are checked in a fixed order: url first (missingAttribute), then modelType,
// saliencyType and showConfirmer (invalidExpression). Here saliencyType and showConfirmer are both
// cleared, but only saliencyType is reported. The callback is never reached.
TEST_F(CoreMLTest, MissingSettingsAreReportedInOrder) {
    Expression e = model(ModelType::imageClassification);
    e.url.reset();
    e.modelType.reset();
    expectError(errorOf([&] { evaluator->evaluate(e, {}); }), EvaluationError::Case::missingAttribute,
                QStringLiteral("url of expression evalCoreMLFunctionCallExpression is null"));
    // A null url fails, but an empty string counts as present.
    e.url = QString(); // empty passes here
    expectError(errorOf([&] { evaluator->evaluate(e, {}); }), EvaluationError::Case::invalidExpression,
                QStringLiteral("modelType cannot be none"));
    e.modelType = ModelType::imageClassification;
    e.saliencyType.reset();
    e.showConfirmer.reset();
    expectError(errorOf([&] { evaluator->evaluate(e, {}); }), EvaluationError::Case::invalidExpression,
                QStringLiteral("saliencyType cannot be none"));
    e.saliencyType = SaliencyType::attention;
    expectError(errorOf([&] { evaluator->evaluate(e, {}); }), EvaluationError::Case::invalidExpression,
                QStringLiteral("showConfirmer cannot be none"));
    EXPECT_TRUE(modelCalls.isEmpty());
}

TEST_F(CoreMLTest, AbsentSettingsTakeTheirDefaults) {
    modelResult = {Value("r")};
    evaluator->evaluate(model(ModelType::imageClassification), {Value("in")});
    ASSERT_EQ(modelCalls.size(), 1);
    const ModelCall& c = modelCalls[0];
    EXPECT_EQ(c.url, QStringLiteral("https://models.test/m.mlmodel"));
    // The defaults for absent settings are seed 1, guidance 7.5, 25 steps, safety not disabled,
    // one image and strength 0.6.
    EXPECT_EQ(c.settings(), std::make_tuple(qint64(1), 7.5, qint64(25), false, qint64(1), 0.6));
    EXPECT_EQ(c.inputs.size(), 1);
}

TEST_F(CoreMLTest, GivenSettingsArePassedAndReviewUsesThreshold) {
    Expression e = model(ModelType::stableDiffusion);
    e.saliencyType = SaliencyType::objectness;
    e.showConfirmer = true;
    e.seed = 42;
    e.guidanceScale = 3.0;
    e.numInferenceSteps = 4;
    e.disableSafety = true;
    e.numberOfImages = 2;
    e.strength = 0.25;
    // Because showConfirmer is true, the confirmer receives the given confidenceThreshold, 0.4, in
    // place of the 0.0 default.
    e.confidenceThreshold = 0.4;
    std::optional<double> threshold;
    context->showVNObservationConfirmer = [&](double t) { threshold = t; };
    modelResult = {Value(picture(1)), Value(picture(2))};

    EXPECT_EQ(evaluator->evaluate(e, {}).size(), 2);
    const ModelCall& c = modelCalls.at(0);
    EXPECT_EQ(c.modelType, ModelType::stableDiffusion);
    EXPECT_EQ(c.saliencyType, SaliencyType::objectness);
    EXPECT_TRUE(c.showConfirmer);
    EXPECT_EQ(c.settings(), std::make_tuple(qint64(42), 3.0, qint64(4), true, qint64(2), 0.25));
    EXPECT_EQ(threshold, 0.4);
}

// imageToImage results are read as pairs of an image and a list of pixel-buffer observations. Each
// converted pair takes its picture from the observation.
TEST_F(CoreMLTest, ImageToImageConvertsEachPair) {
    const QImage in0 = picture(1), in1 = picture(2), out0 = picture(10, Qt::blue), out1 = picture(20, Qt::green);
    const Value obs0 = Value(ValueList{Value(ObservationPtr(pixelBuffer(out0)))});
    const Value obs1 = Value(ValueList{Value(ObservationPtr(pixelBuffer(out1)))});

    modelResult = {};
    // An empty result converts to an empty output.
    EXPECT_TRUE(evaluator->evaluate(model(ModelType::imageToImage), {}).isEmpty());

    // A single image with no observation after it cannot be converted and fails.
    modelResult = {Value(in0)};
    expectError(errorOf([&] { evaluator->evaluate(model(ModelType::imageToImage), {}); }),
                EvaluationError::Case::invalidConversion,
                QStringLiteral("the result of imageToImage model is not able be casted"));

    // An odd last element is dropped.
    modelResult = {Value(in0), obs0, Value(in1)};
    // Worked: [in0, obs0, in1] yields two values; the first is out0's picture and the second is a
    // one-element list, and in1 is dropped.
    ValueList out = evaluator->evaluate(model(ModelType::imageToImage), {});
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0].image(), out0);
    EXPECT_EQ(out[1].list().size(), 1);

    // Four elements form two full pairs, and the second pair's first value carries out1.
    modelResult = {Value(in0), obs0, Value(in1), obs1};
    out = evaluator->evaluate(model(ModelType::imageToImage), {});
    ASSERT_EQ(out.size(), 4);
    EXPECT_EQ(out[2].image(), out1);

    // Lists convert element by element.
    modelResult = {Value(ValueList{Value(in0), Value(in1)}), Value(ValueList{obs0, obs1})};
    out = evaluator->evaluate(model(ModelType::imageToImage), {});
    ASSERT_EQ(out.size(), 2);
    ASSERT_EQ(out[0].list().size(), 2);
    EXPECT_EQ(out[0].list()[1].image(), out1);

    // Other model types hand the result on unchanged.
    modelResult = {Value(in0), obs0, Value(in1)};
    // With imageObjectDetection, all three values come back as given, with no pairing.
    EXPECT_EQ(evaluator->evaluate(model(ModelType::imageObjectDetection), {}).size(), 3);
}

// Each bad pair fails with the same invalidConversion message: no observation, an observation that
// is not a pixel buffer, a buffer with no picture, a non-image first value, a first list longer
// than the second, or an observation not wrapped in a list.
TEST(ImageToImagePair, UnconvertiblePairsFail) {
    const Value image(picture(1));
    const Value buffers(ValueList{Value(ObservationPtr(pixelBuffer(picture(3))))});
    auto classification = std::make_shared<ClassificationObservation>();
    const QList<QPair<Value, Value>> bad{
        {image, Value(ValueList{})},                                         // no observation
        {image, Value(ValueList{Value(ObservationPtr(classification))})},    // not a pixel buffer
        {image, Value(ValueList{Value(ObservationPtr(pixelBuffer(QImage())))})}, // no picture
        {Value("text"), buffers},                                            // not an image
        {Value(ValueList{image, image}), Value(ValueList{buffers})},         // second list shorter
        {image, buffers.list().first()},                                     // observation not in a list
    };
    for (qsizetype i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        expectError(errorOf([&] { Evaluator::convertImageToImagePair(bad[i].first, bad[i].second); }),
                    EvaluationError::Case::invalidConversion,
                    QStringLiteral("the result of imageToImage model is not able be casted"));
    }
    // A longer second list is fine.
    const Value converted = Evaluator::convertImageToImagePair(Value(ValueList{image}), Value(ValueList{buffers, buffers}));
    EXPECT_EQ(converted.list().size(), 1);
}

// --- JavaScript ---------------------------------------------------------------

TEST_F(EvaluatorTest, ScriptSeesItsInputsAsTheVariableInput) {
    const QList<TypeAnnotion> params{slot(DataType::string), slot(DataType::number)};
    const Expression e = script(QStringLiteral("s"), {Value("out")}, params);
    const ValueList out = evaluator->evaluate(e, {Value("a"), Value(1)});
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].text(), QStringLiteral("out"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].program, QStringLiteral("s"));
    const auto& input = calls[0].inputVariable;
    ASSERT_TRUE(input);
    EXPECT_EQ(input->annotation.dataType, DataType::array);
    EXPECT_EQ(input->annotation.type, ASTType::typeAnnotion);
    ASSERT_EQ(input->annotation.typeParameters.size(), 2);
    EXPECT_EQ(input->annotation.typeParameters[1].id, params[1].id);
    ASSERT_TRUE(input->value.isList());
    EXPECT_EQ(input->value.list().size(), 2);
    EXPECT_EQ(input->value.list()[0].text(), QStringLiteral("a"));
    EXPECT_FALSE(context->variablePool.get(QStringLiteral("input")));
}

// An "input" variable already in the pool is put back, with its annotation id and value, both
// after a script succeeds and after one throws.
TEST_F(EvaluatorTest, EarlierInputVariableIsPutBackAfterSuccessAndFailure) {
    const TypeAnnotion earlier = slot(DataType::string);
    context->variablePool.set(QStringLiteral("input"), earlier, Value("kept"));
    evaluator->evaluate(script(QStringLiteral("ok"), {Value(1)}), {Value("x")});
    EXPECT_EQ(context->variablePool.get(QStringLiteral("input"))->value.text(), QStringLiteral("kept"));

    failingScripts.insert(QStringLiteral("bad"), QStringLiteral("script failed"));
    Expression failing = block(ASTType::evalJavascriptCoreFunctionCallExpression);
    failing.code = QByteArray("bad");
    expectError(errorOf([&] { evaluator->evaluate(failing, {Value("x")}); }), EvaluationError::Case::unknownError,
                QStringLiteral("script failed"));
    const auto after = context->variablePool.get(QStringLiteral("input"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->annotation.id, earlier.id);
    EXPECT_EQ(after->value.text(), QStringLiteral("kept"));
}

// An empty script response makes the block return its inputs as outputs, and writes exactly one
// info record in the Evaluator category marked showInConsole "true".
TEST_F(EvaluatorTest, EmptyScriptResultReusesInputsAndLogsIt) {
    LogCapture capture;
    const ValueList out = evaluator->evaluate(script(QStringLiteral("s"), {}), {Value("a"), Value(2)});
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[1].number(), 2.0);
    const auto records = capture.records(QStringLiteral("Evaluator"));
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].level, LogLevel::info);
    EXPECT_EQ(records[0].message,
              QStringLiteral("the response provided by javascript is empty, reusing the input as its output"));
    EXPECT_EQ(records[0].metadata.value(QStringLiteral("showInConsole")), QStringLiteral("true"));
}

// A block with no code fails with invalidExpression. Code bytes are decoded as UTF-8: the stray
// 0xff becomes U+FFFD while the valid two-byte sequence after it is kept.
TEST_F(EvaluatorTest, ScriptCodeIsReadAsUtf8WithReplacement) {
    Expression e = block(ASTType::evalJavascriptCoreFunctionCallExpression);
    expectError(errorOf([&] { evaluator->evaluate(e, {}); }), EvaluationError::Case::invalidExpression,
                QStringLiteral("code in expression cannot be none"));
    e.code = QByteArray("a\xff\xc3\xa9");
    evaluator->evaluate(e, {});
    EXPECT_EQ(calls.last().program, QStringLiteral("a\uFFFD\u00E9"));
}

// --- print ---------------------------------------------------------------

TEST_F(EvaluatorTest, PrintLogsOutputAndOptionallyEveryVariable) {
    LogCapture capture;
    Expression e = block(ASTType::printFunctionCallExpression);
    const ValueList inputs{Value("a \"b\""), Value(0.1), Value(ValueList{Value(100000), Value("c")})};
    EXPECT_EQ(evaluator->evaluate(e, inputs).size(), 3);

    // With PrintOptions::all, every pool variable is also logged after the output line, and an
    // empty pool adds nothing.
    e.printOptions = PrintOptions::all;
    evaluator->evaluate(e, {}); // empty pool: the output line only
    context->variablePool.set(QStringLiteral("name"), slot(DataType::string), Value("Ada"));
    context->variablePool.set(QStringLiteral("count"), slot(DataType::number), Value(3));
    evaluator->evaluate(e, {});

    QStringList messages;
    for (const auto& r : capture.records(QStringLiteral("Evaluator"))) {
        EXPECT_EQ(r.metadata.value(QStringLiteral("showInConsole")), QStringLiteral("true"));
        messages << r.message;
    }
    // Strings are quoted with inner quotes escaped, and nested lists nest. count is logged before
    // name even though it was set after it.
    EXPECT_EQ(messages, (QStringList{
                            QStringLiteral(R"(print: output: ["a \"b\"", 0.1, [100000, "c"]])"),
                            QStringLiteral("print: output: []"),
                            QStringLiteral("print: output: []"),
                            QStringLiteral("print: variable count: , type: number, value: 3"),
                            QStringLiteral("print: variable name: , type: string, value: Ada"),
                        }));
}

// Numbers print in the shortest text that reads back exactly: 0.1 stays 0.1, while 0.1 + 0.2 shows
// all 17 digits and 1e21 uses exponent form. Strings in lists are escaped, and bytes print as
// their count.
TEST(ValueDescription, NumbersUseTheShortestExactText) {
    const QList<QPair<double, QString>> cases{
        {5, QStringLiteral("5")},           {-3.25, QStringLiteral("-3.25")},
        {0.1, QStringLiteral("0.1")},       {0.1 + 0.2, QStringLiteral("0.30000000000000004")},
        {1e21, QStringLiteral("1e+21")},    {123456789, QStringLiteral("123456789")},
        {0.0, QStringLiteral("0")},
    };
    for (const auto& [number, text] : cases)
        EXPECT_EQ(Value(number).description(), text);
    EXPECT_EQ(Value(ValueList{Value("line\nbreak")}).description(), QStringLiteral(R"(["line\nbreak"])"));
    EXPECT_EQ(Value(QByteArray("abc")).description(), QStringLiteral("3 bytes"));
}

// --- talk to assistant and drawing ----------------------------------------------

TEST_F(EvaluatorTest, TalkToAssistantTakesExactlyOneText) {
    QStringList prompts;
    context->evalTalkToAssistantFunctionCallExpression = [&](const QString& prompt) { prompts << prompt; };
    const Expression e = block(ASTType::evalTalkToAssistantFunctionCallExpression);
    EXPECT_EQ(evaluator->evaluate(e, {Value("hello")}).first().text(), QStringLiteral("hello"));
    EXPECT_EQ(prompts, QStringList{QStringLiteral("hello")});
    for (const ValueList& inputs : {ValueList{}, ValueList{Value(1)}, ValueList{Value("a"), Value("b")}})
        expectError(errorOf([&] { evaluator->evaluate(e, inputs); }), EvaluationError::Case::mismatchInput,
                    QStringLiteral("the input is not string"));
    EXPECT_EQ(prompts.size(), 1);
}

// The block takes no input or one image, and returns the drawn image. With no input the callback
// gets no background; with one image that image is the background.
TEST_F(EvaluatorTest, DrawingTakesAtMostOneImage) {
    QList<std::optional<QImage>> backgrounds;
    const QImage drawn = picture(7, Qt::black);
    context->evalPencialKitFunctionCallExpression = [&](const std::optional<QImage>& background) {
        backgrounds << background;
        return drawn;
    };
    const Expression e = block(ASTType::evalPencialKitFunctionCallExpression);
    ValueList out = evaluator->evaluate(e, {});
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].image(), drawn);
    EXPECT_FALSE(backgrounds.last().has_value());

    evaluator->evaluate(e, {Value(picture(4))});
    ASSERT_TRUE(backgrounds.last().has_value());
    EXPECT_EQ(backgrounds.last()->width(), 4);

    // A single non-image input and two images fail with different messages, and neither reaches
    // the callback, which leaves two recorded calls.
    expectError(errorOf([&] { evaluator->evaluate(e, {Value("text")}); }), EvaluationError::Case::mismatchInput,
                QStringLiteral("evalPencialKitFunctionCallExpression should accept only one image"));
    expectError(errorOf([&] { evaluator->evaluate(e, {Value(picture(1)), Value(picture(1))}); }),
                EvaluationError::Case::mismatchInput,
                QStringLiteral("evalPencialKitFunctionCallExpression should accept only one input"));
    EXPECT_EQ(backgrounds.size(), 2);
}

} // namespace
