#pragma once

#include "core/EvaluationError.h"

#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace quillmarsh {

// The completion target of a save to the photo album (the user's pictures
// folder). Its callback learns whether the save succeeded.
class ImageSaver : public std::enable_shared_from_this<ImageSaver> {
public:
    using Callback = std::function<void(std::optional<EvaluationError> error)>;

    explicit ImageSaver(Callback callback) : m_callback(std::move(callback)) {}

    // Called once per save, on the GUI thread.
    void saveCompleted(const QImage& image, std::optional<EvaluationError> error);

    // Writes the picture as a PNG file into the album off the GUI thread and
    // reports to the saver, which stays alive until then.
    static void writeToSavedPhotosAlbum(const QImage& image, std::shared_ptr<ImageSaver> completionTarget);

    // The album folder: the user's pictures folder unless set (tests set it).
    static QString albumDirectory();
    static void setAlbumDirectory(const QString& path);

    // "Untitled-" and the first group of a new UUID, upper case, with ".png".
    static QString newPictureFileName();

private:
    Callback m_callback;
};

} // namespace quillmarsh
