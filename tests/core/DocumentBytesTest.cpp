// The document reader and writer against the Qt JSON tree: the written bytes
// must equal what the tree writes, and every document must read to the same
// snippet, or fail with the same error, as through the tree.
#include "core/JsonCoding.h"
#include "core/Program.h"
#include "core/ProgramJsonReader.h"
#include "core/ProgramJsonWriter.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmarsh;

namespace {

QByteArray treeBytes(const Program& p) { return json::toCompactJson(p.toJson()); }

// The tree's reading: the snippet's bytes as the tree writes them, or the error.
std::string treeRead(const QByteArray& data) {
    // Reads through the generic JSON tree only and reduces the result to comparable text: either
    // the snippet written back by the tree, or the error prefixed with "error: ", so an equal
    // string means the same program or the same failure.
    try {
        return treeBytes(Program::fromJson(json::parse(data))).toStdString();
    } catch (const DecodingError& e) {
        return "error: " + e.fullDescription().toStdString();
    }
}

// Reads through Program::fromData, which may take the streaming reader or the tree. It returns
// text in the same shape as treeRead, so a test can compare the two routes with one string
// equality.
std::string read(const QByteArray& data) {
    try {
        return treeBytes(Program::fromData(data)).toStdString();
    } catch (const DecodingError& e) {
        return "error: " + e.fullDescription().toStdString();
    }
}

// Builds a TypeAnnotion carrying an explicit id, so nested parameters and return slots can be
// named and referenced from declarings.
TypeAnnotion namedSlot(const char* id, DataType type, QList<TypeAnnotion> params = {}) {
    return TypeAnnotion(type, std::move(params), QString::fromLatin1(id));
}

// Every member and the text and number forms the writer has to spell alike.
Program richProgram() {
    // The id uses a fixed UUID-shaped string so the written bytes stay the same across runs and
    // can match the golden file.
    Program p;
    p.id = "5A0B7C1E-0000-4000-8000-000000000001";
    p.icon = "camera.fill";
    // One title holds quotes, backslash, solidus, named control escapes, other control bytes, DEL,
    // accented letters, CJK and a character outside the basic plane. Each of these must come out
    // byte for byte as the tree spells it.
    p.title = QString::fromUtf8("Quotes \" back\\slash / tab\t nl\n cr\r ff\f bs\b bell\x07 del\x7f é ü 中文 😀");
    // Unpaired surrogates and a NUL cannot pass through UTF-8 unchanged, so they test how both
    // writers escape or replace them.
    p.description = QString("lone ") + QChar(0xD800) + " high, lone " + QChar(0xDC00) + " low, nul " + QChar(0) + ".";
    // These numbers span the writer's formatting edge cases: short decimal fractions, the switch
    // to exponent form near 1e21, negative zero, integers past 2^53, the smallest denormal, and
    // two spellings of 2^64 that name the same double.
    const QList<double> numbers = {0.1, 1e-7, 1e21, 1e22, 123456789.0, -0.0, 0.0, 9007199254740993.0, 1e300,
                                   5e-324, -2.5, 18446744073709551616.0, 1.8446744073709552e19, 4.35, 100.0};
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        Expression e;
        e.id = QStringLiteral("B%1").arg(i);
        e.type = ASTType::evalCoreMLFunctionCallExpression;
        // Three levels of nested array parameters test how nested annotations are written.
        e.params = {namedSlot("S1", DataType::array, {namedSlot("S2", DataType::array, {namedSlot("S3", DataType::image)})})};
        e.returnType = {namedSlot("S4", DataType::string), namedSlot("S5", DataType::number)};
        // Keys come out of order and include non-ASCII text, so the writer must order and escape
        // object members exactly as the tree does.
        e.declarings = {{"b", "S4"}, {"a", "S5"}, {QString::fromUtf8("ä"), "S4"}, {QString::fromUtf8("Z😀"), "S5"}};
        e.confidenceThreshold = numbers[i];
        e.guidanceScale = -numbers[i];
        // Strength takes the next number and wraps at the end. The last block (i = 14) takes
        // numbers[0], so no two fields of one block repeat the same pattern.
        e.strength = numbers[(i + 1) % numbers.size()];
        p.statements << e;
    }
    Expression all;
    all.id = "ALL";
    all.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    all.url = "https://h/m.zip?a=1&b=\"2\"";
    all.modelType = ModelType::stableDiffusion;
    all.saliencyType = SaliencyType::objectness;
    all.showConfirmer = false;
    // The int64 extremes check that integers are written without going through double, which would
    // round them.
    all.seed = std::numeric_limits<qint64>::min();
    all.numInferenceSteps = std::numeric_limits<qint64>::max();
    all.disableSafety = true;
    all.numberOfImages = 0;
    all.languages = QStringList{"en-US", QString::fromUtf8("zh-Hans-中")};
    all.code = QByteArray("console.log(\"\u00e9\")\n");
    // The explicit length of 10 keeps the leading NUL and the high bytes, so base64 encoding of
    // arbitrary binary is covered.
    all.codePack = QByteArray("\x00\xff\xfe binary", 10);
    all.editMode = CodeEditMode::vscode;
    all.printOptions = PrintOptions::all;
    // The optional is engaged but holds a null string, which must be written differently from an
    // absent prefix.
    all.fileNamePrefix = QString();
    p.statements << all;
    return p;
}

} // namespace

