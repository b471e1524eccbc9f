#pragma once

#include "core/Enumerations.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

namespace quillmarsh {

// The eleven settings of a model block as the model card edits them.
struct ModelSettings {
    QString url;
    ModelType modelType = ModelType::vanilla;
    SaliencyType saliencyType = SaliencyType::disabled;
    bool showConfirmer = false;
    double confidenceThreshold = 0.9;
    qint64 seed = 1;
    double guidanceScale = 7.5;
    qint64 numInferenceSteps = 50;
    bool disableSafety = false;
    qint64 numberOfImages = 1;
    double strength = 0.6;
};

// The model card's own copy of the settings; every change made through it
// reports the whole set, building it reports nothing.
class ModelSettingsModel : public QObject {
    Q_OBJECT
public:
    using EditDoneCallback = std::function<void(const ModelSettings&)>;

    ModelSettingsModel(ModelSettings settings, EditDoneCallback editDoneCallback, QObject* parent = nullptr);

    const ModelSettings& settings() const { return m_settings; }

    // The location row shows a file name while the text begins with "file",
    // except while that text is being typed (a typed "file:" URL stays editable).
    bool isFileMode() const;
    // The last path component of the URL text, "Unknown" when it is no URL.
    QString locationName() const;

    bool showsConfidence() const;
    bool showsStableDiffusion() const;
    bool showsResultConfirmer() const;

    // The text typed into the URL field.
    void setUrl(const QString& url);
    void clearUrl();
    void chooseFile(const QUrl& file);
    void fileChooserFailed(const QString& description);
    void setModelType(ModelType type);
    void setShowConfirmer(bool on);
    void setConfidenceThreshold(double value);
    void setSeed(qint64 value);
    void setGuidanceScale(double value);
    void setNumInferenceSteps(qint64 value);
    void setDisableSafety(bool on);
    void setNumberOfImages(qint64 value);
    void setStrength(double value);

    void notifyEditDone();

signals:
    void changed();

private:
    template <typename T> void update(T ModelSettings::*field, T value);

    ModelSettings m_settings;
    EditDoneCallback m_editDoneCallback;
    bool m_typing = false;
};

} // namespace quillmarsh
