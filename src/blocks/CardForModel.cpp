/*
 * Builds the model block's settings card over a ModelSettingsModel it creates and owns. A stacked
 * widget swaps between a URL entry with a folder button and a chosen-file name with a clear
 * button. Below it sit a type picker and number and switch rows, each recorded in m_rows under its
 * translated label, with "---" for dividers. Widget edits go straight to the model's setters, and
 * the model's changed signal runs refresh. refresh picks the location page and shows only the rows
 * the model says the current type needs; row() and visibleRows() read m_rows.
 */
#include "blocks/CardForModel.h"

#include "blocks/Card.h"
#include "blocks/NumberRow.h"
#include "ui/SymbolButton.h"
#include "blocks/ToggleSwitch.h"
#include "core/StaticAnalyzer.h"
#include "ui/Palette.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>

namespace quillmarsh {

namespace {

// Key under which every divider is stored in m_rows. refresh and visibleRows treat it as a marker,
// so no real row may use this label.
const QString dividerLabel = QStringLiteral("---");

// The model types offered by the picker, in menu order.
const QList<QPair<const char*, ModelType>> modelTypeEntries = {
    {QT_TRANSLATE_NOOP("CardForModel", "Not Specified"), ModelType::vanilla},
    {QT_TRANSLATE_NOOP("CardForModel", "Image Object Detection"), ModelType::imageObjectDetection},
    {QT_TRANSLATE_NOOP("CardForModel", "Image to Image"), ModelType::imageToImage},
    {QT_TRANSLATE_NOOP("CardForModel", "Stable Diffusion"), ModelType::stableDiffusion},
};

} // namespace

// The model is parented to the card and dies with it. The body must exist before fill wraps it in
// the Card. The first refresh, after the connect, sets the initial page and row visibility.
CardForModel::CardForModel(ModelSettings settings, ModelSettingsModel::EditDoneCallback editDoneCallback,
                           QWidget* parent)
    : QWidget(parent), m_model(new ModelSettingsModel(std::move(settings), std::move(editDoneCallback), this)) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 10, 20, 20);
    column->addWidget(buildLocation());
    column->addWidget(Card::divider());
    column->addWidget(buildSettings());

    Card::fill(this, QStringLiteral("gearshape"), tr("Model Configuration"),
                               tr("Additional Info about Model"), nullptr, body);
    connect(m_model, &ModelSettingsModel::changed, this, &CardForModel::refresh);
    refresh();
}

QWidget* CardForModel::buildLocation() {
    // Page 0 is the URL entry and page 1 the chosen file; refresh selects by these indices, so the
    // addWidget order below matters.
    m_location = new QStackedWidget;
    auto* entry = new QWidget;
    auto* entryRow = new QHBoxLayout(entry);
    entryRow->setContentsMargins(0, 0, 0, 0);
    m_urlField = new QLineEdit(m_model->settings().url);
    m_urlField->setPlaceholderText(tr("URL of model"));
    m_folder = new SymbolButton(QStringLiteral("folder.circle.fill"), 24);
    m_folder->setToolTip(tr("Choose a model file"));
    entryRow->addWidget(m_urlField, 1);
    entryRow->addWidget(m_folder);

    auto* file = new QWidget;
    auto* fileRow = new QHBoxLayout(file);
    fileRow->setContentsMargins(0, 0, 0, 0);
    m_fileName = new QLabel;
    m_fileName->setTextFormat(Qt::PlainText);
    m_fileName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette secondary = m_fileName->palette();
    secondary.setColor(QPalette::WindowText, Palette::color("SecondaryTextColor"));
    m_fileName->setPalette(secondary);
    m_clear = new SymbolButton(QStringLiteral("x.circle.fill"), 24, nullptr, Palette::color("gray"));
    m_clear->setToolTip(tr("Clear"));
    fileRow->addWidget(m_fileName, 1);
    fileRow->addWidget(m_clear);

    m_location->addWidget(entry);
    m_location->addWidget(file);
    m_location->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // textEdited fires only for user typing, not for setText, so refresh copying the model's URL
    // into the field never loops back into setUrl.
    connect(m_urlField, &QLineEdit::textEdited, m_model, &ModelSettingsModel::setUrl);
    connect(m_folder, &QToolButton::clicked, this, &CardForModel::chooseFile);
    connect(m_clear, &QToolButton::clicked, m_model, &ModelSettingsModel::clearUrl);
    return m_location;
}

