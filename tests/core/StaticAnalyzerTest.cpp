/*
 * Tests StaticAnalyzer, which checks a Program's blocks and returns the first offending block
 * together with its StaticAnalysisError, or nothing when every block passes. The helpers build
 * Expression values by hand: block sets only id, type, inputs and outputs, and passThrough and
 * source add named declarations, each bound to a fresh output. analyze reduces a result to its
 * block id, error case and message for comparison. Blocks are checked in order, and a block's own
 * fault is reported before any later block's. Within one block, several tests pin which rule wins
 * when more than one applies.
 */
#include "core/StaticAnalyzer.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

const QString firstParamMessage = "the first expression should accept no parameter";
const QString arrayMessage = "the output should not include more than two array type";
const QString emptyUrlMessage = "url in CoreML Expression cannot be empty";
const QString invalidUrlMessage =
    "url in CoreML Expression is not valid, it should be a url ends with .mlmodel, .onnx or .zip";
const QString modelTypeMessage = "Model Type in CoreML Expression cannot be empty";
const QString mismatchMessage = "the input of current Expression should be convertible from the output of the "
                                "previous Expression (Variable Declarations is not included)";

using Case = StaticAnalysisError::Case;

// All other Expression fields keep their defaults, so only the rule under test can trip.
Expression block(const QString& id, ASTType type, QList<TypeAnnotion> params = {}, QList<TypeAnnotion> outputs = {}) {
    Expression e;
    e.id = id;
    e.type = type;
    e.params = std::move(params);
    e.returnType = std::move(outputs);
    return e;
}

// A block that takes and gives the given slots and declares each name for a fresh output of its own.
Expression passThrough(const QString& id, const QStringList& names = {}) {
    // Each name gets a new number output, and declare returns an Expression bound to that output's
    // id, which is assigned back. The block's single any output stays unbound, so it still takes
    // part in the fit with the next block.
    Expression e = block(id, ASTType::evalJavascriptCoreFunctionCallExpression, {TypeAnnotion(DataType::any)},
                         {TypeAnnotion(DataType::any)});
    for (const QString& name : names) {
        e.returnType << TypeAnnotion(DataType::number);
        e = e.declare(name, e.returnType.last().id);
    }
    return e;
}

Expression source(const QString& id, const QStringList& names = {}) {
    // Same as passThrough but with no inputs, so it may stand first in a program.
    Expression e = passThrough(id, names);
    e.params.clear();
    return e;
}

Expression modelBlock(std::optional<QString> url, std::optional<ModelType> modelType = ModelType::vision) {
    // A CoreML block with id "M" and no inputs or outputs; modelType is vision unless the caller
    // passes nullopt, so only the URL varies by default.
    Expression e = block("M", ASTType::evalCoreMLFunctionCallExpression);
    e.url = std::move(url);
    e.modelType = modelType;
    return e;
}

Program program(QList<Expression> blocks) {
    Program p;
    p.statements = std::move(blocks);
    return p;
}

struct Finding {
    QString blockId;
    Case errorCase;
    QString message;
};

std::optional<Finding> analyze(const QList<Expression>& blocks) {
    const auto result = StaticAnalyzer::analyze(program(blocks));
    // Nothing returned means every block passed.
    if (!result)
        return std::nullopt;
    return Finding{result->first.id, result->second.errorCase(), result->second.message()};
}

// A failed ASSERT returns only from this helper, so the calling test still runs its remaining
// checks.
void expectFinding(const QList<Expression>& blocks, const QString& id, Case c, const QString& message) {
    const auto f = analyze(blocks);
    ASSERT_TRUE(f.has_value()) << "passed, expected " << message.toStdString();
    EXPECT_EQ(f->blockId, id);
    EXPECT_EQ(f->errorCase, c);
    EXPECT_EQ(f->message, message);
}

} // namespace

TEST(StaticAnalyzer, EmptyAndSingleBlockSnippetsPass) {
    EXPECT_FALSE(analyze({}).has_value());
    EXPECT_FALSE(analyze({source("A")}).has_value());
}

