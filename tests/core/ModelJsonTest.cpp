#include "core/Expression.h"
#include "core/JsonCoding.h"
#include "core/Program.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace quillmarsh;

namespace {

QJsonObject slotJson(const char* dataType, QJsonArray typeParameters = {}) {
    return QJsonObject{{"id", "S1"}, {"type", "typeAnnotion"}, {"dataType", dataType}, {"typeParameters", typeParameters}};
}

// A valid document with one block that has one input (an array of strings) and one output.
QJsonObject validDocument() {
    QJsonObject block{{"id", "B1"},
                      {"type", "evalJavascriptCoreFunctionCallExpression"},
                      {"params", QJsonArray{slotJson("array", QJsonArray{slotJson("string")})}},
                      {"returnType", QJsonArray{slotJson("image")}},
                      {"declarings", QJsonObject{}}};
    return QJsonObject{{"id", "P1"},
                       {"type", "program"},
                       {"icon", "brain.head.profile"},
                       {"title", "T"},
                       {"description", "D"},
                       {"statements", QJsonArray{block}}};
}

using Edit = std::function<void(QJsonObject&)>;

// An edit of the first element of the object's array member `key`.
Edit inFirst(const char* key, Edit edit) {
    return [key, edit](QJsonObject& o) {
        QJsonArray list = o[key].toArray();
        QJsonObject first = list[0].toObject();
        edit(first);
        list[0] = first;
        o[key] = list;
    };
}

// The valid document with its first block, that block's first input, or that input's element type edited.
QJsonObject editBlock(const Edit& edit) {
    QJsonObject doc = validDocument();
    inFirst("statements", edit)(doc);
    return doc;
}
QJsonObject editSlot(const Edit& edit) { return editBlock(inFirst("params", edit)); }
QJsonObject editNestedSlot(const Edit& edit) { return editSlot(inFirst("typeParameters", edit)); }

Edit set(const char* key, QJsonValue value) {
    return [key, value](QJsonObject& o) { o[key] = value; };
}
Edit drop(const char* key) {
    return [key](QJsonObject& o) { o.remove(key); };
}

QByteArray bytes(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QJsonObject reparse(const QByteArray& data) { return QJsonDocument::fromJson(data).object(); }

QJsonObject firstBlockJson(const Program& p) {
    return reparse(p.toData())["statements"].toArray()[0].toObject();
}

} // namespace

// --- Reading: every violation fails the whole document ------------------------------------------

struct BadDocument {
    const char* name;
    QByteArray data;
    const char* expectedPath;        // "" when any path will do
    const char* expectedDescription; // "" when any description will do
};

class BadDocumentTest : public ::testing::TestWithParam<BadDocument> {};

TEST_P(BadDocumentTest, FailsToRead) {
    const BadDocument& c = GetParam();
    try {
        Program::fromData(c.data);
        FAIL() << "read succeeded: " << c.data.toStdString();
    } catch (const DecodingError& e) {
        if (*c.expectedPath) {
            EXPECT_EQ(e.path().toStdString(), c.expectedPath);
        }
        if (*c.expectedDescription) {
            EXPECT_EQ(e.description().toStdString(), c.expectedDescription);
        }
    }
}

const char* const keysError = "Invalid number of keys found, expected one.";

INSTANTIATE_TEST_SUITE_P(
    Model, BadDocumentTest,
    ::testing::Values(
        BadDocument{"notJson", "{\"id\":", "", ""},
        BadDocument{"empty", "", "", ""},
        BadDocument{"topLevelArray", "[]", "", ""},
        BadDocument{"trailingText", bytes(validDocument()) + "x", "", ""},
        BadDocument{"missingIcon", bytes([] { auto d = validDocument(); d.remove("icon"); return d; }()), "icon", ""},
        BadDocument{"missingId", bytes([] { auto d = validDocument(); d.remove("id"); return d; }()), "id", ""},
        BadDocument{"missingStatements", bytes([] { auto d = validDocument(); d.remove("statements"); return d; }()),
                    "statements", ""},
        BadDocument{"nullTitle", bytes([] { auto d = validDocument(); d["title"] = QJsonValue::Null; return d; }()),
                    "title", ""},
        BadDocument{"numberDescription", bytes([] { auto d = validDocument(); d["description"] = 3; return d; }()),
                    "description", ""},
        BadDocument{"unknownProgramType", bytes([] { auto d = validDocument(); d["type"] = "Program"; return d; }()),
                    "type", ""},
        BadDocument{"blockWithoutDeclarings", bytes(editBlock(drop("declarings"))), "statements[0].declarings", ""},
        BadDocument{"blockNullDeclarings", bytes(editBlock(set("declarings", QJsonValue::Null))),
                    "statements[0].declarings", ""},
        BadDocument{"blockWithoutParams", bytes(editBlock(drop("params"))), "statements[0].params", ""},
        BadDocument{"blockWithoutReturnType", bytes(editBlock(drop("returnType"))), "statements[0].returnType", ""},
        BadDocument{"blockWithoutId", bytes(editBlock(drop("id"))), "statements[0].id", ""},
        BadDocument{"blockNullType", bytes(editBlock(set("type", QJsonValue::Null))), "statements[0].type", ""},
        BadDocument{"declaringNotText", bytes(editBlock(set("declarings", QJsonObject{{"v", 1}}))),
                    "statements[0].declarings.v", ""},
        BadDocument{"capitalImage", bytes(editSlot(set("dataType", "Image"))), "statements[0].params[0].dataType", ""},
        BadDocument{"slotWithoutTypeParameters", bytes(editBlock([](QJsonObject& b) {
                        QJsonObject s = slotJson("string");
                        s.remove("typeParameters");
                        b["returnType"] = QJsonArray{s};
                    })),
                    "statements[0].returnType[0].typeParameters", ""},
        BadDocument{"nestedSlotNullId", bytes(editNestedSlot(set("id", QJsonValue::Null))),
                    "statements[0].params[0].typeParameters[0].id", ""},
        BadDocument{"nestedSlotBadType", bytes(editNestedSlot(set("type", "typeannotion"))),
                    "statements[0].params[0].typeParameters[0].type", ""},
        BadDocument{"unknownModelType", bytes(editBlock(set("modelType", "StableDiffusion"))),
                    "statements[0].modelType", ""},
        BadDocument{"seedFraction", bytes(editBlock(set("seed", 1.5))), "statements[0].seed", ""},
        BadDocument{"seedText", bytes(editBlock(set("seed", "1"))), "statements[0].seed", ""},
        BadDocument{"seedTooLarge", R"({"id":"P","type":"program","icon":"i","title":"t","description":"d","statements":[
            {"id":"B","type":"unknown","params":[],"returnType":[],"declarings":{},"seed":9223372036854775808}]})",
                    "statements[0].seed", ""},
        BadDocument{"showConfirmerNumber", bytes(editBlock(set("showConfirmer", 1))), "statements[0].showConfirmer", ""},
        BadDocument{"languageNotText", bytes(editBlock(set("languages", QJsonArray{"en", 2}))),
                    "statements[0].languages[1]", ""},
        BadDocument{"codeUnpadded", bytes(editBlock(set("code", "YQ"))), "statements[0].code", ""},
        BadDocument{"codeLineBreak", bytes(editBlock(set("code", "YWJj\nZGVm"))), "statements[0].code", ""},
        BadDocument{"codeUrlAlphabet", bytes(editBlock(set("code", "-_-_"))), "statements[0].code", ""},
        BadDocument{"codeInnerPadding", bytes(editBlock(set("code", "YQ==YQ=="))), "statements[0].code", ""},
        BadDocument{"codeTrailingBits", bytes(editBlock(set("code", "YR=="))), "statements[0].code", ""},
        BadDocument{"codeTrailingBitsOnePad", bytes(editBlock(set("code", "YWJ="))), "statements[0].code", ""},
        BadDocument{"codePackNotBase64", bytes(editBlock(set("codePack", "not base64!"))), "statements[0].codePack", ""},
        BadDocument{"printOptionsEmpty", bytes(editBlock(set("printOptions", QJsonObject{}))),
                    "statements[0].printOptions", keysError},
        BadDocument{"printOptionsOtherOnly", bytes(editBlock(set("printOptions", QJsonObject{{"other", QJsonObject{}}}))),
                    "statements[0].printOptions", keysError},
        BadDocument{"printOptionsNotObject", bytes(editBlock(set("printOptions", "all"))), "statements[0].printOptions",
                    ""},
        BadDocument{"printOptionsCaseNotObject", bytes(editBlock(set("printOptions", QJsonObject{{"all", true}}))), "",
                    ""},
        BadDocument{"editModeTwoCases",
                    bytes(editBlock(set("editMode", QJsonObject{{"inPlace", QJsonObject{}}, {"vscode", QJsonObject{}}}))),
                    "statements[0].editMode", keysError},
        BadDocument{"editModeWrongCase", bytes(editBlock(set("editMode", QJsonObject{{"InPlace", QJsonObject{}}}))),
                    "statements[0].editMode", keysError}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reading: what is accepted, and how it is written back ---------------------------------------

