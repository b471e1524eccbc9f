/*
 * Tests the builtInOperations catalogue: ten templates in a fixed order with their desc, intro and
 * statement type. It also checks the param and return annotations of every statement and the ids
 * spread over statements and nested annotations. Finally it checks that each statement serializes
 * only its required JSON keys. The helpers walk TypeAnnotion trees so that nested element
 * annotations are checked and counted too.
 */
#include "editor/OperationTemplate.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Preorder walk: the node's own id comes first, then each type parameter recursively, so an array
// of image contributes two ids.
void collectIds(const TypeAnnotion& t, QStringList& ids) {
    ids << t.id;
    for (const TypeAnnotion& p : t.typeParameters)
        collectIds(p, ids);
}

// A leaf annotation of the given data type with no type parameters.
bool isSingle(const TypeAnnotion& t, DataType type) {
    return t.type == ASTType::typeAnnotion && t.dataType == type && t.typeParameters.isEmpty();
}

// An array annotation with exactly one parameter, which must itself be a leaf of the element type;
// for example array(image) passes, but array(array(image)) does not.
bool isArrayOf(const TypeAnnotion& t, DataType element) {
    return t.type == ASTType::typeAnnotion && t.dataType == DataType::array && t.typeParameters.size() == 1 &&
           isSingle(t.typeParameters.first(), element);
}

} // namespace

// Row i must equal catalogue entry i, and the texts are compared verbatim, spellings included.
TEST(OperationTemplateTest, TenTemplatesInOrderWithTheirTextsAndKinds) {
    struct Row {
        const char* desc;
        const char* intro;
        ASTType type;
    };
    const Row rows[] = {
        {"Camera", "Take picture from camera", ASTType::cameraFunctionCallExpression},
        {"Photo Libray", "Choosing photos from libray", ASTType::photoLibraryFunctionCallExpression},
        {"Visional Text Recongnization", "Detecting text from image",
         ASTType::evalVNRecognizeTextFunctionCallExpression},
        {"AI Model Application", "Loading an model and apply it", ASTType::evalCoreMLFunctionCallExpression},
        {"Javascript Execution", "Executing Javascript Code", ASTType::evalJavascriptCoreFunctionCallExpression},
        {"URL Schema Opener", "Open the provided URL", ASTType::evalURLSchemaOpenerFunctionCallExpression},
        {"Talk to Assistant", "Solve your problem using AI", ASTType::evalTalkToAssistantFunctionCallExpression},
        {"Draw Things", "Using PencilKit", ASTType::evalPencialKitFunctionCallExpression},
        {"Download", "Download whatever it receives", ASTType::evalDownloadOutputFunctionCallExpression},
        {"Printing Result", "Print whatever it receives", ASTType::printFunctionCallExpression},
    };
    const auto& catalogue = builtInOperations();
    ASSERT_EQ(catalogue.size(), 10);
    for (int i = 0; i < 10; ++i) {
        // Labels any failure in this iteration with its catalogue index.
        SCOPED_TRACE(i);
        EXPECT_EQ(catalogue[i].desc, QString::fromUtf8(rows[i].desc));
        EXPECT_EQ(catalogue[i].intro, QString::fromUtf8(rows[i].intro));
        EXPECT_EQ(catalogue[i].statement.type, rows[i].type);
    }
}

// The catalogue falls into four shapes. Templates 0 and 1 take nothing and return [image].
// Templates 2 and 3 take [image] and return [image] plus a list of observations. Templates 4, 5, 8
// and 9 pass one array type through unchanged. Templates 6 and 7 take and return a single value.
TEST(OperationTemplateTest, AnnotationsOfEveryTemplate) {
    using D = DataType;
    const auto& c = builtInOperations();
    for (int i : {0, 1}) {
        EXPECT_TRUE(c[i].statement.params.isEmpty());
        ASSERT_EQ(c[i].statement.returnType.size(), 1);
        EXPECT_TRUE(isArrayOf(c[i].statement.returnType[0], D::image));
    }
    const std::pair<int, D> vision[] = {{2, D::textObservation}, {3, D::visionObservation}};
    for (auto [i, result] : vision) {
        const Expression& e = c[i].statement;
        ASSERT_EQ(e.params.size(), 1);
        EXPECT_TRUE(isArrayOf(e.params[0], D::image));
        ASSERT_EQ(e.returnType.size(), 2);
        EXPECT_TRUE(isArrayOf(e.returnType[0], D::image));
        EXPECT_TRUE(isArrayOf(e.returnType[1], result));
        // declarings maps var1 to the id of the second return annotation, so the declared variable
        // names the observation output rather than the image pass-through.
        EXPECT_EQ(e.declarings, (QMap<QString, QString>{{"var1", e.returnType[1].id}}));
    }
    const std::pair<int, D> pipes[] = {{4, D::image}, {5, D::string}, {8, D::image}, {9, D::image}};
    for (auto [i, type] : pipes) {
        ASSERT_EQ(c[i].statement.params.size(), 1);
        ASSERT_EQ(c[i].statement.returnType.size(), 1);
        EXPECT_TRUE(isArrayOf(c[i].statement.params[0], type));
        EXPECT_TRUE(isArrayOf(c[i].statement.returnType[0], type));
    }
    const std::pair<int, D> singles[] = {{6, D::string}, {7, D::image}};
    for (auto [i, type] : singles) {
        ASSERT_EQ(c[i].statement.params.size(), 1);
        ASSERT_EQ(c[i].statement.returnType.size(), 1);
        EXPECT_TRUE(isSingle(c[i].statement.params[0], type));
        EXPECT_TRUE(isSingle(c[i].statement.returnType[0], type));
    }
    // Only templates 2 and 3 declare a variable; every other template must have an empty map.
    for (int i : {0, 1, 4, 5, 6, 7, 8, 9})
        EXPECT_TRUE(c[i].statement.declarings.isEmpty()) << i;
}

// The count of 46 is 10 statement ids plus 36 annotation ids. Templates 0 and 1 give 2 each,
// templates 2 and 3 give 6 each, templates 4, 5, 8 and 9 give 4 each, and templates 6 and 7 give 2
// each.
TEST(OperationTemplateTest, FortySixDistinctUpperCaseUuidsStableAcrossReads) {
    // Upper-case hex only, with version digit 4 and variant 8, 9, A or B, as UUID version 4
    // defines.
    static const QRegularExpression uuid(
        "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    QStringList ids;
    for (const OperationTemplate& t : builtInOperations()) {
        ids << t.statement.id;
        for (const TypeAnnotion& a : t.statement.params + t.statement.returnType)
            collectIds(a, ids);
    }
    ASSERT_EQ(ids.size(), 46);
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), 46);
    for (const QString& id : ids)
        EXPECT_TRUE(uuid.match(id).hasMatch()) << id.toStdString();

    // Template 3 is copied out and read again; identical JSON shows that the ids are fixed per
    // template rather than generated on each read.
    const OperationTemplate again = builtInOperations().at(3);
    EXPECT_EQ(again.statement.toJson(), builtInOperations().at(3).statement.toJson());
}

TEST(OperationTemplateTest, NoTemplateCarriesOptionalSettings) {
    for (const OperationTemplate& t : builtInOperations()) {
        // Exactly these five keys must appear, so optional settings are omitted from the JSON when
        // a template leaves them unset.
        const QStringList keys = t.statement.toJson().toObject().keys();
        EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()),
                  (QSet<QString>{"id", "type", "params", "returnType", "declarings"}))
            << t.desc.toStdString();
    }
}
