#pragma once

#include <QString>
#include <QWidget>

class QPlainTextEdit;
class QButtonGroup;
class QStackedWidget;

namespace quillmarsh {

class MarkdownView;

// Edits a text as Markdown in two modes: a rendered preview and a plain text
// editor. Edits reach the owner at once through textChanged; there is no save
// or cancel step.
class MarkdownEditor : public QWidget {
    Q_OBJECT
public:
    enum class EditorMode { preview, edit };
    static QString toString(EditorMode mode); // "preview", "edit"

    MarkdownEditor(const QString& text, EditorMode editorMode, QWidget* parent = nullptr);

    QString text() const;
    EditorMode editorMode() const { return m_mode; }
    void setEditorMode(EditorMode mode);
    MarkdownView* preview() const { return m_preview; }
    QPlainTextEdit* textEditor() const { return m_editor; }

signals:
    void textChanged(const QString& text);

private:
    EditorMode m_mode;
    QStackedWidget* m_stack;
    MarkdownView* m_preview;
    QPlainTextEdit* m_editor;
    QButtonGroup* m_segments;
};

} // namespace quillmarsh
