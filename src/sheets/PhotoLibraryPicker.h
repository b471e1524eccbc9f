#pragma once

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
// pictures in the order chosen, or with nothing when the user cancelled or a
// picture could not be loaded. A selection over the limit asks again.
// The picker deletes itself once it has answered.
class PhotoLibraryPicker : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(std::optional<QList<QImage>>)>;

    // selectionLimit 0 means no limit.
    PhotoLibraryPicker(int selectionLimit, Handler handlePickedImage, QWidget* parent);

    int selectionLimit() const { return m_selectionLimit; }
    void start();

    // Every picture, in order, or nothing when one of them cannot be read.
    static std::optional<QList<QImage>> loadImages(const QStringList& paths);

private:
    void chosen(const QStringList& paths);
    void finish(std::optional<QList<QImage>> images);

    int m_selectionLimit;
    Handler m_handler;
    QPointer<QWidget> m_parent;
    bool m_finished = false;
};

} // namespace quillmarsh
