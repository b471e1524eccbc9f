/*
 * Tests that makeReturnPayload turns a type annotation and a Value into a ReturnPayload, and that
 * toJson gives the expected JSON shape. Each level carries its type and a payload object keyed by
 * its kind. Observation lists are written under a key chosen by the kind of observation, with
 * their single-precision figures. Parameterized cases check the exact error text for each refused
 * pairing. The last tests check that a non-finite number fails only when written, and that
 * fromJson reads back what was written while refusing a payload that does not have exactly one
 * key.
 */
#include "core/EvaluationError.h"
#include "core/JsonCoding.h"
#include "script/CommunicationInContextImplementation.h"

#include <QJsonDocument>
#include <cmath>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

using Comm = CommunicationInContextImplementation;

// Builds an annotation; for an array, the parameters give the element annotation, and nested
// arrays nest slot calls.
TypeAnnotion slot(DataType type, QList<TypeAnnotion> parameters = {}) {
    return TypeAnnotion(type, std::move(parameters));
}

// Converts and writes in one step, so a conversion error surfaces here as an EvaluationError.
QJsonObject payloadJson(const TypeAnnotion& annotation, const Value& value) {
    return Comm::makeReturnPayload(annotation, value).toJson().toObject();
}

// Invalid JSON yields a null document, whose object() is empty, so a typo in an expected literal
// makes the comparison fail rather than crash.
QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

// The identifier goes through fromLatin1, so only ASCII ids are used here.
std::shared_ptr<ClassificationObservation> classification(const char* id, float confidence) {
    auto o = std::make_shared<ClassificationObservation>();
    o->identifier = QString::fromLatin1(id);
    o->confidence = confidence;
    return o;
}

TEST(ReturnPayload, ScalarsAndNestedArraysHaveTheWireShape) {
    EXPECT_EQ(payloadJson(slot(DataType::string), Value("OK")),
              parse(R"({"type":"string","payload":{"string":{"value":"OK"}}})"));
    EXPECT_EQ(payloadJson(slot(DataType::array, {slot(DataType::number)}), ValueList{1, 2.5}),
              parse(R"({"type":"array","payload":{"array":{"value":[
                  {"type":"number","payload":{"number":{"value":1}}},
                  {"type":"number","payload":{"number":{"value":2.5}}}]}}})"));
    // An empty list still needs its single element annotation; an array with no element annotation
    // is refused even when empty (see arrayWithoutParameterEmpty).
    EXPECT_EQ(payloadJson(slot(DataType::array, {slot(DataType::number)}), ValueList{}),
              parse(R"({"type":"array","payload":{"array":{"value":[]}}})"));
    // Each level is typed by its own annotation.
    EXPECT_EQ(payloadJson(slot(DataType::array, {slot(DataType::array, {slot(DataType::string)})}),
                          ValueList{Value(ValueList{"a"})}),
              parse(R"({"type":"array","payload":{"array":{"value":[
                  {"type":"array","payload":{"array":{"value":[
                      {"type":"string","payload":{"string":{"value":"a"}}}]}}}]}}})"));
    // Bytes travel as padded standard Base64, not as numbers.
    EXPECT_EQ(payloadJson(slot(DataType::data), Value(QByteArray("\xff\xfe\x00", 3))),
              parse(R"({"type":"data","payload":{"data":{"value":"//4A"}}})"));
}

TEST(ReturnPayload, ObservationsCarryTheirSinglePrecisionValues) {
    auto object = std::make_shared<RecognizedObjectObservation>();
    object->confidence = 0.5f;
    object->boundingBox = QRectF(0.1, 0.2, 0.3, 0.4);
    object->labels << classification("cat", 0.25f);
    // QRectF(0.1, 0.2, 0.3, 0.4) is written as [[x, y], [width, height]], and labels are nested
    // classification objects.
    const QJsonObject objects = payloadJson(slot(DataType::visionObservation), ValueList{ObservationPtr(object)});
    EXPECT_EQ(objects, parse(R"({"type":"visionObservation","payload":{"recognizedObjectObservations":{"value":[
        {"confidence":0.5,"boundingBox":[[0.1,0.2],[0.3,0.4]],"labels":[{"confidence":0.25,"identifier":"cat"}]}]}}})"));

    // The compact text is checked, not a parsed object: 0.3f widened to double prints as
    // 0.30000001192092896, so the float's precision is kept rather than rounded back to 0.3.
    const QByteArray text = json::toCompactJson(
        Comm::makeReturnPayload(slot(DataType::visionObservation), ValueList{ObservationPtr(classification("a", 0.3f))}).toJson());
    EXPECT_TRUE(text.contains("0.30000001192092896")) << text.toStdString();

    auto recognized = std::make_shared<RecognizedTextObservation>();
    recognized->confidence = 1;
    recognized->topLeft = QPointF(0, 1);
    for (int i = 0; i < 120; ++i)
        recognized->candidates << RecognizedText{QString::number(i), 0.5f};
    const QJsonObject textPayload = payloadJson(slot(DataType::textObservation), ValueList{ObservationPtr(recognized)});
    const QJsonObject first = textPayload["payload"]["textObservations"]["value"][0].toObject();
    EXPECT_EQ(first["topLeft"].toArray(), (QJsonArray{0, 1}));
    EXPECT_EQ(first["candidates"].toArray().size(), 100);
    EXPECT_EQ(first["candidates"][0].toObject(), parse(R"({"string":"0","confidence":0.5})"));

    // With no element to inspect, an empty list is still written under the
    // classificationObservations key.
    EXPECT_EQ(payloadJson(slot(DataType::visionObservation), ValueList{}),
              parse(R"({"type":"visionObservation","payload":{"classificationObservations":{"value":[]}}})"));
}

