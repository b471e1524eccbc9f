/*
 * Tests reading and writing form and table records as JSON through FormRecord::fromData/toData and
 * TableRecord::fromData/toData. Malformed records run as parameterized cases that must throw a
 * DecodingError whose kind, field path and, where given, description all match. The round-trip
 * tests show which input the readers tolerate: unknown keys, duplicate ids, empty lists, and null
 * or missing optional headers. They also show what the writers emit: compact JSON with only known
 * keys and no nulls.
 */
#include "core/FormRecord.h"
#include "core/JsonCoding.h"
#include "core/TableRecord.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

using Kind = DecodingError::Kind;

// The description expected when an item's `type` object holds two known case keys or none.
const char* const keysError = "Invalid number of keys found, expected one.";

// A valid form with every kind of item; `item` replaces the first item's JSON.
QByteArray formWithItem(const QByteArray& item) {
    return R"({"id":"f","key":"fk","title":"T","sections":[{"id":"s","key":"sk","header":"H","items":[)" + item +
           R"(]}]})";
}

// One malformed-record case. `path` is the field path the error must name, in dotted and indexed
// form such as sections[0].items[0].val, and `kind` is the expected DecodingError kind.
struct BadRecord {
    const char* name;
    QByteArray data;
    Kind kind;
    const char* path;
    const char* description; // "" when any will do
};

// Makes gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const BadRecord& c, std::ostream* os) { *os << c.name; }

template <typename Record>
void expectRefused(const BadRecord& c) {
    // A successful read fails the test. A DecodingError is checked for kind (compared through
    // kindName so a mismatch prints readable names), path, and description only when the case
    // gives one. Any other exception escapes and fails the test on its own.
    try {
        Record::fromData(c.data);
        FAIL() << "read succeeded: " << c.data.toStdString();
    } catch (const DecodingError& e) {
        EXPECT_EQ(DecodingError::kindName(e.kind()), DecodingError::kindName(c.kind)) << e.what();
        EXPECT_EQ(e.path().toStdString(), c.path);
        if (*c.description) {
            EXPECT_EQ(e.description().toStdString(), c.description);
        }
    }
}

