/*
 * Holds the text-recognition card's confirmer switch, confidence threshold and language checklist,
 * and reports all three after each change. Construction marks the block's saved codes as selected
 * in the machine's language list (or a given one) and appends entries for codes the list lacks;
 * none of this reports. The setters and the toggles made through languageBinding all end in
 * notifyEditDone, which emits changed and then calls the callback with selectedCodes.
 */
#include "blocks/TextRecognitionSettingsModel.h"

#include <QCoreApplication>
#include <algorithm>

namespace quillmarsh {

TextRecognitionSettingsModel::TextRecognitionSettingsModel(bool showConfirmer, double confidenceThreshold,
                                                           const QStringList& languages,
                                                           EditDoneCallback editDoneCallback, QObject* parent)
    : TextRecognitionSettingsModel(showConfirmer, confidenceThreshold, languages, std::move(editDoneCallback),
                                   LocaleListItem::makeLanguageList(LocaleListItem::preferredLanguage()), parent) {}

TextRecognitionSettingsModel::TextRecognitionSettingsModel(bool showConfirmer, double confidenceThreshold,
                                                           const QStringList& languages,
                                                           EditDoneCallback editDoneCallback,
                                                           QList<LocaleListItem> languageList, QObject* parent)
    : QObject(parent), m_showConfirmer(showConfirmer), m_confidenceThreshold(confidenceThreshold),
      m_languageList(std::move(languageList)), m_editDoneCallback(std::move(editDoneCallback)) {
    bool addedUnknown = false;
    // A code given twice selects the same entry twice: the first pass appends an unknown code, the
    // second finds that entry, so no duplicate entry is made.
    for (const QString& code : languages) {
        auto it = std::find_if(m_languageList.begin(), m_languageList.end(),
                               [&](const LocaleListItem& item) { return item.localeCode == code; });
        if (it != m_languageList.end()) {
            it->isSelected = true;
        } else {
            // A code this machine does not list is kept, named by itself, so
            // that the next report does not silently drop it from the block.
            m_languageList.append({code, true, code});
            addedUnknown = true;
        }
    }
    // Sorted only when something was appended, by name through codePointLess; an appended entry is
    // named by its code, so it sorts by that code among the names, and stable_sort keeps equal
    // names in their earlier order.
    if (addedUnknown) {
        std::stable_sort(m_languageList.begin(), m_languageList.end(),
                         [](const LocaleListItem& a, const LocaleListItem& b) {
                             return LocaleListItem::codePointLess(a.name, b.name);
                         });
    }
}

void TextRecognitionSettingsModel::setShowConfirmer(bool on) {
    // Setting the current value returns early, so repeating a value sends no report.
    if (on == m_showConfirmer)
        return;
    m_showConfirmer = on;
    notifyEditDone();
}

void TextRecognitionSettingsModel::setConfidenceThreshold(double value) {
    if (value == m_confidenceThreshold)
        return;
    m_confidenceThreshold = value;
    notifyEditDone();
}

SelectableBinding TextRecognitionSettingsModel::languageBinding() {
    // Each toggle through the binding ends in notifyEditDone; the lambda holds this, so the
    // binding must not be used after the model is gone.
    return bindSelectable(m_languageList, [this] { notifyEditDone(); });
}

QStringList TextRecognitionSettingsModel::selectedCodes() const {
    // Codes come in list order, not the order passed in, so after the constructor's sort the
    // reported order can differ from the saved one.
    QStringList codes;
    for (const LocaleListItem& item : m_languageList) {
        if (item.isSelected)
            codes << item.localeCode;
    }
    return codes;
}

QString TextRecognitionSettingsModel::summaryText() const {
    QStringList names;
    for (const LocaleListItem& item : m_languageList) {
        if (item.isSelected)
            names << item.name;
    }
    // No selection reads "Default"; two selected entries, the first named A, read "A and more".
    if (names.isEmpty())
        return QCoreApplication::translate("CardForTextRecognition", "Default");
    if (names.size() == 1)
        return names.first();
    return QCoreApplication::translate("CardForTextRecognition", "%1 and more").arg(names.first());
}

void TextRecognitionSettingsModel::notifyEditDone() {
    // changed is emitted before the callback; with no callback set, only changed is emitted.
    emit changed();
    if (m_editDoneCallback)
        m_editDoneCallback(m_showConfirmer, m_confidenceThreshold, selectedCodes());
}

} // namespace quillmarsh
