/*
 * Supplies the default chooser, which runs Qt file dialogs window-modally and hands each result to
 * a callback when the dialog closes. The process-wide chooser lives in a function-local shared
 * pointer that setShared can replace.
 */
#include "sheets/FileChooser.h"

#include <QFileDialog>
#include <QImageReader>
#include <QStandardPaths>

namespace quillmarsh {

namespace {

class DialogFileChooser : public FileChooser {
public:
    void chooseImageFiles(QWidget* parent, const QString& title, std::function<void(QStringList)> done) override {
        QStringList patterns;
        // Each format the image reader supports becomes a pattern, as png gives *.png.
        for (const QByteArray& format : QImageReader::supportedImageFormats())
            patterns << QStringLiteral("*.") + QString::fromLatin1(format);
        // Starts in the user's Pictures folder.
        auto* dialog = new QFileDialog(parent, title,
                                       QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                       QObject::tr("Pictures (%1)").arg(patterns.join(QLatin1Char(' '))));
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        // A rejected dialog gives an empty list, which callers take as cancelled.
        open(dialog, [dialog, done] { done(dialog->result() == QDialog::Accepted ? dialog->selectedFiles() : QStringList()); });
    }

    void chooseFolder(QWidget* parent, std::function<void(QList<QUrl>)> done) override {
        auto* dialog = new QFileDialog(parent, QObject::tr("Choose a Folder"));
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        open(dialog, [dialog, done] {
            // Even if more come back, only the first URL is passed on.
            done(dialog->result() == QDialog::Accepted ? dialog->selectedUrls().mid(0, 1) : QList<QUrl>());
        });
    }

private:
    // Window-modal and asynchronous: the answer arrives when the dialog closes, once.
    static void open(QFileDialog* dialog, std::function<void()> finished) {
        // The dialog deletes itself once closed, so no caller holds or frees it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        QObject::connect(dialog, &QDialog::finished, dialog, [finished] { finished(); });
        dialog->open();
    }
};

std::shared_ptr<FileChooser>& instance() {
    // Created on first use.
    static std::shared_ptr<FileChooser> chooser = std::make_shared<DialogFileChooser>();
    return chooser;
}

} // namespace

FileChooser& FileChooser::shared() { return *instance(); }

void FileChooser::setShared(std::shared_ptr<FileChooser> chooser) {
    // A null chooser restores the dialog-based one, so shared() always has a chooser to return.
    instance() = chooser ? std::move(chooser) : std::make_shared<DialogFileChooser>();
}

} // namespace quillmarsh
