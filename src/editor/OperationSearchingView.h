#pragma once

#include "editor/OperationPickerModel.h"
#include "editor/UIBlockSection.h"

#include <QWidget>

class QLineEdit;
class QVBoxLayout;

namespace quillmarsh {

class SheetDialog;

// The list from which a block is added: the catalogue of operations under a
// search field, each row with a quick-add button; a click elsewhere on a row
// opens the block editor on a copy of the template, whose "Add" adds the block
// again each time it is pressed. From the keyboard: the search field has the
// focus when the picker opens, Down/Up move through the rows, Return opens
// the focused row (the first one from the search field), Ctrl+Return
// quick-adds it, Escape closes the sheet.
class OperationSearchingView : public QWidget {
    Q_OBJECT
public:
    using EditorOpener = UIBlockSection::BlockEditorFactory;

    OperationSearchingView(QString searchText, OperationPickerModel::Callback callback, EditorOpener openEditor,
                           QWidget* parent = nullptr);

    // The picker as a sheet over `parent` titled "Operations"; it closes on
    // "xmark" and after a quick add.
    static SheetDialog* present(QWidget* parent, QString searchText, OperationPickerModel::Callback callback,
                                EditorOpener openEditor);

    OperationPickerModel* model() const { return m_model; }
    QLineEdit* searchField() const { return m_search; }
    // The shown rows in catalogue order; each holds a quick-add button named
    // "quickAdd" and carries its template's name as accessible name.
    QList<QWidget*> rows() const;
    // The row route: pushes the block editor onto the sheet the list is in.
    void openEditor(int position);

signals:
    void dismissRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Moves the focus `step` rows from `from` (the search field: -1); above
    // the first row it returns to the search field.
    void focusRow(int from, int step);
    void rebuildRows();
    QWidget* makeRow(int position);

    OperationPickerModel* m_model;
    EditorOpener m_openEditor;
    QLineEdit* m_search;
    QVBoxLayout* m_rowsLayout;
    QList<QWidget*> m_rows;
};

} // namespace quillmarsh
