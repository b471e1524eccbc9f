/*
 * Builds the application's information dictionary from Qt's application metadata and answers
 * lookups by key. Any key that is absent, or whose value is not a string, reads as the fallback.
 * main() builds its map on the first call only.
 */
#include "app/Bundle.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace quillmarsh {

Bundle::Bundle(std::optional<QVariantMap> infoDictionary) : m_info(std::move(infoDictionary)) {}

const Bundle& Bundle::main() {
    // A function-local static: the version and names are read from Qt on the first call and kept,
    // so later changes to them are never seen.
    static const Bundle bundle(QVariantMap{
        {QStringLiteral("CFBundleShortVersionString"), QCoreApplication::applicationVersion()},
        {QStringLiteral("CFBundleVersion"), QCoreApplication::applicationVersion()},
        {QStringLiteral("CFBundleName"), QCoreApplication::applicationName()},
        {QStringLiteral("CFBundleDisplayName"), QGuiApplication::applicationDisplayName()},
        {QStringLiteral("CFBundleDevelopmentRegion"), QStringLiteral("en")},
        {QStringLiteral("CFBundleIdentifier"), QStringLiteral("org.quillmarsh.QuillMarsh")},
        {QStringLiteral("NSHumanReadableCopyright"), QStringLiteral("Copyright © QuillMarsh.\\\\nAll rights reserved.")},
    });
    return bundle;
}

QString Bundle::fallback() {
    return QStringLiteral("\u26A0\uFE0F");
}

QString Bundle::infoValue(const QString& key) const {
    if (!m_info)
        return fallback();
    const auto it = m_info->constFind(key);
    // A value of any other type is rejected, not converted; an integer version would read as "⚠️".
    if (it == m_info->constEnd() || it->typeId() != QMetaType::QString)
        return fallback();
    return it->toString();
}

QString Bundle::copyright() const {
    // The stored text holds a backslash, a backslash and an n, so "QuillMarsh.\\nAll" becomes two
    // lines. The fallback has no such sequence and passes through unchanged.
    return infoValue(QStringLiteral("NSHumanReadableCopyright")).replace(QStringLiteral("\\\\n"), QStringLiteral("\n"));
}

} // namespace quillmarsh
