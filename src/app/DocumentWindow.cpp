/*
 * Hosts one snippet document in a main window that owns it, shows its ProgramView, and keeps the
 * title, file path and modified marker in step with the undo stack's clean state. Saving runs
 * save(), then saveAs() for an untitled document, then saveTo(), which commits pending header
 * edits, writes the file and marks the stack clean. Closing first commits pending edits, then asks
 * through the replaceable askToSave, and goes on only after a discard or a successful save. The
 * destructor removes views and sheets before the document.
 */
#include "app/DocumentWindow.h"

#include "app/WindowSizing.h"
#include "document/ProgramViewModel.h"
#include "editor/ProgramDescriptionView.h"
#include "editor/ProgramView.h"
#include "ui/PlainText.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>
#include <QUndoStack>

namespace quillmarsh {

// m_view is built from m_document in the initializer list; that works because m_document is
// declared first and so is initialised first.
DocumentWindow::DocumentWindow(std::unique_ptr<ProgramViewModel> document, const QString& filePath, QWidget* parent)
    : QMainWindow(parent), m_document(std::move(document)), m_filePath(filePath),
      m_view(new ProgramView(m_document.get(), m_document->undoStack(), this)) {
    // Closing deletes the window, and with it the document it owns.
    setAttribute(Qt::WA_DeleteOnClose);
    setCentralWidget(m_view);
    buildMenus();
    connect(undoStack(), &QUndoStack::cleanChanged, this, &DocumentWindow::updateTitle);
    updateTitle();
    // Assigned after the menus and title, so a test can swap in a fixed answer at any time after
    // construction.
    askToSave = [this] { return askSaveDiscardCancel(); };
}

DocumentWindow::~DocumentWindow() {
    // The views and the sheets over them observe the document: they go first.
    delete takeCentralWidget();
    // Held as QPointer because deleting one sheet may delete another child window. A pointer left
    // that way reads as null, and deleting null does nothing.
    QList<QPointer<QWidget>> sheets;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isWindow())
            sheets.append(child);
    for (const QPointer<QWidget>& sheet : sheets)
        delete sheet.data();
    // While the document goes, its undo stack announces the clearing of unsaved
    // steps; this window no longer holds a document then and must not hear it.
    QObject::disconnect(m_document->undoStack(), nullptr, this, nullptr);
    QObject::disconnect(m_document.get(), nullptr, this, nullptr);
    m_document.reset();
}

QUndoStack* DocumentWindow::undoStack() const {
    return m_document->undoStack();
}

bool DocumentWindow::isModifiedDocument() const {
    return !undoStack()->isClean();
}

void DocumentWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&New"), QKeySequence::New, this, &DocumentWindow::newDocumentRequested);
    file->addAction(tr("&Open…"), QKeySequence::Open, this, &DocumentWindow::openDocumentRequested);
    file->addSeparator();
    file->addAction(tr("&Save"), QKeySequence::Save, this, &DocumentWindow::save);
    QAction* saveAs = file->addAction(tr("Save &As…"), this, &DocumentWindow::saveAs);
    // Only some platforms' key schemes bind Save As; Ctrl+Shift+S is the convention everywhere.
    QList<QKeySequence> saveAsKeys = QKeySequence::keyBindings(QKeySequence::SaveAs);
    // A key scheme that binds only some other key gets Ctrl+Shift+S first and that key second; a
    // scheme that already binds Ctrl+Shift+S is left unchanged.
    if (const QKeySequence conventional(Qt::CTRL | Qt::SHIFT | Qt::Key_S); !saveAsKeys.contains(conventional))
        saveAsKeys.prepend(conventional);
    saveAs->setShortcuts(saveAsKeys);
    file->addSeparator();
    file->addAction(tr("&Close"), QKeySequence::Close, this, &QWidget::close);
    file->addAction(tr("&Quit"), QKeySequence::Quit, this, &DocumentWindow::quitRequested);

    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    // The undo stack's own actions enable themselves and rename themselves as the stack changes.
    QAction* undo = undoStack()->createUndoAction(this, tr("Undo"));
    undo->setShortcut(QKeySequence::Undo);
    QAction* redo = undoStack()->createRedoAction(this, tr("Redo"));
    redo->setShortcut(QKeySequence::Redo);
    edit->addAction(undo);
    edit->addAction(redo);
}

