/*
 * Holds file, hashing, query-string and timing helpers with no shared state. Folder searches and
 * sizes recurse through helpers that list entries in name order and never follow links to folders.
 * writeData writes on a pool thread and reports through its completion; writeDataAndWait blocks on
 * it. debounce returns a trigger that numbers its calls, so only the latest call's timer runs the
 * action.
 */
#include "core/CommonUtility.h"

#include "core/Post.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <sys/stat.h>

namespace quillmarsh {

namespace {

// Entries of a folder in name order, hidden ones included; empty when unreadable.
QFileInfoList listEntries(const QString& folder) {
    // Sorting by name fixes the order in which findPath looks, so the same tree always gives the
    // same match.
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
}

// A real folder, not a link to one: following links could loop.
bool isFolder(const QFileInfo& info) { return info.isDir() && !info.isSymLink(); }

// Each entry's own name is checked before its folder is entered: with "a/model.bin" and
// "model.txt", "a" comes first, and "a/model.bin" is returned.
std::optional<QString> findPath(const QString& folder, const QString& text) {
    for (const QFileInfo& entry : listEntries(folder)) {
        const QString path = entry.absoluteFilePath();
        if (entry.fileName().contains(text) && !path.contains(QLatin1String("__MACOSX")))
            return path;
        if (isFolder(entry))
            if (auto found = findPath(path, text))
                return found;
    }
    return std::nullopt;
}

// Folders add only what lies below them; lstat makes a link count its own size, not its target's.
qint64 sizeOfFolder(const QString& folder) {
    qint64 total = 0;
    for (const QFileInfo& entry : listEntries(folder)) {
        if (isFolder(entry)) {
            total += sizeOfFolder(entry.absoluteFilePath());
            continue;
        }
        struct stat attributes {};
        if (::lstat(QFile::encodeName(entry.absoluteFilePath()).constData(), &attributes) == 0)
            total += qint64(attributes.st_size);
    }
    return total;
}

// Doubles use the shortest form that reads back the same (0.1 gives "0.1"), and lists become
// compact JSON such as ["a",1].
QString valueText(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return QString::fromUtf8(
            QJsonDocument(QJsonArray::fromVariantList(value.toList())).toJson(QJsonDocument::Compact));
    default:
        return value.toString();
    }
}

// Only unreserved characters stay as they are: a space becomes "%20" and "&" becomes "%26".
QString percentEncoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

QVariantMap toMap(const QVariantHash& hash) {
    QVariantMap map;
    for (auto it = hash.cbegin(); it != hash.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// A nested map's pairs join the same list in place, so a key from an inner map may repeat one from
// an outer map.
void queryParts(const QVariantMap& dictionary, QStringList& parts) {
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) {
        const QVariant& value = it.value();
        if (value.typeId() == QMetaType::QVariantMap)
            queryParts(value.toMap(), parts);
        else if (value.typeId() == QMetaType::QVariantHash)
            queryParts(toMap(value.toHash()), parts);
        else
            parts << percentEncoded(it.key()) + QLatin1Char('=') + percentEncoded(valueText(value));
    }
}

} // namespace

QUrl CommonUtility::cacheDirectory() {
    const QString path = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // mkpath also succeeds when the folder already exists.
    if (path.isEmpty() || !QDir().mkpath(path))
        throw EvaluationError::cachingFailure(QStringLiteral("cache directory is not available"));
    return QUrl::fromLocalFile(path);
}

void CommonUtility::writeData(const QByteArray& data, const QUrl& destination,
                              std::function<void(std::optional<EvaluationError>)> completion) {
    // The lambda holds its own copies of data, destination and completion, so the caller's copies
    // may go as soon as this returns.
    QThreadPool::globalInstance()->start([data, destination, completion = std::move(completion)]() {
        bool written = false;
        if (destination.isLocalFile()) {
            QSaveFile file(destination.toLocalFile());
            // Nothing replaces the destination unless commit succeeds; a URL that is no local file
            // counts as a failed write.
            written = file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
        }
        if (written)
            completion(std::nullopt);
        else
            completion(EvaluationError::cachingFailure(QStringLiteral("cannot write file to: ") +
                                                       destination.toString()));
    });
}

void CommonUtility::writeDataAndWait(const QByteArray& data, const QUrl& destination) {
    // The promise lives on this stack while the completion refers to it; future.get returns only
    // after the completion has run, so the reference stays valid.
    std::promise<std::optional<EvaluationError>> result;
    auto future = result.get_future();
    writeData(data, destination, [&result](std::optional<EvaluationError> error) { result.set_value(std::move(error)); });
    if (auto error = future.get())
        throw *error;
}

std::optional<QUrl> CommonUtility::findFile(const QUrl& folder, const QString& text) {
    if (auto path = findPath(folder.toLocalFile(), text))
        return QUrl::fromLocalFile(*path);
    return std::nullopt;
}

bool CommonUtility::directoryExists(const QString& path) { return QFileInfo(path).isDir(); }

qint64 CommonUtility::folderSize(const QUrl& folder) { return sizeOfFolder(folder.toLocalFile()); }

void CommonUtility::removeItem(const QUrl& url) {
    namespace fs = std::filesystem;
    const fs::path path(QFile::encodeName(url.toLocalFile()).toStdString());
    // symlink_status makes a dangling link count as present, so it is removed itself instead of
    // throwing.
    if (!fs::exists(fs::symlink_status(path)))
        throw fs::filesystem_error("cannot remove item", path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    fs::remove_all(path);
}

std::optional<QString> CommonUtility::sha256Hex(const QString& text) {
    if (!text.isValidUtf16())
        return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    // The 32 digest bytes become 64 hex digits, upper-cased.
    return QString::fromLatin1(digest.toHex()).toUpper();
}

QString CommonUtility::queryString(const QVariantMap& dictionary) {
    QStringList parts;
    queryParts(dictionary, parts);
    return parts.join(QLatin1Char('&'));
}

QMap<QString, QString> CommonUtility::queryParameters(const QUrl& url) {
    QMap<QString, QString> result;
    if (!url.hasQuery())
        return result;
    // The fully encoded query keeps any "&" or "=" inside a value encoded, so the splits cut only
    // at separators: "a=1&b&c=x=y" gives just a=1.
    const QStringList items = url.query(QUrl::FullyEncoded).split(QLatin1Char('&'));
    for (const QString& item : items) {
        const QStringList parts = item.split(QLatin1Char('='));
        if (parts.size() == 2)
            result.insert(parts[0], parts[1]);
    }
    return result;
}

std::function<void()> CommonUtility::debounce(double interval, QObject* context, std::function<void()> action) {
    using Clock = std::chrono::steady_clock;
    // Rounded up, so that the firing of the latest call is never early.
    const double seconds = std::isfinite(interval) ? std::clamp(interval, 0.0, 86400.0) : 0.0;
    // Rounding up: 0.0004 s gives a 1 ms delay, not 0.
    const auto delay = std::chrono::milliseconds(qint64(std::ceil(seconds * 1000.0)));

    struct State {
        std::mutex mutex;
        quint64 latestCall = 0; // guarded by mutex
    };
    auto state = std::make_shared<State>();
    QPointer<QObject> target(context);

    return [state, target, delay, action = std::move(action)]() {
        const auto calledAt = Clock::now();
        quint64 call = 0;
        {
            std::lock_guard lock(state->mutex);
            // Each call takes the next number; a firing whose number is no longer the latest does
            // nothing.
            call = ++state->latestCall;
        }
        QObject* receiver = target.data();
        if (!receiver)
            return;
        // A firing runs the action only if no later call came in meanwhile.
        auto fire = [state, call, action]() {
            {
                std::lock_guard lock(state->mutex);
                if (call != state->latestCall)
                    return;
            }
            action();
        };
        // The delay counts from the call, not from delivery: with 300 ms and a post delivered 120
        // ms later, the timer waits 180 ms.
        post(receiver, [receiver, calledAt, delay, fire]() {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - calledAt);
            // With receiver as the timer's context, a timer whose receiver is destroyed never
            // fires.
            QTimer::singleShot(std::max(delay - elapsed, std::chrono::milliseconds(0)), Qt::PreciseTimer,
                               receiver, fire);
        });
    };
}

} // namespace quillmarsh