TEST(ModelJson, ValidDocumentRoundTripsToTheSameJson) {
    const QByteArray data = bytes(validDocument());
    const Program p = Program::fromData(data);
    EXPECT_EQ(p.statements.size(), 1);
    EXPECT_EQ(p.statements[0].params[0].typeParameters[0].dataType, DataType::string);
    EXPECT_EQ(reparse(p.toData()), validDocument());
    EXPECT_EQ(reparse(Program::fromData(p.toData()).toData()), validDocument());
}

TEST(ModelJson, BothSlotKindSpellingsAreKeptAsRead) {
    const QJsonObject doc = editBlock([](QJsonObject& b) {
        QJsonObject a = slotJson("string");
        QJsonObject c = slotJson("number");
        c["type"] = "typeAnnotation";
        b["returnType"] = QJsonArray{a, c};
    });
    const Program p = Program::fromData(bytes(doc));
    EXPECT_EQ(p.statements[0].returnType[0].type, ASTType::typeAnnotion);
    EXPECT_EQ(p.statements[0].returnType[1].type, ASTType::typeAnnotation);
    const QJsonArray written = firstBlockJson(p)["returnType"].toArray();
    EXPECT_EQ(written[0].toObject()["type"].toString(), "typeAnnotion");
    EXPECT_EQ(written[1].toObject()["type"].toString(), "typeAnnotation");
}