// The writer returns an empty optional when it cannot write. Its bytes must equal the tree's, and
// toData must produce the same bytes whichever path it takes.
TEST(DocumentBytes, WriterSpellsEverythingAsTheTreeDoes) {
    const Program p = richProgram();
    const auto written = ProgramJsonWriter::write(p);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->toStdString(), treeBytes(p).toStdString());
    EXPECT_EQ(p.toData(), treeBytes(p));
}

// The data folder comes from QUILLMARSH_TEST_DATA. If the file cannot be opened, the failure
// message prints the path that was tried.
TEST(DocumentBytes, WriterMatchesTheBytesWrittenBeforeIt) {
    // Written by the tree writer; the file keeps the format from drifting with it.
    QFile golden(qEnvironmentVariable("QUILLMARSH_TEST_DATA") + "/rich-document.json");
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly)) << golden.fileName().toStdString();
    EXPECT_EQ(richProgram().toData().toStdString(), golden.readAll().toStdString());
}

// With NaN or infinity in a number, the streaming writer declines by returning nothing. toData
// then surfaces the tree's EncodingError instead of writing a non-JSON token.
TEST(DocumentBytes, NonFiniteNumbersLeaveTheErrorToTheTree) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        Program p = richProgram();
        p.statements[2].strength = bad;
        EXPECT_FALSE(ProgramJsonWriter::write(p));
        EXPECT_THROW(p.toData(), EncodingError);
    }
}

TEST(DocumentBytes, PlainDocumentsAreReadWithoutTheTree) {
    // The rich document without \u escapes and with numbers that fit 64 bits:
    // the streaming reader takes it.
    Program p = richProgram();
    p.title = QString::fromUtf8("Quotes \" back\\slash / tab\t nl\n é 中文 😀");
    p.description = "plain";
    for (qsizetype i = 0; i < p.statements.size(); ++i) {
        Expression& e = p.statements[i];
        // Only blocks whose confidenceThreshold tests true get new numbers. All three fields take
        // 0.3 * i - 1 (i = 0 gives -1), which fits the reader's number handling.
        if (e.confidenceThreshold)
            e.confidenceThreshold = e.guidanceScale = e.strength = 0.3 * double(i) - 1;
    }
    const QByteArray data = p.toData();
    // The streaming reader must accept the document on its own. Writing its result back must
    // reproduce the input bytes, and Program::fromData must agree with the tree.
    const auto direct = ProgramJsonReader::read(data);
    ASSERT_TRUE(direct);
    EXPECT_EQ(treeBytes(*direct), data);
    EXPECT_EQ(read(data), treeRead(data));
}

