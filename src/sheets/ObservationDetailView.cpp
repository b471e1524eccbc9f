/*
 * Edits one observation through its ObservationDetailModel. It offers a label picker for
 * recognized objects, or shows read-only recognized text. It also has a confidence text field
 * paired with a 0–100 slider, and read-only bounding-box lines. Both confidence controls write to
 * the model, and the model's confidenceChanged redraws both from its single value. Save first
 * applies any typed confidence, then calls the model's save. Back and the model's closeRequested
 * both end in the closed signal, which the owner handles.
 */
#include "sheets/ObservationDetailView.h"

#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/NavigationBar.h"
#include "vision/ObservationDetailModel.h"

#include <QComboBox>
#include <QDoubleValidator>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace quillmarsh {

ObservationDetailView::ObservationDetailView(ObservationDetailModel* model, QWidget* parent)
    : QWidget(parent), m_model(model) {
    Q_ASSERT(model);
    setObjectName(QStringLiteral("observationDetail"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new NavigationBar(this);
    bar->setTitle(tr("Observation Detail"));
    QPushButton* back = bar->addLeadingButton(tr("Back"));
    back->setObjectName(QStringLiteral("backButton"));
    QPushButton* save = bar->addTrailingButton(tr("Save"), true);
    save->setObjectName(QStringLiteral("saveButton"));
    column->addWidget(bar);
    auto* list = new GroupedList(this);
    column->addWidget(list, 1);

    FormSection* main = list->addSection();
    const QStringList options = model->labelOptions();
    // Only recognized objects get a picker; otherwise recognized text is shown if the model has
    // any, else an empty widget.
    if (model->observation() && model->observation()->kind() == Observation::Kind::recognizedObject) {
        auto* picker = new QComboBox;
        picker->setObjectName(QStringLiteral("labelPicker"));
        picker->setMinimumWidth(180);
        picker->addItems(options);
        // A label missing from the options gives index -1, which leaves the combo box with no
        // current item.
        picker->setCurrentIndex(options.indexOf(model->label()));
        // activated fires only on a choice by the person, not on setCurrentIndex above, so
        // building the picker writes nothing to the model.
        connect(picker, &QComboBox::activated, model,
                [model, picker](int index) { model->setLabel(picker->itemText(index)); });
        main->addLabelledControl(tr("Label:"), picker);
    } else if (const auto text = model->recognizedText()) {
        auto* label = new QLabel(*text);
        label->setObjectName(QStringLiteral("recognizedText"));
        // Plain text keeps recognized text that looks like markup from being rendered as rich
        // text.
        label->setTextFormat(Qt::PlainText);
        main->addControl(label);
    } else {
        main->addControl(new QWidget);
    }

    auto* confidenceRow = new QWidget;
    auto* layout = new QHBoxLayout(confidenceRow);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(tr("Confidence"), confidenceRow));
    m_confidenceField = new QLineEdit(confidenceRow);
    m_confidenceField->setObjectName(QStringLiteral("confidenceField"));
    m_confidenceField->setAlignment(Qt::AlignRight);
    m_confidenceField->setMaximumWidth(100);
    m_slider = new QSlider(Qt::Horizontal, confidenceRow);
    m_slider->setObjectName(QStringLiteral("confidenceSlider"));
    // The slider works in hundredths of confidence: 0.42 sits at 42.
    m_slider->setRange(0, 100);
    layout->addWidget(m_confidenceField);
    layout->addWidget(m_slider, 1);
    main->addControl(confidenceRow);

    const QStringList box = model->boundingBoxLines();
    // The section is left out entirely when the model gives no box lines.
    if (!box.isEmpty()) {
        FormSection* section = list->addSection(tr("Bounding Box"));
        for (const QString& line : box) {
            auto* label = new QLabel(line);
            label->setObjectName(QStringLiteral("boundingBoxLine"));
            section->addControl(label);
        }
    }

    connect(m_confidenceField, &QLineEdit::editingFinished, this, &ObservationDetailView::applyTypedConfidence);
    // Writes value/100 (73 becomes 0.73) only while the slider is dragged or focused, so changes
    // not made by the person are not echoed back.
    connect(m_slider, &QSlider::valueChanged, model, [this](int value) {
        if (m_slider->isSliderDown() || m_slider->hasFocus())
            m_model->setConfidence(value / 100.0f);
    });
    // Any change in the model, from either control or elsewhere, redraws the field and the slider.
    connect(model, &ObservationDetailModel::confidenceChanged, this, &ObservationDetailView::showConfidence);
    connect(save, &QPushButton::clicked, model, [this] {
        // Text typed but not yet confirmed counts, as in any form.
        applyTypedConfidence();
        m_model->save();
    });
    connect(back, &QPushButton::clicked, this, &ObservationDetailView::closed);
    connect(model, &ObservationDetailModel::closeRequested, this, &ObservationDetailView::closed);
    // Fills both controls from the model before any signal arrives.
    showConfidence();
}

void ObservationDetailView::applyTypedConfidence() {
    // Unreadable text leaves the confidence as it was; no range is imposed.
    bool ok = false;
    // Parsing follows the current locale, so "0,5" reads as 0.5 only where the decimal separator
    // is a comma; 1.5 is accepted as typed.
    const float value = QLocale().toFloat(m_confidenceField->text(), &ok);
    if (ok)
        m_model->setConfidence(value);
    else
        showConfidence();
}

void ObservationDetailView::showConfidence() {
    const float value = m_model->confidence();
    // The field is not overwritten while the person is typing into it.
    if (!m_confidenceField->hasFocus())
        m_confidenceField->setText(QLocale().toString(value, 'g', 6));
    // Blocked so that moving the slider here does not feed a rounded value back into the model.
    const QSignalBlocker block(m_slider);
    // Clamped for the slider only: 1.5 shows at 100, -0.2 at 0, 0.456 at 46, while the model keeps
    // the exact value.
    m_slider->setValue(qRound(std::clamp(value, 0.0f, 1.0f) * 100));
}

} // namespace quillmarsh
