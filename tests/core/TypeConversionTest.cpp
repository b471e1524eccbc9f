/*
 * Checks TypeAnnotion::isConvertible against the pairs listed in ConvertableMeta's table. The
 * check helper turns the two possible outcomes, a true result or a thrown ConversionException,
 * into an optional error that each case compares. The table's contents are checked first, then
 * every single-slot pair is checked against it. Parameterised cases cover list lengths, arrays and
 * nesting, and which failure is reported when several positions fail. A last test pins the text
 * form of new slot ids.
 */
#include "EvaluatorTestSupport.h"
#include "core/TypeAnnotion.h"

#include <gtest/gtest.h>

#include <optional>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// An array slot with exactly one inner slot of type t; bareArray has no inner slots, which changes
// how arrays compare (see imagesToBareArray).
TypeAnnotion arrayOf(DataType t) { return slot(DataType::array, {slot(t)}); }
TypeAnnotion bareArray() { return slot(DataType::array); }

// nullopt: fits; otherwise the error the check must throw.
std::optional<ConversionError> check(const QList<TypeAnnotion>& from, const QList<TypeAnnotion>& to) {
    // A mismatch is reported by throwing, never by returning false. A false return fails the
    // EXPECT_TRUE but still yields nullopt.
    try {
        EXPECT_TRUE(TypeAnnotion::isConvertible(from, to));
        return std::nullopt;
    } catch (const ConversionException& e) {
        return e.error;
    }
}

// Short aliases keep the case table below on one line per case.
constexpr auto count = ConversionError::incompatibleArgumentCount;
constexpr auto type = ConversionError::incompatibleArgumentType;

} // namespace

// There are fifteen entries: the seven identity pairs other than array_array, each non-any type to
// any, and number_string as the only cross conversion. The size check catches any extra entry that
// the key list would miss.
TEST(TypeConversion, TableHoldsExactlyTheFifteenPairs) {
    const QStringList expected{"any_any", "string_string", "number_number", "data_data", "image_image",
                               "textObservation_textObservation", "visionObservation_visionObservation",
                               "array_any", "string_any", "number_string", "number_any", "data_any",
                               "image_any", "textObservation_any", "visionObservation_any"};
    const auto& map = ConvertableMeta::convertableMap();
    EXPECT_EQ(map.size(), expected.size());
    for (const QString& key : expected)
        EXPECT_TRUE(map.value(key, false)) << key.toStdString();
    // Keys are "from_to" built from the enum names.
    EXPECT_EQ(ConvertableMeta::key(DataType::number, DataType::string), "number_string");
    EXPECT_EQ(ConvertableMeta::key(DataType::visionObservation, DataType::any), "visionObservation_any");
}

// Eight DataType cases give 8 × 8 = 64 pairs. array→array is skipped because two arrays are
// compared by their inner slots and not by the table: array_array is absent from the table, yet
// bareArrays fits.
TEST(TypeConversion, EveryScalarPairFollowsTheTable) {
    // Cross-check all 64 single-slot pairs against the table, arrays aside.
    for (DataType s : allCases<DataType>()) {
        for (DataType t : allCases<DataType>()) {
            if (s == DataType::array && t == DataType::array)
                continue;
            const bool inTable = ConvertableMeta::convertableMap().contains(ConvertableMeta::key(s, t));
            // A single slot outside the table must give a type error and never a count error.
            EXPECT_EQ(check({slot(s)}, {slot(t)}), inTable ? std::nullopt : std::optional(type))
                << ConvertableMeta::key(s, t).toStdString();
        }
    }
}

// One row of the parameterised suite; name becomes the test's suffix, and expected is nullopt when
// the lists must fit.
struct ConversionCase {
    const char* name;
    QList<TypeAnnotion> from;
    QList<TypeAnnotion> to;
    std::optional<ConversionError> expected;
};

// Empty fixture; each instance only reads its ConversionCase.
class ConversionTableTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTableTest, Check) {
    const ConversionCase& c = GetParam();
    EXPECT_EQ(check(c.from, c.to), c.expected);
}

