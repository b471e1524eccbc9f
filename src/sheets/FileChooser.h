#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

class QWidget;

namespace quillmarsh {

// The system file dialogs behind the photo library and folder pickers.
// Tests install their own chooser to feed pictures and folders.
class FileChooser {
public:
    virtual ~FileChooser() = default;

    // Lets the user choose picture files; `done` receives the paths in the
    // order chosen, empty when cancelled. Never blocks the caller.
    virtual void chooseImageFiles(QWidget* parent, const QString& title, std::function<void(QStringList)> done) = 0;
    // Lets the user choose one folder; `done` receives it, or nothing when cancelled.
    virtual void chooseFolder(QWidget* parent, std::function<void(QList<QUrl>)> done) = 0;

    // The process-wide chooser: file dialogs unless replaced.
    static FileChooser& shared();
    static void setShared(std::shared_ptr<FileChooser> chooser);
};

} // namespace quillmarsh
