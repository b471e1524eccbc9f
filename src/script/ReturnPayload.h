#pragma once

#include "core/Enumerations.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <variant>

namespace quillmarsh {

// Marker interfaces of the observation payloads.
struct ObservationPayloadInterface {};
struct RectangleObservationPayloadInterface {};

struct ClassificationObservationPayload : ObservationPayloadInterface {
    double confidence = 0;
    QString identifier;

    static ClassificationObservationPayload fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

struct RecognizedObjectObservationPayload : ObservationPayloadInterface {
    double confidence = 0;
    // JSON: [[x, y], [width, height]]
    QRectF boundingBox;
    QList<ClassificationObservationPayload> labels;

    static RecognizedObjectObservationPayload fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

struct RecognizedTextPayload {
    QString string;
    double confidence = 0;

    static RecognizedTextPayload fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

struct RecognizedTextObservationPayload : ObservationPayloadInterface, RectangleObservationPayloadInterface {
    double confidence = 0;
    // JSON: [x, y]
    QPointF bottomLeft, bottomRight, topLeft, topRight;
    QList<RecognizedTextPayload> candidates;

    static RecognizedTextObservationPayload fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

struct ReturnPayload;

// The converted value; JSON: {"<case>": {"value": ...}}.
struct ReturnPayloadEnum {
    enum class Case { string, number, data, classificationObservations, recognizedObjectObservations, textObservations, array };
    // Alternatives in the order of the cases.
    using Storage = std::variant<QString, double, QByteArray, QList<ClassificationObservationPayload>,
                                 QList<RecognizedObjectObservationPayload>, QList<RecognizedTextObservationPayload>,
                                 QList<ReturnPayload>>;
    Storage value;

    Case kind() const { return Case(value.index()); }
    static QString caseName(Case c);
    static ReturnPayloadEnum fromJson(const QJsonValue& v, const QString& path = QString());
    // Throws EncodingError for a number that is not finite.
    QJsonValue toJson(const QString& path = QString()) const;
};

// A variable's value as scripts read it: {"type": <DataType>, "payload": ...}.
struct ReturnPayload {
    DataType type = DataType::any;
    ReturnPayloadEnum payload;

    static ReturnPayload fromJson(const QJsonValue& v, const QString& path = QString());
    // Throws EncodingError for a number that is not finite.
    QJsonValue toJson(const QString& path = QString()) const;
};

} // namespace quillmarsh
