/*
 * Builds the text-recognition language list from ICU's available locales, each named in a chosen
 * language and sorted by name in code-point order. It also reports the system's first preferred UI
 * language.
 */
#include "blocks/LocaleListItem.h"

#include <QLocale>
#include <algorithm>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quillmarsh {

namespace {

QString fromIcu(const icu::UnicodeString& text) {
    // ICU strings are UTF-16 like QString, so the buffer is copied unit for unit without
    // conversion.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

} // namespace

bool LocaleListItem::codePointLess(const QString& a, const QString& b) {
    const QList<uint> ua = a.toUcs4();
    const QList<uint> ub = b.toUcs4();
    // Comparing UCS-4 values orders characters outside the BMP by code point. Raw UTF-16 units
    // would put their surrogates before U+E000 to U+FFFF.
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

QString LocaleListItem::preferredLanguage() {
    const QStringList languages = QLocale::system().uiLanguages();
    // Falls back to "en" when the system reports no UI languages.
    return languages.isEmpty() ? QStringLiteral("en") : languages.first();
}

QList<LocaleListItem> LocaleListItem::makeLanguageList(const QString& namingLanguage) {
    // ICU locale ids use underscores, so a tag like "en-US" becomes "en_US". Replacing on a copy
    // leaves the argument unchanged.
    const icu::Locale naming(QString(namingLanguage).replace(u'-', u'_').toUtf8().constData());
    int32_t count = 0;
    const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
    QList<LocaleListItem> list;
    list.reserve(count);
    for (int32_t i = 0; i < count; ++i) {
        const QString code = QString::fromUtf8(locales[i].getName());
        icu::UnicodeString displayName;
        locales[i].getDisplayName(naming, displayName);
        // Falls back to the locale code when ICU gives no display name.
        const QString name = displayName.isEmpty() ? code : fromIcu(displayName);
        list.append({name, false, code});
    }
    // Stable, so locales with equal names keep ICU's order.
    std::stable_sort(list.begin(), list.end(),
                     [](const LocaleListItem& a, const LocaleListItem& b) { return codePointLess(a.name, b.name); });
    return list;
}

} // namespace quillmarsh