class BadFormTest : public ::testing::TestWithParam<BadRecord> {};
TEST_P(BadFormTest, IsRefusedAsAWhole) { expectRefused<FormRecord>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Form, BadFormTest,
    ::testing::Values(
        BadRecord{"notJson", "{", Kind::dataCorrupted, "", ""},
        BadRecord{"emptyObject", "{}", Kind::keyNotFound, "id", "No value associated with key \"id\"."},
        BadRecord{"nullTitle", R"({"id":"f","key":"k","title":null,"sections":[]})", Kind::valueNotFound, "title", ""},
        BadRecord{"sectionsNotArray", R"({"id":"f","key":"k","title":"t","sections":{}})", Kind::typeMismatch,
                  "sections", ""},
        BadRecord{"twoCaseKeys",
                  formWithItem(R"({"id":"i","key":"k","type":{"text":{"title":"a"},"toggle":{"title":"b"}},"val":"","boolVal":false})"),
                  Kind::typeMismatch, "sections[0].items[0].type", keysError},
        BadRecord{"noCaseKey",
                  formWithItem(R"({"id":"i","key":"k","type":{"other":{}},"val":"","boolVal":false})"),
                  Kind::typeMismatch, "sections[0].items[0].type", keysError},
        BadRecord{"optionsWithoutOptions",
                  formWithItem(R"({"id":"i","key":"k","type":{"options":{"title":"a"}},"val":"","boolVal":false})"),
                  Kind::keyNotFound, "sections[0].items[0].type.options.options", ""},
        BadRecord{"valAsNumber",
                  formWithItem(R"({"id":"i","key":"k","type":{"text":{"title":"a"}},"val":5,"boolVal":false})"),
                  Kind::typeMismatch, "sections[0].items[0].val", ""},
        BadRecord{"boolValAsString",
                  formWithItem(R"({"id":"i","key":"k","type":{"toggle":{"title":"a"}},"val":"","boolVal":"true"})"),
                  Kind::typeMismatch, "sections[0].items[0].boolVal", ""},
        BadRecord{"optionWithoutVal",
                  formWithItem(R"({"id":"i","key":"k","type":{"options":{"title":"a","options":[{"text":"x"}]}},"val":"","boolVal":false})"),
                  Kind::keyNotFound, "sections[0].items[0].type.options.options[0].val", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class BadTableTest : public ::testing::TestWithParam<BadRecord> {};
TEST_P(BadTableTest, IsRefusedAsAWhole) { expectRefused<TableRecord>(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Table, BadTableTest,
    ::testing::Values(
        BadRecord{"emptyObject", "{}", Kind::keyNotFound, "id", ""},
        BadRecord{"rowWithoutId", R"({"id":"t","title":"","columns":[],"rows":[{"values":["a"]}]})",
                  Kind::keyNotFound, "rows[0].id", ""},
        BadRecord{"numberCell", R"({"id":"t","title":"","columns":[],"rows":[{"id":"r","values":["a",5]}]})",
                  Kind::typeMismatch, "rows[0].values[1]", ""},
        BadRecord{"nullCell", R"({"id":"t","title":"","columns":[],"rows":[{"id":"r","values":[null]}]})",
                  Kind::typeMismatch, "rows[0].values[0]", ""},
        BadRecord{"rowsNotArray", R"({"id":"t","title":"","columns":[],"rows":{}})", Kind::typeMismatch, "rows", ""},
        BadRecord{"columnWithoutTitle", R"({"id":"t","title":"","columns":[{"id":"c"}],"rows":[]})",
                  Kind::keyNotFound, "columns[0].title", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Invalid JSON, or JSON that is not an object, gives an empty QJsonObject here.
QJsonObject parsed(const QByteArray& data) {
    return QJsonDocument::fromJson(data).object();
}

// The input carries unknown keys at every level, a null footer, a second section with no header
// and the same id "s1", and a type object that holds "text" beside an unknown "ignored" key. A
// lone known case key is accepted even with unknown ones beside it; two known keys or none are
// refused, as the bad-form cases show.
TEST(FormRecordJson, RoundTripKeepsKnownKeysAndDropsNullOrMissingHeaders) {
    const QByteArray text = R"({"id":"f","key":"fk","title":"","extra":1,"sections":[
        {"id":"s1","key":"k1","header":"Head","footer":null,"items":[
            {"id":"i1","key":"name","type":{"text":{"title":"Name"},"ignored":{}},"val":"x","boolVal":true,"more":2},
            {"id":"i2","key":"pick","type":{"options":{"title":"Pick","options":[{"text":"A","val":"a"}]}},"val":"a","boolVal":false},
            {"id":"i3","key":"flag","type":{"toggle":{"title":"Flag"}},"val":"","boolVal":true}]},
        {"id":"s1","key":"k2","items":[]}]})";
    const FormRecord form = FormRecord::fromData(text);
    ASSERT_EQ(form.sections.size(), 2);
    EXPECT_EQ(form.sections[0].header, QStringLiteral("Head"));
    EXPECT_FALSE(form.sections[0].footer.has_value());
    EXPECT_FALSE(form.sections[1].header.has_value());
    EXPECT_EQ(form.sections[0].items[0].type, InputFieldType::text(QStringLiteral("Name")));
    EXPECT_EQ(form.sections[0].items[1].type.options.size(), 1);
    EXPECT_EQ(form.sections[0].items[2].type.kind, InputFieldType::Case::toggle);

    const QByteArray written = form.toData();
    // None of the stored strings here contains a space, so any space in the output would come from
    // indentation.
    EXPECT_FALSE(written.contains(' ')) << "compact";
    EXPECT_FALSE(written.contains("null"));
    EXPECT_FALSE(written.contains("extra"));
    EXPECT_FALSE(written.contains("ignored"));
    const QJsonObject second = parsed(written)["sections"].toArray()[1].toObject();
    EXPECT_FALSE(second.contains("header"));
    EXPECT_FALSE(second.contains("footer"));
    // Writing and reading again must give back an equal record, even though the unknown keys are
    // gone.
    EXPECT_EQ(FormRecord::fromData(written), form);
    const QJsonObject type = parsed(written)["sections"].toArray()[0].toObject()["items"].toArray()[0].toObject()["type"].toObject();
    // Only the known case key is written back; "ignored" does not survive.
    EXPECT_EQ(type.keys(), QStringList{"text"});
}

// An empty options list is a valid choice item, equal to InputFieldType::choice with no options.
TEST(FormRecordJson, EmptySectionsAndEmptyOptionsAreValid) {
    EXPECT_TRUE(FormRecord::fromData(R"({"id":"","key":"","title":"","sections":[]})").sections.isEmpty());
    const FormRecord form = FormRecord::fromData(
        formWithItem(R"({"id":"i","key":"k","type":{"options":{"title":"a","options":[]}},"val":"","boolVal":false})"));
    EXPECT_EQ(form.sections[0].items[0].type, InputFieldType::choice(QStringLiteral("a"), {}));
}

TEST(TableRecordJson, EmptyTableDuplicateIdsAndExtraKeysAreAccepted) {
    const TableRecord empty = TableRecord::fromData(R"({"id":"","title":"","columns":[],"rows":[]})");
    EXPECT_TRUE(empty.columns.isEmpty());
    EXPECT_TRUE(empty.rows.isEmpty());
    // Two rows share the id "r", the second row has no values, and the keys "x" and "y" are
    // unknown. All of this is accepted, and the table survives a round trip unchanged.
    const TableRecord table = TableRecord::fromData(
        R"({"id":"t","title":"T","x":1,"columns":[{"id":"c","title":"A","y":2}],
            "rows":[{"id":"r","values":["1","2"]},{"id":"r","values":[]}]})");
    ASSERT_EQ(table.rows.size(), 2);
    EXPECT_EQ(table.rows[0].values, (QStringList{"1", "2"}));
    EXPECT_EQ(TableRecord::fromData(table.toData()), table);
}

} // namespace
