/*
 * Converts script return values between C++ structs and JSON; each decoder carries a path string
 * so a DecodingError names where the input went wrong, and each encoder passes doubles through
 * json::finite. ReturnPayload pairs a DataType with a ReturnPayloadEnum, a variant whose
 * alternative index equals its Case, so kind(), caseName and the switch in fromJson all depend on
 * that shared order. The array case holds further ReturnPayloads, so both directions recurse
 * through ReturnPayload::fromJson and toJson for nested values.
 */
#include "script/ReturnPayload.h"

#include "core/JsonCoding.h"

#include <QJsonArray>
#include <QJsonObject>

namespace quillmarsh {

namespace {

// The single key inside each case holder, as in {"number": {"value": 3}}.
const QString kValue = QStringLiteral("value");

// [a, b] of two numbers.
QPointF pair(const QJsonValue& v, const QString& path) {
    // Needs exactly two elements, each read as a number under its own indexed path, so [1, "a"]
    // fails at the path of index 1 rather than the array's.
    const QJsonArray a = json::array(v, path);
    if (a.size() != 2)
        throw DecodingError(path, QStringLiteral("Expected two numbers."), DecodingError::Kind::dataCorrupted);
    return {json::number(a.at(0), json::index(path, 0)), json::number(a.at(1), json::index(path, 1))};
}

QPointF pointMember(const QJsonObject& o, const QString& key, const QString& path) {
    // The member's path is the parent path joined with the key, so a bad corner is reported by its
    // own name.
    return pair(json::required(o, key, path), json::join(path, key));
}

QJsonArray pairJson(double a, double b, const QString& path) {
    // Both coordinates pass through json::finite under the paths of index 0 and 1, so a NaN x is
    // reported at index 0.
    return QJsonArray{json::finite(a, json::index(path, 0)), json::finite(b, json::index(path, 1))};
}

QJsonArray pointJson(const QPointF& p, const QString& path) {
    // x before y, the same order pair reads back.
    return pairJson(p.x(), p.y(), path);
}


} // namespace

ClassificationObservationPayload ClassificationObservationPayload::fromJson(const QJsonValue& v,
                                                                                const QString& path) {
    // Each member is read through a json helper given path, so a wrong or missing member is
    // reported under the caller's path.
    const QJsonObject o = json::object(v, path);
    ClassificationObservationPayload p;
    p.confidence = json::numberMember(o, QStringLiteral("confidence"), path);
    p.identifier = json::stringMember(o, QStringLiteral("identifier"), path);
    return p;
}

QJsonValue ClassificationObservationPayload::toJson() const {
    // The error path here is the bare key, not a caller's path, since this toJson takes none.
    return QJsonObject{{QStringLiteral("confidence"), json::finite(confidence, QStringLiteral("confidence"))},
                       {QStringLiteral("identifier"), identifier}};
}

RecognizedObjectObservationPayload RecognizedObjectObservationPayload::fromJson(const QJsonValue& v,
                                                                                    const QString& path) {
    const QJsonObject o = json::object(v, path);
    RecognizedObjectObservationPayload p;
    p.confidence = json::numberMember(o, QStringLiteral("confidence"), path);
    const QString boxPath = json::join(path, QStringLiteral("boundingBox"));
    const QJsonArray box = json::array(json::required(o, QStringLiteral("boundingBox"), path), boxPath);
    // Any other length fails here before either pair is read.
    if (box.size() != 2)
        throw DecodingError(boxPath, QStringLiteral("Expected an origin and a size."), DecodingError::Kind::dataCorrupted);
    const QPointF origin = pair(box.at(0), json::index(boxPath, 0));
    const QPointF size = pair(box.at(1), json::index(boxPath, 1));
    // Origin then size: [[10, 20], [30, 40]] gives x 10, y 20, width 30, height 40.
    p.boundingBox = QRectF(origin.x(), origin.y(), size.x(), size.y());
    // Each element of labels is decoded by ClassificationObservationPayload::fromJson.
    p.labels = json::records<ClassificationObservationPayload>(o, QStringLiteral("labels"), path);
    return p;
}

QJsonValue RecognizedObjectObservationPayload::toJson() const {
    const QString box = QStringLiteral("boundingBox");
    // Written in the same [[x, y], [width, height]] shape fromJson reads, each pair with its own
    // index path under boundingBox for error reports.
    return QJsonObject{{QStringLiteral("confidence"), json::finite(confidence, QStringLiteral("confidence"))},
                       {box, QJsonArray{pairJson(boundingBox.x(), boundingBox.y(), json::index(box, 0)),
                                        pairJson(boundingBox.width(), boundingBox.height(), json::index(box, 1))}},
                       {QStringLiteral("labels"), json::toArray(labels)}};
}

RecognizedTextPayload RecognizedTextPayload::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    RecognizedTextPayload p;
    p.string = json::stringMember(o, QStringLiteral("string"), path);
    p.confidence = json::numberMember(o, QStringLiteral("confidence"), path);
    return p;
}

