#pragma once

#include "blocks/LocaleListItem.h"
#include "ui/Selectable.h"

#include <QObject>
#include <QStringList>
#include <functional>

namespace quillmarsh {

// The text-recognition card's own copy of the block's settings. Every change
// made through it reports all three values; building it reports nothing.
class TextRecognitionSettingsModel : public QObject {
    Q_OBJECT
public:
    using EditDoneCallback = std::function<void(bool, double, const QStringList&)>;

    TextRecognitionSettingsModel(bool showConfirmer, double confidenceThreshold, const QStringList& languages,
                                 EditDoneCallback editDoneCallback, QObject* parent = nullptr);
    // With a given language list (tests name it in a fixed language).
    TextRecognitionSettingsModel(bool showConfirmer, double confidenceThreshold, const QStringList& languages,
                                 EditDoneCallback editDoneCallback, QList<LocaleListItem> languageList,
                                 QObject* parent = nullptr);

    bool showConfirmer() const { return m_showConfirmer; }
    void setShowConfirmer(bool on);
    double confidenceThreshold() const { return m_confidenceThreshold; }
    void setConfidenceThreshold(double value);

    const QList<LocaleListItem>& languageList() const { return m_languageList; }
    // The multi-select list's access; every toggle reports.
    SelectableBinding languageBinding();

    // Codes of the selected entries in list (display-name) order.
    QStringList selectedCodes() const;
    // "Default", the one name, or "<first name> and more".
    QString summaryText() const;

    void notifyEditDone();

signals:
    void changed();

private:
    bool m_showConfirmer;
    double m_confidenceThreshold;
    QList<LocaleListItem> m_languageList;
    EditDoneCallback m_editDoneCallback;
};

} // namespace quillmarsh
