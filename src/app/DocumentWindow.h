#pragma once

#include <QMainWindow>
#include <memory>

class QUndoStack;

namespace quillmarsh {

class ProgramView;
class ProgramViewModel;

// The window of one open snippet document: its program screen, a File menu and
// an Edit menu. Closing it with unsaved changes asks whether to save them.
class DocumentWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kFileSuffix = "quillmarsh";

    // Takes the document; `filePath` is empty for an untitled one.
    DocumentWindow(std::unique_ptr<ProgramViewModel> document, const QString& filePath, QWidget* parent = nullptr);
    ~DocumentWindow() override;

    ProgramViewModel* document() const { return m_document.get(); }
    ProgramView* programView() const { return m_view; }
    QUndoStack* undoStack() const;
    const QString& filePath() const { return m_filePath; }
    bool isModifiedDocument() const;

    // Writes the snippet to its file (asking where for an untitled one); false when nothing was saved.
    bool save();
    bool saveAs();
    // Writes to `path` and makes it the document's file; false (with a message) on failure.
    bool saveTo(const QString& path);
    // What closing asks for unsaved changes; tests replace it.
    enum class CloseChoice { save, discard, cancel };
    std::function<CloseChoice()> askToSave;

signals:
    void newDocumentRequested();
    void openDocumentRequested();
    void quitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildMenus();
    void updateTitle();
    CloseChoice askSaveDiscardCancel();

    std::unique_ptr<ProgramViewModel> m_document;
    QString m_filePath;
    ProgramView* m_view;
    bool m_sized = false;
};

} // namespace quillmarsh
