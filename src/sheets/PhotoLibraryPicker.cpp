#include "sheets/PhotoLibraryPicker.h"

#include "core/Post.h"
#include "sheets/FileChooser.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QThreadPool>
#include <QWidget>

namespace quillmarsh {

PhotoLibraryPicker::PhotoLibraryPicker(int selectionLimit, Handler handlePickedImage, QWidget* parent)
    : QObject(parent), m_selectionLimit(std::max(0, selectionLimit)), m_handler(std::move(handlePickedImage)),
      m_parent(parent) {}

void PhotoLibraryPicker::start() {
    const QString title = m_selectionLimit == 0 ? tr("Choose Pictures")
                          : m_selectionLimit == 1 ? tr("Choose a Picture")
                                                  : tr("Choose up to %1 Pictures").arg(m_selectionLimit);
    QPointer self(this);
    FileChooser::shared().chooseImageFiles(m_parent, title, [self](const QStringList& paths) {
        if (self)
            self->chosen(paths);
    });
}

void PhotoLibraryPicker::chosen(const QStringList& paths) {
    if (paths.isEmpty())
        return finish(std::nullopt);
    if (m_selectionLimit > 0 && paths.size() > m_selectionLimit)
        return start();
    // Decoding large photos takes a while: off the GUI thread, answered back on it.
    QPointer self(this);
    QThreadPool::globalInstance()->start([self, paths] {
        auto images = loadImages(paths);
        post(QCoreApplication::instance(), [self, images = std::move(images)] {
            if (self)
                self->finish(images);
        });
    });
}

void PhotoLibraryPicker::finish(std::optional<QList<QImage>> images) {
    if (m_finished)
        return;
    m_finished = true;
    deleteLater();
    m_handler(std::move(images));
}

std::optional<QList<QImage>> PhotoLibraryPicker::loadImages(const QStringList& paths) {
    QList<QImage> images;
    for (const QString& path : paths) {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        QImage image = reader.read();
        if (image.isNull())
            return std::nullopt;
        images.append(std::move(image));
    }
    return images;
}

} // namespace quillmarsh