void DocumentWindow::updateTitle() {
    // completeBaseName drops only the last suffix, so "a.b.quillmarsh" shows as "a.b".
    const QString name = m_filePath.isEmpty() ? tr("Untitled") : QFileInfo(m_filePath).completeBaseName();
    setWindowFilePath(m_filePath);
    // "[*]" is where Qt shows the modified marker while windowModified is set.
    setWindowTitle(name + QStringLiteral("[*] — QuillMarsh"));
    setWindowModified(isModifiedDocument());
}

bool DocumentWindow::save() {
    if (m_filePath.isEmpty())
        return saveAs();
    return saveTo(m_filePath);
}

bool DocumentWindow::saveAs() {
    // An untitled document is offered the Documents folder and its program title, e.g. title
    // "Hello" gives .../Hello.quillmarsh. A saved document keeps its own folder and name.
    const QString folder = m_filePath.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                               : QFileInfo(m_filePath).absolutePath();
    const QString suggested = folder + QLatin1Char('/') +
                              (m_filePath.isEmpty() ? m_document->program().title : QFileInfo(m_filePath).completeBaseName()) +
                              QLatin1Char('.') + QLatin1String(kFileSuffix);
    QString path = QFileDialog::getSaveFileName(this, tr("Save Snippet"), suggested,
                                                tr("QuillMarsh Snippet (*.%1)").arg(QLatin1String(kFileSuffix)));
    // An empty path means the dialog was cancelled, so nothing is written.
    if (path.isEmpty())
        return false;
    // e.g. "notes.txt" becomes "notes.txt.quillmarsh"; a path that already ends in the suffix is
    // kept as it is.
    if (QFileInfo(path).suffix() != QLatin1String(kFileSuffix))
        path += QLatin1Char('.') + QLatin1String(kFileSuffix);
    return saveTo(path);
}

bool DocumentWindow::saveTo(const QString& path) {
    // Without this commit, an edit still open in the header would not reach the file.
    m_view->header()->commitPendingEdits();
    try {
        m_document->save(path);
    } catch (const std::exception& e) {
        // On failure the path and the clean state stay as they were, so the document still counts
        // as modified.
        PlainText::warning(this, tr("Save Snippet"),
                           tr("The snippet could not be saved to %1.\n\n%2").arg(path, QString::fromLocal8Bit(e.what())));
        return false;
    }
    m_filePath = path;
    // After a successful write the stack is marked clean. updateTitle is still called because the
    // path may have changed even when the clean state did not.
    undoStack()->setClean();
    updateTitle();
    return true;
}

DocumentWindow::CloseChoice DocumentWindow::askSaveDiscardCancel() {
    QMessageBox box(QMessageBox::Warning, tr("Close Snippet"),
                    tr("Do you want to save the changes to “%1”?").arg(m_document->program().title),
                    QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(tr("Your changes will be lost if you don't save them."));
    box.setDefaultButton(QMessageBox::Save);
    box.setWindowModality(Qt::WindowModal);
    // Escape or closing the box returns neither Save nor Discard, so it counts as cancel.
    switch (box.exec()) {
    case QMessageBox::Save: return CloseChoice::save;
    case QMessageBox::Discard: return CloseChoice::discard;
    default: return CloseChoice::cancel;
    }
}

void DocumentWindow::closeEvent(QCloseEvent* event) {
    // Committed first so that an edit still in progress counts as a change.
    m_view->header()->commitPendingEdits();
    if (isModifiedDocument()) {
        const CloseChoice choice = askToSave();
        // save() may itself open the save dialog. Cancelling that dialog fails the save and so
        // keeps the window open.
        if (choice == CloseChoice::cancel || (choice == CloseChoice::save && !save())) {
            event->ignore();
            return;
        }
    }
    event->accept();
}

void DocumentWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The size is restricted on the first show only; later shows leave it as it is.
    if (!m_sized) {
        m_sized = true;
        WindowSizing::restrictWindowSize(this);
    }
}

} // namespace quillmarsh
