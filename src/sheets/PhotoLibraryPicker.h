#pragma once

#include "core/EvaluationError.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace quillmarsh {

// Lets the user choose pictures (through FileChooser) and loads them off the
// GUI thread. `handlePickedImage` is called once, on the GUI thread: with the
// pictures in the order chosen, with nothing when the user cancelled, or with
// nothing and the failure when a picture could not be read. A selection over
// the limit asks again. The picker deletes itself once it has answered.
class PhotoLibraryPicker : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(std::optional<QList<QImage>> pictures, std::optional<EvaluationError> failure)>;

    // selectionLimit 0 means no limit.
    PhotoLibraryPicker(int selectionLimit, Handler handlePickedImage, QWidget* parent);

    int selectionLimit() const { return m_selectionLimit; }
    void start();

    // Every picture, in order. Pictures up to the memory a run may use are
    // read (Qt's own limit is 128 MB); throws unknownError naming the first
    // file that cannot be read.
    static QList<QImage> loadImages(const QStringList& paths);

private:
    void chosen(const QStringList& paths);
    void finish(std::optional<QList<QImage>> images, std::optional<EvaluationError> failure = std::nullopt);

    int m_selectionLimit;
    Handler m_handler;
    QPointer<QWidget> m_parent;
    bool m_finished = false;
};

} // namespace quillmarsh