// One refused pairing: name labels the gtest case, and fullDescription is the exact text expected
// from EvaluationError::fullDescription.
struct Refusal {
    const char* name;
    TypeAnnotion annotation;
    Value value;
    const char* fullDescription;
};

// Makes gtest print only the case name instead of the bytes of the struct.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ReturnPayloadRefusal : public ::testing::TestWithParam<Refusal> {};

// A conversion that returns fails the case; an exception of any other type escapes the catch, and
// gtest reports it as a failure.
TEST_P(ReturnPayloadRefusal, FailsWithTheCaseAndMessage) {
    const Refusal& r = GetParam();
    try {
        Comm::makeReturnPayload(r.annotation, r.value);
        FAIL() << "converted";
    } catch (const EvaluationError& e) {
        EXPECT_EQ(e.fullDescription().toStdString(), r.fullDescription);
    }
}

// A text observation placed where a vision observation is expected is refused with the generic
// cast message, not with a text-specific one.
const ObservationPtr textObservation = std::make_shared<RecognizedTextObservation>();

INSTANTIATE_TEST_SUITE_P(
    All, ReturnPayloadRefusal,
    ::testing::Values(
        Refusal{"any", slot(DataType::any), Value("x"),
                R"(invalidConversion("type any is not supported using in Javascript runtime currently"))"},
        Refusal{"image", slot(DataType::image), Value(QImage(1, 1, QImage::Format_RGB32)),
                R"(invalidConversion("type image is not supported using in Javascript runtime currently"))"},
        Refusal{"arrayOfImage", slot(DataType::array, {slot(DataType::image)}), ValueList{QImage()},
                R"(invalidConversion("type image is not supported using in Javascript runtime currently"))"},
        Refusal{"string", slot(DataType::string), Value(1), R"(invalidConversion("input val is not String"))"},
        Refusal{"number", slot(DataType::number), Value("1"), R"(invalidConversion("input val cannot cast as Double"))"},
        Refusal{"data", slot(DataType::data), Value("x"), R"(invalidConversion("input val is not Data"))"},
        Refusal{"visionNotList", slot(DataType::visionObservation), Value("x"),
                R"(invalidConversion("input val is not [VNObservation]"))"},
        Refusal{"visionMixed", slot(DataType::visionObservation),
                ValueList{ObservationPtr(classification("a", 1)), ObservationPtr(std::make_shared<RecognizedObjectObservation>())},
                R"(invalidConversion("input val is not able to be casted"))"},
        Refusal{"visionOfText", slot(DataType::visionObservation), ValueList{textObservation},
                R"(invalidConversion("input val is not able to be casted"))"},
        Refusal{"textOfClassification", slot(DataType::textObservation), ValueList{ObservationPtr(classification("a", 1))},
                R"(invalidConversion("input val is not [VNRecognizedTextObservation]"))"},
        Refusal{"arrayNotList", slot(DataType::array, {slot(DataType::string)}), Value("x"),
                R"(invalidConversion("input val is not [Any]"))"},
        Refusal{"arrayElement", slot(DataType::array, {slot(DataType::string)}), ValueList{"a", 2},
                R"(invalidConversion("input val is not String"))"},
        Refusal{"arrayWithoutParameterEmpty", slot(DataType::array), ValueList{},
                R"(mismatchInput("type definition is mismatched with value provided"))"},
        Refusal{"arrayWithoutParameterNonEmpty", slot(DataType::array), ValueList{"a"},
                R"(mismatchInput("type definition is mismatched with value provided"))"},
        Refusal{"arrayTwoParametersEmpty", slot(DataType::array, {slot(DataType::string), slot(DataType::number)}),
                ValueList{}, R"(mismatchInput("type definition is mismatched with value provided"))"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two element annotations are refused for an empty list, yet a non-empty list is typed by the
// first of them; here "a" becomes a string element.
TEST(ReturnPayload, TwoTypeParametersUseTheFirstForANonEmptyList) {
    const QJsonObject p = payloadJson(slot(DataType::array, {slot(DataType::string), slot(DataType::number)}), ValueList{"a"});
    EXPECT_EQ(p["payload"]["array"]["value"][0]["type"].toString(), "string");
}

// Conversion accepts NaN because it is a double; only toJson rejects it, with EncodingError rather
// than EvaluationError.
TEST(ReturnPayload, NonFiniteNumberIsRefusedWhenWritten) {
    const ReturnPayload p = Comm::makeReturnPayload(slot(DataType::number), Value(std::nan("")));
    EXPECT_THROW(p.toJson(), EncodingError);
}

// Writing, reading and writing again must give identical JSON, which covers the Base64 data
// elements inside an array.
TEST(ReturnPayload, ReadsBackWhatItWritesAndRefusesAmbiguousPayloads) {
    const TypeAnnotion annotation = slot(DataType::array, {slot(DataType::data)});
    const QJsonValue written = Comm::makeReturnPayload(annotation, ValueList{QByteArray("hi")}).toJson();
    const ReturnPayload read = ReturnPayload::fromJson(written);
    EXPECT_EQ(read.type, DataType::array);
    EXPECT_EQ(read.toJson(), written);

    for (const char* bad : {R"({"type":"string","payload":{}})",
                            R"({"type":"string","payload":{"string":{"value":"a"},"number":{"value":1}}})"}) {
        // Both a payload with zero keys and one with two keys fail with the same description, and
        // the error path points at "payload".
        try {
            ReturnPayload::fromJson(parse(bad));
            FAIL() << bad;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.description(), "Invalid number of keys found, expected one.");
            EXPECT_EQ(e.path(), "payload");
        }
    }
    // A single key whose object lacks "value" is also refused, though the message is not checked.
    EXPECT_THROW(ReturnPayload::fromJson(parse(R"({"type":"string","payload":{"string":{}}})")), DecodingError);
}

} // namespace
