/*
 * Derives a snippet's folder name and path in the cache folder, keeping plain namespaces readable
 * and hashing any other.
 */
#include "core/ProgramFolder.h"

#include "core/CommonUtility.h"
#include "core/EvaluationError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>

namespace quillmarsh {

namespace {

// A file name that cannot climb out of its folder.
QString safeFolderName(const QString& nameSpace) {
    // The first character must be a letter or digit and at most 128 characters are allowed, so
    // "..", ".hidden" and names with slashes fall through to hashing, while "my-notes" stays and
    // becomes "my-notes.program".
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    if (plain.match(nameSpace).hasMatch())
        return nameSpace;
    if (auto hex = CommonUtility::sha256Hex(nameSpace))
        return *hex;
    // A lone surrogate has no UTF-8 form: hash the UTF-16 units instead.
    const QByteArray units(reinterpret_cast<const char*>(nameSpace.utf16()), nameSpace.size() * 2);
    return QString::fromLatin1(QCryptographicHash::hash(units, QCryptographicHash::Sha256).toHex().toUpper());
}

} // namespace

QString ProgramFolder::name(const QString& nameSpace) {
    return safeFolderName(nameSpace) + QStringLiteral(".program");
}

QString ProgramFolder::path(const QString& nameSpace) {
    const QUrl cache = CommonUtility::cacheDirectory();
    if (!cache.isLocalFile())
        throw EvaluationError::cachingFailure(QStringLiteral("caching url %1 is not correct").arg(cache.toString()));
    const QString root = QDir::cleanPath(cache.toLocalFile());
    const QString folder = QDir::cleanPath(root + QLatin1Char('/') + name(nameSpace));
    // Both paths are cleaned first, so this prefix test with a trailing slash rejects a folder
    // equal to the root or outside it.
    if (!folder.startsWith(root + QLatin1Char('/')))
        throw EvaluationError::cachingFailure(QStringLiteral("the storage folder lies outside the cache folder"));
    return folder;
}

} // namespace quillmarsh