QJsonValue RecognizedTextPayload::toJson() const {
    return QJsonObject{{QStringLiteral("string"), string},
                       {QStringLiteral("confidence"), json::finite(confidence, QStringLiteral("confidence"))}};
}

RecognizedTextObservationPayload RecognizedTextObservationPayload::fromJson(const QJsonValue& v,
                                                                                const QString& path) {
    const QJsonObject o = json::object(v, path);
    RecognizedTextObservationPayload p;
    p.confidence = json::numberMember(o, QStringLiteral("confidence"), path);
    // Each corner is its own [x, y] member, read in a fixed order, so the first bad one in that
    // order is the one reported.
    p.bottomLeft = pointMember(o, QStringLiteral("bottomLeft"), path);
    p.bottomRight = pointMember(o, QStringLiteral("bottomRight"), path);
    p.topLeft = pointMember(o, QStringLiteral("topLeft"), path);
    p.topRight = pointMember(o, QStringLiteral("topRight"), path);
    // Each candidate is decoded by RecognizedTextPayload::fromJson.
    p.candidates = json::records<RecognizedTextPayload>(o, QStringLiteral("candidates"), path);
    return p;
}

QJsonValue RecognizedTextObservationPayload::toJson() const {
    return QJsonObject{{QStringLiteral("confidence"), json::finite(confidence, QStringLiteral("confidence"))},
                       {QStringLiteral("bottomLeft"), pointJson(bottomLeft, QStringLiteral("bottomLeft"))},
                       {QStringLiteral("bottomRight"), pointJson(bottomRight, QStringLiteral("bottomRight"))},
                       {QStringLiteral("topLeft"), pointJson(topLeft, QStringLiteral("topLeft"))},
                       {QStringLiteral("topRight"), pointJson(topRight, QStringLiteral("topRight"))},
                       {QStringLiteral("candidates"), json::toArray(candidates)}};
}

// Each name is spelled as its Case enumerator; the trailing return is reached only by a Case value
// outside the enumerators, such as one cast from an integer.
QString ReturnPayloadEnum::caseName(Case c) {
    switch (c) {
    case Case::string: return QStringLiteral("string");
    case Case::number: return QStringLiteral("number");
    case Case::data: return QStringLiteral("data");
    case Case::classificationObservations: return QStringLiteral("classificationObservations");
    case Case::recognizedObjectObservations: return QStringLiteral("recognizedObjectObservations");
    case Case::textObservations: return QStringLiteral("textObservations");
    case Case::array: return QStringLiteral("array");
    }
    return QStringLiteral("string");
}