TEST(ModelJson, OneCaseObjectsIgnoreOtherMembers) {
    for (const QJsonObject& value : {QJsonObject{{"all", QJsonObject{}}}, QJsonObject{{"all", QJsonObject{{"x", 1}}}},
                                     QJsonObject{{"all", QJsonObject{}}, {"other", 3}}}) {
        const Program p = Program::fromData(bytes(editBlock(set("printOptions", value))));
        ASSERT_TRUE(p.statements[0].printOptions.has_value());
        EXPECT_EQ(*p.statements[0].printOptions, PrintOptions::all);
        EXPECT_EQ(firstBlockJson(p)["printOptions"].toObject(), (QJsonObject{{"all", QJsonObject{}}}));
    }
    const Program vs = Program::fromData(bytes(editBlock(set("editMode", QJsonObject{{"vscode", QJsonObject{}}}))));
    EXPECT_EQ(vs.statements[0].editMode, CodeEditMode::vscode);
}

TEST(ModelJson, NullAndMissingOptionalsAreAbsentAndNotWritten) {
    const char* optionals[] = {"url", "modelType", "saliencyType", "showConfirmer", "confidenceThreshold", "seed",
                               "guidanceScale", "numInferenceSteps", "disableSafety", "numberOfImages", "strength",
                               "languages", "code", "codePack", "editMode", "printOptions", "fileNamePrefix"};
    const Program missing = Program::fromData(bytes(validDocument()));
    const Program nulls = Program::fromData(bytes(editBlock([&](QJsonObject& b) {
        for (const char* key : optionals)
            b[key] = QJsonValue::Null;
    })));
    for (const Program* p : {&missing, &nulls}) {
        const Expression& e = p->statements[0];
        EXPECT_FALSE(e.url || e.modelType || e.saliencyType || e.showConfirmer || e.confidenceThreshold || e.seed ||
                     e.guidanceScale || e.numInferenceSteps || e.disableSafety || e.numberOfImages || e.strength ||
                     e.languages || e.code || e.codePack || e.editMode || e.printOptions || e.fileNamePrefix);
        const QJsonObject written = firstBlockJson(*p);
        EXPECT_EQ(written.keys(), (QStringList{"declarings", "id", "params", "returnType", "type"}));
    }
}

TEST(ModelJson, UnknownMembersAreDroppedAtEveryLevel) {
    QJsonObject doc = editNestedSlot(set("extra", "slot"));
    doc["version"] = 2;
    QJsonArray statements = doc["statements"].toArray();
    QJsonObject block = statements[0].toObject();
    block["note"] = QJsonObject{{"deep", true}};
    statements[0] = block;
    doc["statements"] = statements;

    const Program p = Program::fromData(bytes(doc));
    EXPECT_EQ(reparse(p.toData()), validDocument());
}

