#pragma once

#include "ui/SheetDialog.h"

#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;
class QUndoStack;

namespace quillmarsh {

class ProgramViewModel;

// The title as the header shows it: while it is not being edited, a title
// wider than the field ends in an ellipsis rather than at the field's edge.
class TitleField : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;
    // What the field shows now: the text, elided to the field's width unless it has the focus.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
};

// The head of the program screen: the snippet's icon tile (opens a symbol
// picker), its title and the first line of its description (opens the
// Markdown editor). It edits local copies and commits them undoably: the icon
// at once, title and description after 1 s of rest, or at once when the title
// loses focus, before saving and before the window closes.
class ProgramDescriptionView : public QWidget {
    Q_OBJECT
public:
    ProgramDescriptionView(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent = nullptr);

    QString iconBinding() const { return m_icon; }
    QString titleBinding() const;
    QString descBinding() const { return m_desc; }
    void setIconBinding(const QString& icon);
    void setTitleBinding(const QString& title);
    void setDescBinding(const QString& desc);
    // Commits the pending title and description now.
    void commitPendingEdits();

    TitleField* titleField() const { return m_title; }
    QPushButton* iconButton() const { return m_iconButton; }
    QPushButton* addDescriptionButton() const { return m_addDescription; }
    QPushButton* moreButton() const { return m_more; }
    QLabel* descriptionLabel() const { return m_descLabel; }
    SheetDialog* markdownSheet() const { return m_markdownSheet; }
    void openMarkdownEditor();
    void openIconPicker();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showTitleStart();
    void follow();
    void commitTitle();
    void commitDescription();
    void showIcon();
    void showDescription();

    ProgramViewModel* m_viewModel;
    QPointer<QUndoStack> m_undoManager;
    QString m_icon;
    QString m_desc;
    // The document's fields as last seen, so that only their own changes flow back.
    QString m_seenIcon, m_seenTitle, m_seenDesc;
    QTimer m_titleDebounce;
    QTimer m_descDebounce;
    QPushButton* m_iconButton;
    TitleField* m_title;
    QLabel* m_descLabel;
    QPushButton* m_more;
    QPushButton* m_addDescription;
    QPointer<SheetDialog> m_markdownSheet;
};

} // namespace quillmarsh
