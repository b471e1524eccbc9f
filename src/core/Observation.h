#pragma once

#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QUuid>
#include <memory>

namespace quillmarsh {

// A result of a vision request. Observations have reference identity: the
// review edits the objects in place and merges match them by uuid.
// Rectangles and points are normalised to 0..1 with the origin at the lower left.
class Observation {
public:
    enum class Kind { classification, recognizedObject, recognizedText, pixelBuffer };

    virtual ~Observation() = default;
    virtual Kind kind() const = 0;

    QUuid uuid = QUuid::createUuid();
    // Single precision, as the vision results carry it.
    float confidence = 1.0f;
};

class ClassificationObservation : public Observation {
public:
    Kind kind() const override { return Kind::classification; }
    QString identifier;
};

class RecognizedObjectObservation : public Observation {
public:
    Kind kind() const override { return Kind::recognizedObject; }
    QRectF boundingBox;
    // Sorted by descending confidence.
    QList<std::shared_ptr<ClassificationObservation>> labels;
};

struct RecognizedText {
    QString string;
    float confidence = 0.0f;
};

class RecognizedTextObservation : public Observation {
public:
    Kind kind() const override { return Kind::recognizedText; }
    QRectF boundingBox;
    QPointF topLeft, topRight, bottomLeft, bottomRight;
    // Best first.
    QList<RecognizedText> candidates;
    QList<RecognizedText> topCandidates(int maxCount) const { return candidates.mid(0, maxCount); }
};

class PixelBufferObservation : public Observation {
public:
    Kind kind() const override { return Kind::pixelBuffer; }
    QImage pixelBuffer;
    // A picture of the buffer's whole extent; a null image when there is none.
    QImage toUIImage() const { return pixelBuffer; }
};

using ObservationPtr = std::shared_ptr<Observation>;

} // namespace quillmarsh