// Only records the row under its label. buildSettings adds the recorded rows to the column
// afterwards, and the label must equal a key of refresh's table or the row stays hidden.
void CardForModel::addRow(QWidget* row, const QString& label) {
    m_rows.append({label, row});
}

// setChecked runs before connect, so the starting value is not reported as an edit. toggled then
// reports both clicks and programmatic flips to the setter.
QWidget* CardForModel::switchRow(const QString& label, bool on, void (ModelSettingsModel::*setter)(bool)) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->addWidget(new QLabel(label), 1);
    auto* toggle = new ToggleSwitch;
    toggle->setChecked(on);
    toggle->setAccessibleName(label);
    layout->addWidget(toggle);
    connect(toggle, &QAbstractButton::toggled, m_model, setter);
    return row;
}

// Range is 0 to max. Connecting with m_model as context drops the connection once the model is
// gone.
QWidget* CardForModel::numberRow(const QString& label, double max, double step, bool integer, double value,
                                 std::function<void(double)> setter) {
    auto* row = new NumberRow(label, 0, max, step, integer, value);
    connect(row, &NumberRow::valueEdited, m_model, std::move(setter));
    return row;
}

QWidget* CardForModel::buildSettings() {
    const ModelSettings& s = m_model->settings();
    auto* settings = new QWidget;
    auto* column = new QVBoxLayout(settings);
    column->setContentsMargins(0, 0, 0, 0);

    auto* typeRow = new QWidget;
    auto* typeLayout = new QHBoxLayout(typeRow);
    typeLayout->setContentsMargins(0, 0, 0, 0);
    typeLayout->addWidget(new QLabel(tr("Model Type")));
    m_modelType = new QComboBox;
    m_modelType->setAccessibleName(tr("Model Type"));
    for (const auto& [text, type] : modelTypeEntries)
        m_modelType->addItem(tr(text), int(type));
    // A type without an entry shows its case name until another one is chosen.
    m_modelType->setPlaceholderText(toString(s.modelType));
    // For a type with no entry findData gives -1, so no item is selected and the placeholder above
    // shows.
    m_modelType->setCurrentIndex(m_modelType->findData(int(s.modelType)));
    typeLayout->addStretch(1);
    typeLayout->addWidget(m_modelType);
    addRow(typeRow, tr("Model Type"));
    // activated fires on user choice only, so setCurrentIndex during setup reports nothing.
    connect(m_modelType, &QComboBox::activated, this, [this](int index) {
        m_model->setModelType(ModelType(m_modelType->itemData(index).toInt()));
    });

    // The setter lambdas capture the model pointer instead of this.
    auto* m = m_model;
    addRow(Card::divider(), dividerLabel);
    addRow(numberRow(tr("Confidence Threshold"), 1, 0.01, false, s.confidenceThreshold,
                     [m](double v) { m->setConfidenceThreshold(v); }),
           tr("Confidence Threshold"));
    addRow(Card::divider(), dividerLabel);
    // Integer settings pass through double and are truncated back with qint64(v).
    addRow(numberRow(tr("Number of Images"), 100, 1, true, double(s.numberOfImages),
                     [m](double v) { m->setNumberOfImages(qint64(v)); }),
           tr("Number of Images"));
    addRow(Card::divider(), dividerLabel);
    // Strength through Disable Safety sit in one group with no dividers between them; refresh
    // shows or hides them together.
    addRow(numberRow(tr("Strength"), 1, 0.01, false, s.strength, [m](double v) { m->setStrength(v); }),
           tr("Strength"));
    addRow(numberRow(tr("Seed"), 1000, 1, true, double(s.seed), [m](double v) { m->setSeed(qint64(v)); }),
           tr("Seed"));
    addRow(numberRow(tr("Guidance Scale"), 20, 0.1, false, s.guidanceScale,
                     [m](double v) { m->setGuidanceScale(v); }),
           tr("Guidance Scale"));
    addRow(numberRow(tr("Steps"), 50, 1, true, double(s.numInferenceSteps),
                     [m](double v) { m->setNumInferenceSteps(qint64(v)); }),
           tr("Steps"));
    addRow(switchRow(tr("Disable Safety"), s.disableSafety, &ModelSettingsModel::setDisableSafety),
           tr("Disable Safety"));
    addRow(Card::divider(), dividerLabel);
    addRow(switchRow(tr("Result Confirmer"), s.showConfirmer, &ModelSettingsModel::setShowConfirmer),
           tr("Result Confirmer"));
    // Added in the order recorded, which is also the order visibleRows reports.
    for (const auto& [label, row] : m_rows)
        column->addWidget(row);
    return settings;
}