TEST(StaticAnalyzer, FirstBlockWithInputsIsReportedBeforeAnythingElse) {
    Expression first = block("A", ASTType::cameraFunctionCallExpression, {TypeAnnotion(DataType::image)},
                             {TypeAnnotion(DataType::array), TypeAnnotion(DataType::array)});
    // A also carries two array outputs on a camera block, which the array rule rejects; the
    // first-block input rule is still what gets reported.
    expectFinding({first, passThrough("B")}, "A", Case::invalidExpression, firstParamMessage);
}

TEST(StaticAnalyzer, ResultIsACopyOfTheOffendingBlock) {
    Expression bad = passThrough("B");
    // A's unbound any output does not fit B's image input, so B fails the fit. The returned block
    // is a copy carrying all its other fields, such as fileNamePrefix, and caseName gives the case
    // name as text.
    bad.params = {TypeAnnotion(DataType::image)};
    bad.fileNamePrefix = "kept";
    const auto result = StaticAnalyzer::analyze(program({source("A"), bad}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first.id, "B");
    EXPECT_EQ(result->first.fileNamePrefix, "kept");
    EXPECT_EQ(result->second.caseName(), "misMatchedExpression");
}

TEST(StaticAnalyzer, DuplicateNamesAcrossBlocks) {
    // Block 2 is checked normally before block 3's clash is found.
    expectFinding({source("A", {"v"}), passThrough("B"), passThrough("C", {"v"})}, "C",
                  Case::duplicatedVariableDeclarings, R"(found duplicated declartions: ["v"])");
    // With a second input, B asks for two values while A offers one unbound output, so B fails the
    // fit and is reported before C's clashing name is ever seen.
    Expression wrongFit = passThrough("B");
    wrongFit.params << TypeAnnotion(DataType::any);
    expectFinding({source("A", {"v"}), wrongFit, passThrough("C", {"v"})}, "B", Case::misMatchedExpression,
                  mismatchMessage);
}

TEST(StaticAnalyzer, DuplicateNamesWinOverTheOtherRules) {
    Expression c = passThrough("C", {"v"});
    // C has inputs that cannot fit and two array outputs on a camera block, yet its clashing "v"
    // is what gets reported.
    c.params = {TypeAnnotion(DataType::image), TypeAnnotion(DataType::image)};
    c.type = ASTType::cameraFunctionCallExpression;
    c.returnType << TypeAnnotion(DataType::array) << TypeAnnotion(DataType::array);
    expectFinding({source("A", {"v"}), c}, "C", Case::duplicatedVariableDeclarings,
                  R"(found duplicated declartions: ["v"])");
}

TEST(StaticAnalyzer, DuplicateMessageQuotesAndEscapesEveryClashingName) {
    const QStringList names{"plain", R"(say "hi")", R"(back\slash)"};
    // B redeclares all three names plus "fresh". The message lists only the clashing names,
    // sorted, each in double quotes with inner quotes and backslashes escaped.
    expectFinding({source("A", names), passThrough("B", QStringList(names) << "fresh")}, "B",
                  Case::duplicatedVariableDeclarings,
                  R"(found duplicated declartions: ["back\\slash", "plain", "say \"hi\""])");
}

TEST(StaticAnalyzer, NamesFromAllEarlierBlocksCount) {
    // Names from all earlier blocks count, not only the previous one.
    expectFinding({source("A", {"x"}), passThrough("B", {"y"}), passThrough("C", {"z"}), passThrough("D", {"x"})},
                  "D", Case::duplicatedVariableDeclarings, R"(found duplicated declartions: ["x"])");
    // "x" and "X" do not clash: names are compared case-sensitively.
    EXPECT_FALSE(analyze({source("A", {"x"}), passThrough("B", {"X"})}).has_value()) << "names are exact texts";
}

