/*
 * Holds a model block's settings, decides which setting groups the card shows for the model type,
 * and reports changes. Setters that go through update ignore an equal value; otherwise they write
 * the field and call notifyEditDone, so changed() and the edit-done callback run once per real
 * change. m_typing records whether the URL was last typed rather than chosen or cleared.
 */
#include "blocks/ModelSettingsModel.h"

#include "core/Logger.h"

namespace quillmarsh {

ModelSettingsModel::ModelSettingsModel(ModelSettings settings, EditDoneCallback editDoneCallback, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)), m_editDoneCallback(std::move(editDoneCallback)) {}

// While the URL is being typed, the card stays out of file mode even when the text starts with
// "file"; after clearUrl or chooseFile, the prefix decides.
bool ModelSettingsModel::isFileMode() const {
    return !m_typing && m_settings.url.startsWith(QStringLiteral("file"), Qt::CaseSensitive);
}

QString ModelSettingsModel::locationName() const {
    // StrictMode makes malformed URLs invalid, and those are named "Unknown".
    const QUrl url(m_settings.url, QUrl::StrictMode);
    if (!url.isValid())
        return QStringLiteral("Unknown");
    const QString path = url.path();
    const int slash = int(path.lastIndexOf(u'/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

bool ModelSettingsModel::showsConfidence() const {
    return m_settings.modelType == ModelType::imageObjectDetection ||
           m_settings.modelType == ModelType::imageClassification;
}

bool ModelSettingsModel::showsStableDiffusion() const {
    return m_settings.modelType == ModelType::stableDiffusion;
}

bool ModelSettingsModel::showsResultConfirmer() const {
    return m_settings.modelType == ModelType::imageObjectDetection ||
           m_settings.modelType == ModelType::imageToImage || m_settings.modelType == ModelType::stableDiffusion;
}

// Compares before writing, so setting the current value again never notifies.
template <typename T>
void ModelSettingsModel::update(T ModelSettings::*field, T value) {
    if (m_settings.*field == value)
        return;
    m_settings.*field = std::move(value);
    notifyEditDone();
}

void ModelSettingsModel::setUrl(const QString& url) {
    // Set before update, so the flag changes even when the text is unchanged.
    m_typing = true;
    update(&ModelSettings::url, url);
}

void ModelSettingsModel::clearUrl() {
    m_typing = false;
    // Notifies even when the URL was already empty, unlike the setters that go through update.
    m_settings.url.clear();
    notifyEditDone();
}

void ModelSettingsModel::chooseFile(const QUrl& file) {
    m_typing = false;
    // Stores the encoded form of the URL, which begins with "file" for a local file URL, so
    // isFileMode becomes true.
    m_settings.url = QString::fromUtf8(file.toEncoded());
    notifyEditDone();
}

void ModelSettingsModel::fileChooserFailed(const QString& description) {
    // Only logs; the settings and m_typing are untouched and nothing is notified.
    Logger(QStringLiteral("Global"))
        .error(QStringLiteral("error when selecting file: ") + description, {{"showInConsole", "true"}});
}

void ModelSettingsModel::setModelType(ModelType type) { update(&ModelSettings::modelType, type); }
void ModelSettingsModel::setShowConfirmer(bool on) { update(&ModelSettings::showConfirmer, on); }
void ModelSettingsModel::setConfidenceThreshold(double v) { update(&ModelSettings::confidenceThreshold, v); }
void ModelSettingsModel::setSeed(qint64 v) { update(&ModelSettings::seed, v); }
void ModelSettingsModel::setGuidanceScale(double v) { update(&ModelSettings::guidanceScale, v); }
void ModelSettingsModel::setNumInferenceSteps(qint64 v) { update(&ModelSettings::numInferenceSteps, v); }
void ModelSettingsModel::setDisableSafety(bool on) { update(&ModelSettings::disableSafety, on); }
void ModelSettingsModel::setNumberOfImages(qint64 v) { update(&ModelSettings::numberOfImages, v); }
void ModelSettingsModel::setStrength(double v) { update(&ModelSettings::strength, v); }

void ModelSettingsModel::notifyEditDone() {
    // The signal goes first, then the callback receives the whole settings value.
    emit changed();
    if (m_editDoneCallback)
        m_editDoneCallback(m_settings);
}

} // namespace quillmarsh