// Linear search, first match wins. Every divider shares "---", so row("---") finds the first
// divider.
QWidget* CardForModel::row(const QString& label) const {
    for (const auto& [rowLabel, row] : m_rows) {
        if (rowLabel == label)
            return row;
    }
    return nullptr;
}

QStringList CardForModel::visibleRows() const {
    QStringList labels;
    for (const auto& [label, row] : m_rows) {
        // isHidden reflects setVisible on the row itself. isVisible would be false for every row
        // while the card is not on screen.
        if (!row->isHidden())
            labels << label;
    }
    return labels;
}

// The dialog is heap-allocated, deletes itself on close, and open() returns at once. The choice
// arrives later through accepted.
void CardForModel::chooseFile() {
    auto* dialog = new QFileDialog(this, tr("Choose a Model"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    // The endings the model check accepts; Qt's dialog matches them without regard to case.
    QStringList patterns;
    for (const QString& ending : StaticAnalyzer::modelFileEndings())
        patterns << QLatin1Char('*') + ending;
    dialog->setNameFilters({tr("Models and archives (%1)").arg(patterns.join(QLatin1Char(' '))), tr("All files (*)")});
    // Read on accept: Qt's own (non-native) dialog emits fileSelected but not urlSelected.
    connect(dialog, &QDialog::accepted, m_model, [model = m_model, dialog] {
        const QList<QUrl> urls = dialog->selectedUrls();
        // A cancelled, empty or invalid selection leaves the settings unchanged.
        if (!urls.isEmpty() && urls.first().isValid())
            model->chooseFile(urls.first());
    });
    dialog->open();
}

void CardForModel::refresh() {
    const bool fileMode = m_model->isFileMode();
    m_location->setCurrentIndex(fileMode ? 1 : 0);
    if (fileMode)
        m_fileName->setText(m_model->locationName());
    else if (m_urlField->text() != m_model->settings().url)
        m_urlField->setText(m_model->settings().url);

    // Rows by model type; a divider shows with the row that follows it.
    const bool confidence = m_model->showsConfidence();
    const bool sd = m_model->showsStableDiffusion();
    const bool confirmer = m_model->showsResultConfirmer();
    // Keys are the same translated labels passed to addRow. A label missing from the table gives
    // value() false and is hidden.
    const QHash<QString, bool> shown = {
        {tr("Model Type"), true},       {tr("Confidence Threshold"), confidence}, {tr("Number of Images"), sd},
        {tr("Strength"), sd},           {tr("Seed"), sd},
        {tr("Guidance Scale"), sd},     {tr("Steps"), sd},
        {tr("Disable Safety"), sd},     {tr("Result Confirmer"), confirmer},
    };
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        const auto& [label, row] = m_rows[i];
        // A divider shows only when the entry after it is a real row whose label is shown. For
        // example, with confidence and confirmer on and sd off, the result is Model Type, ---,
        // Confidence Threshold, ---, Result Confirmer, and the divider before Number of Images is
        // hidden.
        const bool visible = label == dividerLabel ? (i + 1 < m_rows.size() && m_rows[i + 1].first != dividerLabel &&
                                                      shown.value(m_rows[i + 1].first))
                                                   : shown.value(label);
        row->setVisible(visible);
    }
}

} // namespace quillmarsh
