#pragma once

#include "vision/ObservationDetailModel.h"

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QSlider;

namespace quillmarsh {

// The detail editor of one observation: its label (recognized objects) or
// text (text lines), its confidence, and its bounding box; Save writes them
// into the observation, Back leaves it unchanged.
class ObservationDetailView : public QWidget {
    Q_OBJECT
public:
    explicit ObservationDetailView(ObservationDetailModel* model, QWidget* parent = nullptr);

    ObservationDetailModel* model() const { return m_model; }

signals:
    // Back pressed, or the model asked to close after Save.
    void closed();

private:
    void showConfidence();
    void applyTypedConfidence();

    QPointer<ObservationDetailModel> m_model;
    QLineEdit* m_confidenceField;
    QSlider* m_slider;
};

} // namespace quillmarsh