TEST(StaticAnalyzer, ArrayOutputRule) {
    // The rule limits camera and photo-library blocks: one array among four outputs passes, while
    // two or three arrays fail. Print and JavaScript blocks may have any number of arrays.
    const TypeAnnotion array(DataType::array, {TypeAnnotion(DataType::image)});
    const TypeAnnotion image(DataType::image);
    const struct {
        ASTType type;
        QList<TypeAnnotion> outputs;
        bool fails;
    } cases[] = {
        {ASTType::cameraFunctionCallExpression, {image, array, image, image}, false},
        {ASTType::cameraFunctionCallExpression, {array, image, array}, true},
        {ASTType::photoLibraryFunctionCallExpression, {array, array}, true},
        {ASTType::photoLibraryFunctionCallExpression, {array, array, array}, true},
        {ASTType::printFunctionCallExpression, {array, array}, false},
        {ASTType::evalJavascriptCoreFunctionCallExpression, {array, array}, false},
    };
    for (const auto& c : cases) {
        const Expression e = block("A", c.type, {}, c.outputs);
        // checkOutputArrays gives an optional error. The same one-block program run through
        // analyze reports invalidExpression at A, and a passing block passes the whole analysis
        // because it has no inputs.
        const auto error = StaticAnalyzer::checkOutputArrays(e);
        EXPECT_EQ(error.has_value(), c.fails) << toString(c.type).toStdString();
        if (c.fails) {
            EXPECT_EQ(error->message(), arrayMessage);
            expectFinding({e}, "A", Case::invalidExpression, arrayMessage);
        } else {
            EXPECT_FALSE(analyze({e}).has_value());
        }
    }
}

struct UrlCase {
    const char* name;
    QString url;
    bool valid;
};

class ModelUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ModelUrlTest, Pattern) {
    const UrlCase& c = GetParam();
    // The bare pattern check and the full analysis of a model block carrying this URL must agree.
    EXPECT_EQ(StaticAnalyzer::isValidModelUrl(c.url), c.valid);
    const auto f = analyze({modelBlock(c.url)});
    if (c.valid) {
        EXPECT_FALSE(f.has_value());
    } else {
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->message, invalidUrlMessage);
    }
}

QString withLoneSurrogate() {
    QString s = "https://h/";
    // 0xD83D is a high surrogate left unpaired; the pattern still matches, since only the scheme
    // and the ending are constrained.
    s += QChar(0xD83D);
    return s + ".zip";
}

