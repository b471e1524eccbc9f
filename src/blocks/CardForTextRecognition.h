#pragma once

#include "blocks/TextRecognitionSettingsModel.h"

#include <QWidget>

class QToolButton;

namespace quillmarsh {

class NumberRow;
class ToggleSwitch;

// The text-recognition block's settings card: recognition languages (a
// searchable checklist pushed onto the editor's navigation), the result
// confirmer switch and the confidence threshold. Reports every change.
class CardForTextRecognition : public QWidget {
    Q_OBJECT
public:
    CardForTextRecognition(bool showConfirmer, double confidenceThreshold, const QStringList& languages,
                           TextRecognitionSettingsModel::EditDoneCallback editDoneCallback,
                           QWidget* parent = nullptr);
    // With a given language list (tests name the locales in a fixed language).
    CardForTextRecognition(TextRecognitionSettingsModel* model, QWidget* parent = nullptr);

    TextRecognitionSettingsModel* model() const { return m_model; }
    QToolButton* languagesButton() const { return m_languages; }
    ToggleSwitch* confirmerSwitch() const { return m_confirmer; }
    NumberRow* thresholdRow() const { return m_threshold; }

signals:
    // The language checklist, to be pushed onto the navigation stack.
    void pushRequested(QWidget* page, const QString& title);

private:
    void build();
    void refresh();

    TextRecognitionSettingsModel* m_model;
    QToolButton* m_languages = nullptr;
    ToggleSwitch* m_confirmer = nullptr;
    NumberRow* m_threshold = nullptr;
};

} // namespace quillmarsh
