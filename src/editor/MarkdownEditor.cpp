/*
 * Stacks a Markdown preview and a plain text editor above a divider and a two-segment mode picker.
 * The text lives in the editor. The preview is rendered again from it each time preview mode is
 * entered, not on every keystroke. A picker click sends its button-group id, which is the
 * EditorMode value, to setEditorMode.
 */
#include "editor/MarkdownEditor.h"

#include "ui/MarkdownView.h"
#include "ui/Palette.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillmarsh {

QString MarkdownEditor::toString(EditorMode mode) {
    // Any mode other than preview maps to "edit".
    return mode == EditorMode::preview ? QStringLiteral("preview") : QStringLiteral("edit");
}

MarkdownEditor::MarkdownEditor(const QString& text, EditorMode editorMode, QWidget* parent)
    : QWidget(parent), m_mode(editorMode), m_stack(new QStackedWidget(this)), m_preview(new MarkdownView(this)),
      m_editor(new QPlainTextEdit(this)), m_segments(new QButtonGroup(this)) {
    // Both views start with the same text.
    m_preview->setMarkdownText(text);
    m_editor->setPlainText(text);
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->document()->setDocumentMargin(16);
    m_stack->addWidget(m_preview);
    m_stack->addWidget(m_editor);

    QFrame* divider = Palette::divider(this);

    // The segmented "Editor Mode" picker.
    auto* picker = new QWidget(this);
    picker->setAccessibleName(tr("Editor Mode"));
    auto* segments = new QHBoxLayout(picker);
    segments->setContentsMargins(20, 10, 20, 20);
    segments->setSpacing(0);
    const QString blue = Palette::color("blue").name();
    const QString base = Palette::color("UIBlockBackgroundInFront").name();
    int index = 0;
    // index picks the rounded side: the first segment gets left corners and the second right
    // corners, so together they form one pill.
    for (auto [mode, label] : {std::pair{EditorMode::preview, tr("Preview")}, std::pair{EditorMode::edit, tr("Edit")}}) {
        auto* b = new QPushButton(label, picker);
        b->setCheckable(true);
        b->setObjectName(toString(mode));
        b->setMinimumHeight(30);
        // In the style sheet, %1 is the blue used for the border and text, %2 is the base
        // background, and %3 is the rounded side.
        b->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; background: %2; color: %1; padding: 4px 18px;"
                                        " border-top-%3-radius: 6px; border-bottom-%3-radius: 6px; }"
                                        "QPushButton:checked { background: %1; color: white; }")
                             .arg(blue, base, index == 0 ? QStringLiteral("left") : QStringLiteral("right")));
        // The id is int(mode), so idClicked can cast it back, and button(int(mode)) in
        // setEditorMode can find the button.
        m_segments->addButton(b, int(mode));
        segments->addWidget(b, 1);
        ++index;
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_stack, 1);
    column->addWidget(divider);
    column->addWidget(picker);

    connect(m_segments, &QButtonGroup::idClicked, this, [this](int id) { setEditorMode(EditorMode(id)); });
    // Emitted on each edit with the full plain text.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] { emit textChanged(m_editor->toPlainText()); });
    // Checks the matching segment and shows the right page; the member initialiser set only
    // m_mode.
    setEditorMode(editorMode);
}

QString MarkdownEditor::text() const {
    return m_editor->toPlainText();
}

void MarkdownEditor::setEditorMode(EditorMode mode) {
    m_mode = mode;
    // A programmatic setChecked does not emit idClicked, so this does not call back into
    // setEditorMode.
    m_segments->button(int(mode))->setChecked(true);
    // The preview always renders the current text.
    if (toString(mode) == QLatin1String("preview")) {
        m_preview->setMarkdownText(text());
        m_stack->setCurrentWidget(m_preview);
    } else {
        m_stack->setCurrentWidget(m_editor);
    }
}

} // namespace quillmarsh