// The cases trace the pattern. It needs a lower-case http, https or file scheme and "://". Any
// characters other than line terminators may follow, even none, spaces or a third slash. It must
// end in a dot and mlmodel, onnx or zip in any letter case. At most one final \n, \r\n, \r or
// U+2028 may come after. A query, an extra letter, a leading space or an earlier line makes it
// fail.
INSTANTIATE_TEST_SUITE_P(
    StaticAnalyzer, ModelUrlTest,
    ::testing::Values(
        UrlCase{"http", "http://host/models/m.mlmodel", true},
        UrlCase{"https", "https://host/a/b/c.zip", true},
        UrlCase{"fileThreeSlashes", "file:///tmp/m.mlmodel", true},
        UrlCase{"fileTwoSlashes", "file://m.zip", true},
        UrlCase{"nothingBetween", "http://.zip", true},
        UrlCase{"nothingBetweenThirdSlash", "https:///.mlmodel", true},
        UrlCase{"doubleSuffix", "https://h/m.mlmodel.zip", true},
        // An ONNX graph as the model block's file chooser offers it.
        UrlCase{"onnxHttps", "https://host/models/net.onnx", true},
        UrlCase{"onnxChosenFile", "file:///home/u/My%20Net.onnx", true},
        UrlCase{"onnxFileTwoSlashes", "file://net.onnx", true},
        UrlCase{"onnxFinalNewline", "https://h/net.onnx\n", true},
        UrlCase{"spacesInside", "https://h/my model.zip", true},
        UrlCase{"emoji", QString::fromUtf8("https://h/\xF0\x9F\x98\x80\xF0\x9F\x98\x80.mlmodel"), true},
        UrlCase{"loneSurrogate", withLoneSurrogate(), true},
        // "$" also matches before one final line terminator, as the platform engine does.
        UrlCase{"finalNewline", "https://h/m.zip\n", true},
        UrlCase{"finalCrLf", "https://h/m.zip\r\n", true},
        UrlCase{"finalCr", "https://h/m.zip\r", true},
        UrlCase{"finalLineSeparator", QString::fromUtf16(u"https://h/m.zip\u2028"), true},
        UrlCase{"twoFinalNewlines", "https://h/m.zip\n\n", false},
        UrlCase{"finalLfCr", "https://h/m.zip\n\r", false},
        UrlCase{"ftp", "ftp://host/m.mlmodel", false},
        UrlCase{"letterAfterSuffix", "https://h/m.mlmodels", false},
        UrlCase{"query", "https://h/m.zip?raw=1", false},
        UrlCase{"upperScheme", "HTTPS://h/m.zip", false},
        // File endings compare without regard to case, as the file chooser offers them.
        UrlCase{"upperSuffix", "https://h/m.ZIP", true},
        UrlCase{"onnxUpperSuffix", "https://h/net.ONNX", true},
        UrlCase{"onnxUpperChosenFile", "file:///home/u/NET.ONNX", true},
        UrlCase{"mixedCaseZip", "file:///home/u/m.Zip", true},
        UrlCase{"upperMlmodel", "https://h/m.MLMODEL", true},
        UrlCase{"mixedCaseMlmodel", "https://h/m.mlModel\n", true},
        UrlCase{"upperOtherSuffix", "https://h/m.PB", false},
        UrlCase{"upperLetterAfterSuffix", "https://h/m.ONNXX", false},
        UrlCase{"letterAfterOnnx", "https://h/net.onnxx", false},
        UrlCase{"onnxQuery", "https://h/net.onnx?raw=1", false},
        UrlCase{"onnxFtp", "ftp://h/net.onnx", false},
        UrlCase{"onnxWithoutDot", "https://h/netonnx", false},
        UrlCase{"otherGraphSuffix", "https://h/net.pb", false},
        UrlCase{"noDot", "https://h/mlmodel", false},
        UrlCase{"oneSlash", "http:/h/m.zip", false},
        UrlCase{"leadingSpace", " https://h/m.zip", false},
        UrlCase{"newlineInside", "https://h/a\nb.zip", false},
        UrlCase{"crInside", "https://h/a\rb.zip", false},
        UrlCase{"verticalTabInside", "https://h/a\vb.zip", false},
        UrlCase{"formFeedInside", "https://h/a\fb.zip", false},
        UrlCase{"nextLineInside", QString::fromUtf16(u"https://h/a\u0085b.zip"), false},
        UrlCase{"lineSeparatorInside", QString::fromUtf16(u"https://h/a\u2028b.zip"), false},
        UrlCase{"paragraphSeparatorInside", QString::fromUtf16(u"https://h/a\u2029b.zip"), false},
        UrlCase{"secondLine", "note\nhttps://h/m.zip", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StaticAnalyzer, ModelBlockSettingsInOrder) {
    // The settings are checked in a fixed order. An absent or empty URL is reported even when the
    // model type is also missing. A bad URL such as the ftp one is reported ahead of the missing
    // type, and the type is checked last.
    expectFinding({modelBlock(std::nullopt)}, "M", Case::invalidExpression, emptyUrlMessage);
    expectFinding({modelBlock(QString(""), std::nullopt)}, "M", Case::invalidExpression, emptyUrlMessage);
    expectFinding({modelBlock("ftp://h/m.zip", std::nullopt)}, "M", Case::invalidExpression, invalidUrlMessage);
    expectFinding({modelBlock("https://h/m.zip", std::nullopt)}, "M", Case::invalidExpression, modelTypeMessage);
    // Other model settings are the evaluator's concern.
    Expression e = modelBlock("https://h/m.zip");
    // A default model block has neither saliencyType nor showConfirmer set, and it still passes.
    EXPECT_FALSE(e.saliencyType || e.showConfirmer);
    EXPECT_FALSE(analyze({e}).has_value());
    // A URL on another kind of block is not checked.
    Expression script = source("A");
    // A URL set on a JavaScript block is never checked against the model pattern.
    script.url = "not a url";
    EXPECT_FALSE(analyze({script}).has_value());
}

TEST(StaticAnalyzer, BoundOutputsTakeNoPartInTheFit) {
    Expression a = block("A", ASTType::cameraFunctionCallExpression, {},
                         {TypeAnnotion(DataType::number), TypeAnnotion(DataType::image)});
    const Expression b = block("B", ASTType::printFunctionCallExpression, {TypeAnnotion(DataType::string)});
    expectFinding({a, b}, "B", Case::misMatchedExpression, mismatchMessage);
    // Binding the image leaves only the number unbound, and that fits B's string input, so the
    // program passes.
    a = a.declare("picture", a.returnType[1].id);
    EXPECT_FALSE(analyze({a, b}).has_value());
    // The fit is checked against the block directly before only.
    const Expression c = block("C", ASTType::printFunctionCallExpression, {});
    // B has no outputs, so C with no inputs fits it. In the second program, the last B's string
    // input has nothing to take from the B before it.
    EXPECT_FALSE(analyze({a, b, c}).has_value());
    expectFinding({a, b, b}, "B", Case::misMatchedExpression, mismatchMessage);
}

TEST(StaticAnalyzer, OutputsWithoutDeclarations) {
    Expression e = block("A", ASTType::printFunctionCallExpression, {},
                         {TypeAnnotion(DataType::number, {}, "O1"), TypeAnnotion(DataType::image, {}, "O2"),
                          TypeAnnotion(DataType::string, {}, "O3")});
    // O2 is bound twice, and "ghost" names an id no output has; only O1 and O3 remain unbound, in
    // their declared order.
    e.declarings = {{"a", "O2"}, {"b", "O2"}, {"ghost", "nothing"}};
    const QList<TypeAnnotion> passed = StaticAnalyzer::outputsWithoutDeclarations(e);
    ASSERT_EQ(passed.size(), 2);
    EXPECT_EQ(passed[0].id, "O1");
    EXPECT_EQ(passed[1].id, "O3");
}

TEST(StaticAnalyzer, BoundOutputIndices) {
    Expression e = block("A", ASTType::printFunctionCallExpression, {},
                         {TypeAnnotion(DataType::number, {}, "O1"), TypeAnnotion(DataType::image, {}, "O2"),
                          TypeAnnotion(DataType::string, {}, "O3"), TypeAnnotion(DataType::string, {}, "O3")});
    // The two outputs share the id O3, and "third" maps to index 2, the first of them; "ghost"
    // matches no output and is left out.
    e.declarings = {{"third", "O3"}, {"ghost", "nothing"}};
    EXPECT_EQ(StaticAnalyzer::boundOutputIndices(e), (QMap<QString, int>{{"third", 2}}));
}

TEST(StaticAnalyzer, CoreMLExpressionsKeepOrderAndEmptyUrls) {
    Expression absent = modelBlock(std::nullopt);
    absent.id = "absent";
    Expression empty = modelBlock(QString(""));
    empty.id = "empty";
    Expression valid = modelBlock("https://h/m.zip");
    valid.id = "valid";
    Expression other = source("other");
    other.url = "https://h/m.zip";
    QList<Expression> into{source("earlier")};
    // Matching blocks are appended after the list's existing entries in program order. A CoreML
    // block with no URL is left out while an empty URL is kept, and a URL on another kind of block
    // does not make it count.
    StaticAnalyzer::coreMLExpressions(program({valid, absent, other, empty}), into);
    QStringList ids;
    for (const Expression& e : into)
        ids << e.id;
    EXPECT_EQ(ids, (QStringList{"earlier", "valid", "empty"}));
}