TEST(ModelJson, ReaderChecksFormOnly) {
    // Any kind at the top, repeated block ids and declarations of no output are accepted.
    QJsonObject doc = validDocument();
    doc["type"] = "cameraFunctionCallExpression";
    QJsonArray statements = doc["statements"].toArray();
    QJsonObject block = statements[0].toObject();
    block["declarings"] = QJsonObject{{"v", "no such output"}};
    statements.append(block);
    doc["statements"] = statements;
    const Program p = Program::fromData(bytes(doc));
    EXPECT_EQ(p.type, ASTType::cameraFunctionCallExpression);
    ASSERT_EQ(p.statements.size(), 2);
    EXPECT_EQ(p.statements[0].id, p.statements[1].id);
    EXPECT_EQ(p.statements[1].declarings.value("v"), "no such output");

    QJsonObject empty = validDocument();
    empty["statements"] = QJsonArray{};
    EXPECT_TRUE(Program::fromData(bytes(empty)).statements.isEmpty());
}

TEST(ModelJson, SeedKeepsEveryInt64Digit) {
    for (const QByteArray& digits : {QByteArray("9007199254740993"), QByteArray("9223372036854775807"),
                                    QByteArray("-9223372036854775807"), QByteArray("0")}) {
        const QByteArray data = R"({"id":"P","type":"program","icon":"i","title":"t","description":"d","statements":[
            {"id":"B","type":"unknown","params":[],"returnType":[],"declarings":{},"seed":)" + digits + "}]}";
        const Program p = Program::fromData(data);
        ASSERT_TRUE(p.statements[0].seed.has_value());
        EXPECT_EQ(*p.statements[0].seed, digits.toLongLong());
        EXPECT_TRUE(p.toData().contains("\"seed\":" + digits)) << p.toData().toStdString();
    }
}

TEST(ModelJson, IntegralNumberWithFractionPartReadsAsInt) {
    const Program p = Program::fromData(bytes(editBlock(set("numInferenceSteps", 25.0))));
    EXPECT_EQ(p.statements[0].numInferenceSteps, 25);
}

TEST(ModelJson, EveryOptionalFieldRoundTrips) {
    Expression e;
    e.id = "B";
    e.type = ASTType::evalCoreMLFunctionCallExpression;
    e.returnType = {TypeAnnotion(DataType::array, {TypeAnnotion(DataType::array, {TypeAnnotion(DataType::image)})})};
    e = e.declare("out", e.returnType[0].id);
    e.url = "https://h/m.zip";
    e.modelType = ModelType::stableDiffusion;
    e.saliencyType = SaliencyType::objectness;
    e.showConfirmer = false;
    e.confidenceThreshold = 0.1;
    e.seed = -42;
    e.guidanceScale = 7.5;
    e.numInferenceSteps = 50;
    e.disableSafety = true;
    e.numberOfImages = 3;
    e.strength = 1e-300;
    e.languages = QStringList{"en-US", "zh-Hans"};
    e.code = QByteArray("console.log(\"\u00e9\")\n");
    e.codePack = QByteArray("\x00\xff\xfe binary", 10);
    e.editMode = CodeEditMode::inPlace;
    e.printOptions = PrintOptions::all;
    e.fileNamePrefix = QString();
    Program p;
    p.statements = {e};

    const QByteArray data = p.toData();
    EXPECT_FALSE(data.contains('\n'));
    EXPECT_FALSE(data.contains(": "));
    const Program back = Program::fromData(data);
    EXPECT_EQ(back.toData(), data);
    const Expression& r = back.statements[0];
    EXPECT_EQ(r.returnType[0].typeParameters[0].typeParameters[0].dataType, DataType::image);
    EXPECT_EQ(r.declarings.value("out"), e.returnType[0].id);
    EXPECT_EQ(r.codePack, e.codePack);
    EXPECT_EQ(r.code, e.code);
    EXPECT_EQ(r.strength, 1e-300);
    EXPECT_EQ(r.confidenceThreshold, 0.1);
    EXPECT_EQ(r.fileNamePrefix, QString(""));
    EXPECT_EQ(r.seed, -42);
    EXPECT_EQ(r.languages, e.languages);
}

TEST(ModelJson, EmptyCodeIsPresentAndEmpty) {
    const Program p = Program::fromData(bytes(editBlock(set("code", ""))));
    ASSERT_TRUE(p.statements[0].code.has_value());
    EXPECT_TRUE(p.statements[0].code->isEmpty());
    EXPECT_EQ(firstBlockJson(p)["code"].toString(), "");
}

// --- Writing ------------------------------------------------------------------------------------

