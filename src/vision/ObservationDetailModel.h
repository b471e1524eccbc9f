#pragma once

#include "core/Observation.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

namespace quillmarsh {

// The detail editor's state for one observation: the chosen label and the
// confidence being edited. Nothing reaches the observation before save().
class ObservationDetailModel : public QObject {
    Q_OBJECT
public:
    // May throw; a failure is only printed.
    using SubmitHandler = std::function<void(const ObservationPtr&)>;

    ObservationDetailModel(ObservationPtr observation, SubmitHandler onSubmit, QObject* parent = nullptr);

    const ObservationPtr& observation() const { return m_observation; }
    QString label() const { return m_label; }
    void setLabel(const QString& label) { m_label = label; }
    float confidence() const { return m_confidence; }
    void setConfidence(float confidence);

    // A recognized object's label identifiers in ascending order; empty otherwise.
    QStringList labelOptions() const;
    // A text line's top candidate ("NULL" without one); nothing for other kinds.
    std::optional<QString> recognizedText() const;
    // "minX: ", "minY: ", "width: ", "height: " with six decimals; empty
    // for observations without a bounding box.
    QStringList boundingBoxLines() const;

    // Writes the confidence and moves the chosen label first, tells the
    // handler, then asks to close.
    void save();

signals:
    void confidenceChanged();
    void closeRequested();

private:
    ObservationPtr m_observation;
    SubmitHandler m_onSubmit;
    QString m_label;
    float m_confidence;
};

} // namespace quillmarsh