ReturnPayloadEnum ReturnPayloadEnum::fromJson(const QJsonValue& v, const QString& path) {
    QStringList names;
    // Built in enum order, so a name's index in names is its Case value: "data" lands at index 2,
    // Case::data.
    for (int c = 0; c <= int(Case::array); ++c)
        names << caseName(Case(c));
    // found names the case key taken from v and drives both the error path and the switch below.
    const QString found = json::singleCase(v, names, QStringLiteral("ReturnPayloadEnum"), path);
    const QString casePath = json::join(path, found);
    // The holder under the case key must be an object with a value member, e.g. {"string":
    // {"value": "hi"}}.
    const QJsonObject holder = json::object(v.toObject().value(found), casePath);
    const QJsonValue value = json::required(holder, kValue, casePath);
    const QString valuePath = json::join(casePath, kValue);
    // Re-wrapped as an object so the list cases can reuse json::records, which reads a named
    // member of an object; element paths then fall under casePath.
    const QJsonObject wrapped{{kValue, value}};
    // indexOf maps found back to its Case through the order names was built in.
    switch (Case(names.indexOf(found))) {
    case Case::string: return {json::string(value, valuePath)};
    case Case::number: return {json::number(value, valuePath)};
    // data travels as a base64 string.
    case Case::data: return {json::base64(value, valuePath)};
    case Case::classificationObservations:
        return {json::records<ClassificationObservationPayload>(wrapped, kValue, casePath)};
    case Case::recognizedObjectObservations:
        return {json::records<RecognizedObjectObservationPayload>(wrapped, kValue, casePath)};
    case Case::textObservations:
        return {json::records<RecognizedTextObservationPayload>(wrapped, kValue, casePath)};
    // Recursion: each element is a full ReturnPayload with its own type and payload.
    case Case::array: return {json::records<ReturnPayload>(wrapped, kValue, casePath)};
    }
    // A default-constructed value, whose variant holds an empty QString, the first alternative.
    return {};
}

QJsonValue ReturnPayloadEnum::toJson(const QString& path) const {
    // The path of the inner value, used only in error reports: a number case under path p gets p
    // joined with "number", then with "value".
    const QString valuePath = json::join(json::join(path, caseName(kind())), kValue);
    // std::visit picks the encoding by the alternative held; the last branch serves the three
    // observation lists, each element through its own toJson.
    const QJsonValue inner = std::visit(
        [&](const auto& v) -> QJsonValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>) {
                return v;
            } else if constexpr (std::is_same_v<T, double>) {
                // Only doubles are checked; strings and bytes cannot be non-finite.
                return json::finite(v, valuePath);
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                // Bytes go out as base64 text, the form json::base64 decodes back.
                return QString::fromLatin1(v.toBase64());
            } else if constexpr (std::is_same_v<T, QList<ReturnPayload>>) {
                QJsonArray a;
                for (qsizetype i = 0; i < v.size(); ++i)
                    a.append(v.at(i).toJson(json::index(valuePath, i)));
                return a;
            } else {
                return json::toArray(v);
            }
        },
        value);
    // The shape fromJson expects: the case name holding an object with one value member.
    return QJsonObject{{caseName(kind()), QJsonObject{{kValue, inner}}}};
}

ReturnPayload ReturnPayload::fromJson(const QJsonValue& v, const QString& path) {
    const QJsonObject o = json::object(v, path);
    ReturnPayload p;
    // type is decoded before payload, so when both are bad the type's error is the one thrown.
    p.type = enumFromJson<DataType>(json::required(o, QStringLiteral("type"), path), json::join(path, QStringLiteral("type")));
    p.payload = ReturnPayloadEnum::fromJson(json::required(o, QStringLiteral("payload"), path),
                                            json::join(path, QStringLiteral("payload")));
    return p;
}

QJsonValue ReturnPayload::toJson(const QString& path) const {
    // The payload's error path is the given path joined with "payload", matching the path fromJson
    // reports.
    return QJsonObject{{QStringLiteral("type"), toString(type)},
                       {QStringLiteral("payload"), payload.toJson(json::join(path, QStringLiteral("payload")))}};
}

} // namespace quillmarsh
