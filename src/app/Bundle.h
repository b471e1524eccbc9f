#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

namespace quillmarsh {

// Descriptive values of the application read from its information dictionary;
// anything missing or not text reads as the warning sign "⚠️".
class Bundle {
public:
    explicit Bundle(std::optional<QVariantMap> infoDictionary);

    // The application's own bundle.
    static const Bundle& main();
    static QString fallback();

    QString infoValue(const QString& key) const;
    QString appVersionLong() const { return infoValue(QStringLiteral("CFBundleShortVersionString")); }
    QString appBuild() const { return infoValue(QStringLiteral("CFBundleVersion")); }
    QString appName() const { return infoValue(QStringLiteral("CFBundleName")); }
    QString displayName() const { return infoValue(QStringLiteral("CFBundleDisplayName")); }
    QString language() const { return infoValue(QStringLiteral("CFBundleDevelopmentRegion")); }
    QString identifier() const { return infoValue(QStringLiteral("CFBundleIdentifier")); }
    // The copyright with every literal "\\n" (backslash, backslash, n) made a line break.
    QString copyright() const;

private:
    std::optional<QVariantMap> m_info;
};

} // namespace quillmarsh
