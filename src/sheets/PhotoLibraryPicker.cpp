/*
 * Lets the user choose pictures, decodes them on a worker thread, and hands the result to one
 * handler. start() opens the chooser, and chosen() reacts to its answer. A cancel answers at once,
 * and too many files reopen the chooser. Otherwise chosen() loads the files on the global thread
 * pool and posts the outcome back through the application object to finish(). finish() answers and
 * schedules the picker's own deletion. The QPointer captures make callbacks that arrive after the
 * picker is gone do nothing.
 */
#include "sheets/PhotoLibraryPicker.h"

#include "core/MemoryInfo.h"
#include "core/Post.h"
#include "sheets/FileChooser.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QThreadPool>
#include <QWidget>
#include <mutex>

namespace quillmarsh {

// A negative limit is clamped to 0, which means no limit.
PhotoLibraryPicker::PhotoLibraryPicker(int selectionLimit, Handler handlePickedImage, QWidget* parent)
    : QObject(parent), m_selectionLimit(std::max(0, selectionLimit)), m_handler(std::move(handlePickedImage)),
      m_parent(parent) {}

void PhotoLibraryPicker::start() {
    // A limit of 3, for example, gives the title "Choose up to 3 Pictures".
    const QString title = m_selectionLimit == 0 ? tr("Choose Pictures")
                          : m_selectionLimit == 1 ? tr("Choose a Picture")
                                                  : tr("Choose up to %1 Pictures").arg(m_selectionLimit);
    // The chooser may answer after the picker is destroyed; the guarded pointer turns that late
    // answer into a no-op.
    QPointer self(this);
    FileChooser::shared().chooseImageFiles(m_parent, title, [self](const QStringList& paths) {
        if (self)
            self->chosen(paths);
    });
}

void PhotoLibraryPicker::chosen(const QStringList& paths) {
    if (paths.isEmpty())
        return finish(std::nullopt);
    // An over-limit selection is not answered; the chooser is simply shown again.
    if (m_selectionLimit > 0 && paths.size() > m_selectionLimit)
        return start();
    // Decoding large photos takes a while: off the GUI thread, answered back on it.
    QPointer self(this);
    QThreadPool::globalInstance()->start([self, paths] {
        std::optional<QList<QImage>> images;
        std::optional<EvaluationError> failure;
        try {
            images = loadImages(paths);
        } catch (const EvaluationError& error) {
            failure = error;
        }
        post(QCoreApplication::instance(), [self, images = std::move(images), failure = std::move(failure)] {
            if (self)
                self->finish(images, failure);
        });
    });
}

void PhotoLibraryPicker::finish(std::optional<QList<QImage>> images, std::optional<EvaluationError> failure) {
    // Guards against a second answer, so the handler runs at most once.
    if (m_finished)
        return;
    m_finished = true;
    // The deletion is only scheduled, so the handler below still runs on a live object.
    deleteLater();
    m_handler(std::move(images), std::move(failure));
}

QList<QImage> PhotoLibraryPicker::loadImages(const QStringList& paths) {
    // A run refuses to start above half the memory budget; a photo may use that much.
    static std::once_flag limitRaised;
    // Set once per process; with a budget of 8 GiB, for instance, the limit becomes 4096 MB.
    std::call_once(limitRaised, [] { QImageReader::setAllocationLimit(int(MemoryInfo::budget / 2 / (1024 * 1024))); });
    QList<QImage> images;
    for (const QString& path : paths) {
        QImageReader reader(path);
        // Applies orientation metadata, so rotated photos come out upright.
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (image.isNull())
            throw EvaluationError::unknownError(QStringLiteral("cannot read the picture %1: %2")
                                                    .arg(QFileInfo(path).fileName(), reader.errorString()));
        images.append(std::move(image));
    }
    return images;
}

} // namespace quillmarsh