TEST(ModelJson, NewSnippetWritesItsDefaults) {
    const Program p;
    const QJsonObject o = reparse(p.toData());
    EXPECT_EQ(o["type"].toString(), "program");
    EXPECT_EQ(o["icon"].toString(), "brain.head.profile");
    EXPECT_EQ(o["title"].toString(), "New Snippet");
    EXPECT_EQ(o["description"].toString(), "Description");
    EXPECT_EQ(o["statements"].toArray(), QJsonArray{});
    EXPECT_EQ(o["id"].toString().size(), 36);
    EXPECT_EQ(o["id"].toString(), o["id"].toString().toUpper());
    EXPECT_EQ(Program::fromData(p.toData()).id, p.id);
}

TEST(ModelJson, NonFiniteDoubleFailsTheSave) {
    using Field = std::optional<double> Expression::*;
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        Field field;
        double value;
        const char* path;
    } cases[] = {
        {&Expression::confidenceThreshold, std::nan(""), "statements[1].confidenceThreshold"},
        {&Expression::guidanceScale, inf, "statements[1].guidanceScale"},
        {&Expression::strength, -inf, "statements[1].strength"},
    };
    for (const auto& c : cases) {
        Program p;
        p.statements = {Expression(), Expression()};
        p.statements[1].*c.field = c.value;
        try {
            p.toData();
            ADD_FAILURE() << "written: " << c.path;
        } catch (const EncodingError& e) {
            EXPECT_EQ(e.path().toStdString(), c.path);
        }
    }
}

// --- Block operations ----------------------------------------------------------------------------

TEST(ModelJson, DeclareNamesAnOutputOnACopy) {
    Expression e;
    e.returnType = {TypeAnnotion(DataType::image, {}, "O1"), TypeAnnotion(DataType::string, {}, "O2")};
    EXPECT_THROW(Expression().declare("v", "O1"), ExpressionOperationException);
    EXPECT_THROW(e.declare("v", "o1"), ExpressionOperationException);

    const Expression once = e.declare("v", "O1");
    EXPECT_TRUE(e.declarings.isEmpty());
    const Expression again = once.declare("v", "O2").declare("w", "O2");
    EXPECT_EQ(again.declarings, (QMap<QString, QString>{{"v", "O2"}, {"w", "O2"}}));
    EXPECT_EQ(once.declarings, (QMap<QString, QString>{{"v", "O1"}}));
}

TEST(ModelJson, ImageSelectionLimit) {
    const TypeAnnotion image(DataType::image);
    const TypeAnnotion text(DataType::string);
    const TypeAnnotion images(DataType::array, {image});
    const TypeAnnotion texts(DataType::array, {text});
    const TypeAnnotion listOfImageLists(DataType::array, {images});
    const struct {
        ASTType type;
        QList<TypeAnnotion> outputs;
        int limit;
    } cases[] = {
        {ASTType::photoLibraryFunctionCallExpression, {image, image, text}, 2},
        {ASTType::photoLibraryFunctionCallExpression, {image, images}, 0},
        {ASTType::photoLibraryFunctionCallExpression, {images, image}, 0},
        {ASTType::photoLibraryFunctionCallExpression, {texts, image}, 1},
        {ASTType::photoLibraryFunctionCallExpression, {listOfImageLists, image}, 1}, // one level only
        {ASTType::photoLibraryFunctionCallExpression, {}, 0},
        {ASTType::cameraFunctionCallExpression, {image, image, image}, 3},
        {ASTType::printFunctionCallExpression, {image, image}, 0},
    };
    for (const auto& c : cases) {
        Expression e;
        e.type = c.type;
        e.returnType = c.outputs;
        EXPECT_EQ(e.imageSelectionLimit(), c.limit) << toString(c.type).toStdString() << " " << c.outputs.size();
    }
}

TEST(ModelJson, EnumerationsListAndNameTheirCases) {
    EXPECT_EQ(allCases<DataType>().size(), 8);
    EXPECT_EQ(allCases<ASTType>().size(), 14);
    EXPECT_EQ(toString(allCases<ASTType>()[2]), "typeAnnotion");
    EXPECT_EQ(toString(allCases<ASTType>()[13]), "typeAnnotation");
    EXPECT_EQ(toString(allCases<ModelType>().last()), "stableDiffusion");
    EXPECT_EQ(toString(allCases<SaliencyType>().first()), "disabled");
    for (ASTType t : allCases<ASTType>())
        EXPECT_EQ(fromString<ASTType>(toString(t)), t);
    EXPECT_EQ(fromString<DataType>("Image"), std::nullopt);
    EXPECT_EQ(fromString<DataType>("image "), std::nullopt);
    EXPECT_EQ(fromString<ModelType>("vision"), ModelType::vision);
}