TEST(DocumentBytes, EveryDocumentReadsAsThroughTheTree) {
    const QByteArray valid = richProgram().toData();
    const QByteArray block = R"({"id":"B","type":"printFunctionCallExpression","params":[],"returnType":[],"declarings":{})";
    // The block is left unclosed, so blockMembers land inside the first statement and the lambda
    // closes it with "}]}".
    const auto doc = [&](const QByteArray& blockMembers) {
        return R"({"id":"P","type":"program","icon":"i","title":"t","description":"d","statements":[)" + block +
               blockMembers + "}]}";
    };
    // The cases cover escapes, integers with fractions or out of range, repeated members,
    // malformed enum objects and base64, nulls, unknown nested members, bad UTF-8, trailing bytes,
    // truncation, misplaced separators, quotes and brackets inside strings, a top level that is
    // not an object, empty input and deep nesting. Every one must give the same snippet or the
    // same error text on both routes.
    const QList<QByteArray> cases = {
        valid,
        "\xEF\xBB\xBF" + doc(""),                 // byte order mark
        doc(R"(,"url":"caf\u00e9 \ud83d\ude00")"),  // escapes
        doc(R"(,"url":"\ud800")"),                 // lone surrogate escape
        doc(R"(,"seed":1.0)"),                     // integral number with a fraction part
        doc(R"(,"seed":-0)"),
        doc(R"(,"seed":9223372036854775808)"),     // past int64
        doc(R"(,"seed":1.5)"),
        doc(R"(,"strength":1e400)"),
        doc(R"(,"strength":18446744073709551615)"),
        doc(R"(,"url":"a","url":"b")"),            // repeated member
        doc(R"(,"id":"again")"),
        doc(R"(,"editMode":{"inPlace":{},"vscode":{}})"),
        doc(R"(,"editMode":{"inPlace":{},"inPlace":{}})"),
        doc(R"(,"editMode":{"inPlace":[]})"),
        doc(R"(,"editMode":{"other":{},"vscode":{"x":1}})"),
        doc(R"(,"printOptions":{})"),
        doc(R"(,"modelType":"nope")"),
        doc(R"(,"code":"YQ")"),                    // missing padding
        doc(R"(,"code":"YQ==\n")"),
        doc(R"(,"code":"é===")"),
        doc(R"(,"languages":["en",null])"),
        doc(R"(,"url":null,"seed":null,"editMode":null)"),
        doc(R"(,"unknown":{"deep":[1,2,{"x":null}]},"url":"u")"),
        doc(R"(,"url":"bad utf8 )" + QByteArray("\xC3\x28") + R"(")"),
        doc(R"(,"url":"raw control )" + QByteArray("\x01") + R"(")"),
        doc(R"(,"declarings":{"a":"x","a":"y"})"),
        doc(R"(,"declarings":{"a":1})"),
        doc(R"(,"params":[{"id":"S","type":"typeAnnotion","dataType":"any"}])"),
        doc(R"(,"params":[{"id":"S","type":"typeAnnotion","dataType":"any","typeParameters":null}])"),
        doc("") + " ",
        doc("") + " x",
        doc("").replace(R"("statements":[)", R"("statements":null,"x":[)"),
        doc("").left(40),
        doc(R"(,"url":"a,]}\"[{")"),                // separators inside a string
        doc(R"(,"url":"\\")"),                      // an escaped backslash before the closing quote
        doc(R"(,"url":"\"\\\"\\\\","seed":1)"),       // escapes in a row
        doc(R"(,"url":"x\")"),                      // the closing quote escaped: no end
        doc(R"(,"statements":[1,2],"x":{"statements":[]})"),
        doc("").replace(R"("title":"t")", R"("title":"statements")"),
        doc("").replace(R"(]})", R"(,]})"),
        doc("").replace(R"(]})", R"( , ]})"),
        doc("").replace(R"("statements":[)", R"("statements":[,)"),
        doc("").replace(R"(]})", "," + block + "} " + block + "}]}"),
        doc("").replace(R"(]})", " ,\n\t" + block + "}\r\n ]  }  "),
        doc("").replace(R"(]})", QByteArray("],") + R"("statements":[]})"),
        doc("").replace(R"("statements":[)", R"("statements" : [ )"),
        doc("").replace(R"("statements":[)", R"("statements":{"a":[)") + "}",
        doc("").replace(R"(]})", "}"),
        doc("").replace(R"("type":"printFunctionCallExpression")", R"("type":"printFunctionCallExpression]")"),
        R"({"id":"P","type":"program","icon":"i","title":"t","description":"d","statements":[]})",
        R"({"id":"P","type":"program","icon":"i","title":"t","description":"d","statements":[ ]})",
        R"({"id":"P","type":"program","icon":"i","title":"t","description":"d"})",
        "[]",
        "\"text\"",
        "",
        QByteArray(300, '[') + QByteArray(300, ']'),
    };
    // Only the first 200 bytes are printed so that the 600-byte nesting case stays readable.
    for (const QByteArray& data : cases)
        EXPECT_EQ(read(data), treeRead(data)) << data.left(200).toStdString();
}

