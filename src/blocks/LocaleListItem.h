#pragma once

#include <QList>
#include <QString>

namespace quillmarsh {

// One entry of the text-recognition language list.
struct LocaleListItem {
    QString name;
    bool isSelected = false;
    QString localeCode;

    const QString& id() const { return localeCode; }
    bool operator==(const LocaleListItem& other) const = default;

    // Every available locale identifier, named in `namingLanguage`, stably
    // sorted by name in code-point order; nothing selected.
    static QList<LocaleListItem> makeLanguageList(const QString& namingLanguage);
    // The person's first preferred language, "en" when there is none.
    static QString preferredLanguage();
    // Code-point order (not UTF-16 code-unit order, not a collation).
    static bool codePointLess(const QString& a, const QString& b);
};

} // namespace quillmarsh
