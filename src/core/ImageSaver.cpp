/*
 * Saves a picture as a PNG in an album folder and reports the outcome to a shared ImageSaver. The
 * folder is either an override set by setAlbumDirectory or the user's pictures location, and the
 * override is shared under a mutex. writeToSavedPhotosAlbum encodes the picture, creates the
 * folder and picks a file name. It then passes the bytes to CommonUtility::writeData with a report
 * callback. That callback posts saveCompleted to the application object, holding the saver alive
 * until it runs.
 */
#include "core/ImageSaver.h"

#include "core/CommonUtility.h"
#include "core/Post.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QUuid>
#include <mutex>

namespace quillmarsh {

namespace {

std::mutex albumMutex;
// An empty value means no override is set.
QString albumOverride; // guarded by albumMutex

} // namespace

void ImageSaver::saveCompleted(const QImage&, std::optional<EvaluationError> error) {
    if (m_callback)
        m_callback(std::move(error));
}

QString ImageSaver::albumDirectory() {
    std::lock_guard lock(albumMutex);
    return albumOverride.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)
                                   : albumOverride;
}

void ImageSaver::setAlbumDirectory(const QString& path) {
    std::lock_guard lock(albumMutex);
    albumOverride = path;
}

QString ImageSaver::newPictureFileName() {
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QStringLiteral("Untitled-") + uuid.left(8) + QStringLiteral(".png");
}

void ImageSaver::writeToSavedPhotosAlbum(const QImage& image, std::shared_ptr<ImageSaver> target) {
    // The lambda keeps copies of the shared_ptr and the image, so the saver outlives the write
    // until saveCompleted has run.
    const auto report = [target, image](std::optional<EvaluationError> error) {
        post(QCoreApplication::instance(), [target, image, error] { target->saveCompleted(image, error); });
    };
    QByteArray png;
    QBuffer buffer(&png);
    const QString folder = albumDirectory();
    // Each early failure reports through the same callback and returns, so the saver still hears
    // exactly once.
    if (image.isNull() || !image.save(&buffer, "PNG"))
        return report(EvaluationError::invalidConversion(QStringLiteral("cannot encode the picture as PNG")));
    // An empty folder means no pictures location is known and nothing was set. That case counts as
    // a caching failure, as does a folder that cannot be created.
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return report(EvaluationError::cachingFailure(QStringLiteral("cannot create folder: ") + folder));
    const QUrl file = QUrl::fromLocalFile(QDir(folder).filePath(newPictureFileName()));
    CommonUtility::writeData(png, file, report);
}

} // namespace quillmarsh