// The direct flag says whether the streaming reader accepts the code string by itself. Whether it
// does or not, Program::fromData must still match the tree.
TEST(DocumentBytes, OnlyCanonicalBase64IsReadWithoutTheTree) {
    const QByteArray block = R"({"id":"B","type":"printFunctionCallExpression","params":[],"returnType":[],"declarings":{})";
    const auto doc = [&](const QByteArray& code) {
        return R"({"id":"P","type":"program","icon":"i","title":"t","description":"d","statements":[)" + block +
               R"(,"code":")" + code + "\"}]}";
    };
    // The 64 letters form a whole number of 4-character groups, so they decode with no padding.
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    struct Case {
        QByteArray code;
        bool direct;
    };
    // Rejected cases include nonzero bits left after the data, the URL-safe alphabet, padding in
    // mid-string, an escaped letter, padding in the last place of a full group, and a trailing
    // single character.
    const Case cases[] = {
        {alphabet, true},
        {alphabet + "YQ==", true},
        {alphabet + "YWI=", true},
        {"", true},
        {"YR==", false},                // bits after the data
        {"YWJ=", false},
        {alphabet + "a-_b", false},     // the URL alphabet
        {"YQ==YQ==", false},            // padding inside
        {"YW\\u00e9", false},           // a letter outside the alphabet (escaped)
        {alphabet.left(63) + "=", false},
        {alphabet + "Y", false},
    };
    for (const Case& c : cases) {
        const QByteArray data = doc(c.code);
        EXPECT_EQ(ProgramJsonReader::read(data).has_value(), c.direct) << c.code.toStdString();
        EXPECT_EQ(read(data), treeRead(data)) << c.code.toStdString();
    }
}

// Each url mixes escaped quotes and backslashes in a row. A second block follows it, so a reader
// that misjudges where the string ends would miscount the statements or read the wrong text.
TEST(DocumentBytes, StringsWithEscapesAreReadWithoutTheTree) {
    const QByteArray block = R"({"id":"B","type":"printFunctionCallExpression","params":[],"returnType":[],"declarings":{})";
    const struct {
        QByteArray json;
        QString text;
    } cases[] = {
        {R"("\\")", "\\"},
        {R"("\"")", "\""},
        {R"("a\\\"b\\\\")", "a\\\"b\\\\"},
        {R"("],\"}{[")", "],\"}{["},
        {R"("\\\\\"\\")", "\\\\\"\\"},
    };
    for (const auto& c : cases) {
        const QByteArray data = R"({"id":"P","type":"program","icon":"i","title":"t","description":"d","statements":[)" +
                                block + R"(,"url":)" + c.json + "}," + block + "}]}";
        const auto direct = ProgramJsonReader::read(data);
        ASSERT_TRUE(direct) << c.json.toStdString();
        // Two statements prove that the string's end was found correctly and the following block
        // was not swallowed.
        ASSERT_EQ(direct->statements.size(), 2) << c.json.toStdString();
        EXPECT_EQ(direct->statements[0].url, c.text) << c.json.toStdString();
    }
}

TEST(DocumentBytes, NumbersReadAlikeWhateverSpellsTheTitle) {
    // "\u004d" is "M": the escape sends the document to the tree reader, the
    // plain letter to the streaming one; every number must fare alike in both.
    const QByteArray block = R"({"id":"B","type":"printFunctionCallExpression","params":[],"returnType":[],"declarings":{})";
    const auto doc = [&](const QByteArray& title, const QByteArray& members) {
        return R"({"id":"P","type":"program","icon":"i","title":")" + title +
               R"(","description":"d","statements":[)" + block + members + "}]}";
    };
    const struct {
        QByteArray members;
        bool opens;
    } cases[] = {
        {R"(,"strength":1e-400)", true},
        {R"(,"strength":-1E-400)", true},
        {R"(,"strength":0.000001e-399)", true},
        {R"(,"strength":4e-324)", true},                  // the smallest denormal
        {R"(,"strength":1e400)", false},
        {R"(,"strength":-1e400)", false},
        {R"(,"seed":-1e-400)", true},                    // zero is an integer
        {R"(,"unknown":[1e-400,{"x":-1e-999}],"url":"1e-400")", true},
        {R"(,"strength":1e-400,"guidanceScale":1e400)", false},
    };
    // The escape is five bytes longer, and so is an error's offset.
    const auto withoutOffset = [](std::string text) { return text.substr(0, text.find(" at offset")); };
    // For each case, the same members are read with a plain title and with an escaped title, and
    // the results must match. Too-small numbers read as zero, even for the integer seed, while
    // overflow to infinity fails.
    for (const auto& c : cases) {
        const std::string plain = read(doc("M", c.members));
        EXPECT_EQ(withoutOffset(read(doc("\\u004d", c.members))), withoutOffset(plain)) << c.members.toStdString();
        EXPECT_EQ(plain.starts_with("error"), !c.opens) << c.members.toStdString() << " " << plain;
    }
}