// Lists of unequal length give a count error, and two empty lists fit. An array compares its inner
// slots position by position, so image[] fits any[] but any[] does not fit image[]. image[]
// against a bare array is one inner slot against none, so it gives a count error. A whole array
// fits a plain any through array_any. In innerCountErrorPassesThrough the nested count error is
// reported even though the second position would also fail. In firstFailureWins the string→number
// type error comes before the later array count error.
INSTANTIATE_TEST_SUITE_P(
    Lists, ConversionTableTest,
    ::testing::Values(
        ConversionCase{"emptyLists", {}, {}, std::nullopt},
        ConversionCase{"emptyToOne", {}, {slot(DataType::any)}, count},
        ConversionCase{"oneToEmpty", {slot(DataType::any)}, {}, count},
        ConversionCase{"numberToString", {slot(DataType::number)}, {slot(DataType::string)}, std::nullopt},
        ConversionCase{"stringToNumber", {slot(DataType::string)}, {slot(DataType::number)}, type},
        ConversionCase{"anyToImage", {slot(DataType::any)}, {slot(DataType::image)}, type},
        ConversionCase{"imagesToImages", {arrayOf(DataType::image)}, {arrayOf(DataType::image)}, std::nullopt},
        ConversionCase{"imagesToAnys", {arrayOf(DataType::image)}, {arrayOf(DataType::any)}, std::nullopt},
        ConversionCase{"anysToImages", {arrayOf(DataType::any)}, {arrayOf(DataType::image)}, type},
        ConversionCase{"imagesToAny", {arrayOf(DataType::image)}, {slot(DataType::any)}, std::nullopt},
        ConversionCase{"imagesToBareArray", {arrayOf(DataType::image)}, {bareArray()}, count},
        ConversionCase{"bareArrays", {bareArray()}, {bareArray()}, std::nullopt},
        ConversionCase{"arrayToString", {bareArray()}, {slot(DataType::string)}, type},
        ConversionCase{"stringToArray", {slot(DataType::string)}, {bareArray()}, type},
        ConversionCase{"nestedListsFit",
                       {slot(DataType::array, {arrayOf(DataType::number)})},
                       {slot(DataType::array, {arrayOf(DataType::string)})},
                       std::nullopt},
        ConversionCase{"nestedListsDeepMismatch",
                       {slot(DataType::array, {arrayOf(DataType::string)})},
                       {slot(DataType::array, {arrayOf(DataType::number)})},
                       type},
        ConversionCase{"innerCountErrorPassesThrough",
                       {slot(DataType::array, {slot(DataType::image), slot(DataType::image)}), slot(DataType::string)},
                       {arrayOf(DataType::image), slot(DataType::number)},
                       count},
        ConversionCase{"secondPositionDecides",
                       {slot(DataType::image), slot(DataType::string)},
                       {slot(DataType::image), slot(DataType::number)},
                       type},
        ConversionCase{"firstFailureWins",
                       {slot(DataType::string), arrayOf(DataType::image)},
                       {slot(DataType::number), bareArray()},
                       type}),
    [](const auto& info) { return std::string(info.param.name); });

// An annotation whose node type is changed to program must not make the check throw.
TEST(TypeConversion, OnlyDataTypesTakePart) {
    TypeAnnotion odd(DataType::string, {}, "X");
    odd.type = ASTType::program;
    EXPECT_EQ(check({odd}, {slot(DataType::string)}), std::nullopt);
}

// 36 characters with 4 hyphens is the 8-4-4-4-12 UUID text form. Two default-built annotations
// must get different ids.
TEST(TypeConversion, NewSlotIdsAreCanonicalUpperCaseUuids) {
    const QString id = TypeAnnotion().id;
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toUpper());
    EXPECT_EQ(id.count(QLatin1Char('-')), 4);
    EXPECT_NE(TypeAnnotion().id, id);
}
