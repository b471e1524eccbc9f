#pragma once

#include "blocks/ModelSettingsModel.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QToolButton;

namespace quillmarsh {

class NumberRow;
class ToggleSwitch;

// The model block's settings card: model location (typed URL or a chosen
// file), model type, and the rows that the model type needs. Reports the
// whole set of settings after every change.
class CardForModel : public QWidget {
    Q_OBJECT
public:
    CardForModel(ModelSettings settings, ModelSettingsModel::EditDoneCallback editDoneCallback,
                 QWidget* parent = nullptr);

    ModelSettingsModel* model() const { return m_model; }
    QLineEdit* urlField() const { return m_urlField; }
    QLabel* fileNameLabel() const { return m_fileName; }
    QToolButton* folderButton() const { return m_folder; }
    QToolButton* clearButton() const { return m_clear; }
    QComboBox* modelTypePicker() const { return m_modelType; }
    // The row of a label ("Seed", "Result Confirmer", ...), or nullptr.
    QWidget* row(const QString& label) const;
    // Labels of the rows shown now, top to bottom ("---" for a divider).
    QStringList visibleRows() const;

private:
    QWidget* buildLocation();
    QWidget* buildSettings();
    void addRow(QWidget* row, const QString& label);
    QWidget* switchRow(const QString& label, bool on, void (ModelSettingsModel::*setter)(bool));
    QWidget* numberRow(const QString& label, double max, double step, bool integer, double value,
                       std::function<void(double)> setter);
    void chooseFile();
    void refresh();

    ModelSettingsModel* m_model;
    QStackedWidget* m_location = nullptr;
    QLineEdit* m_urlField = nullptr;
    QLabel* m_fileName = nullptr;
    QToolButton* m_folder = nullptr;
    QToolButton* m_clear = nullptr;
    QComboBox* m_modelType = nullptr;
    QList<QPair<QString, QWidget*>> m_rows; // in display order, dividers included
};

} // namespace quillmarsh
