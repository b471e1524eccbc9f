#pragma once

#include "script/TablePresenter.h"

#include <QPointer>
#include <QWidget>

class QListView;
class QPushButton;

namespace quillmarsh {

class NavigationBar;
class TableRowsModel;

// The read-only table dialog: one card per row, each value on a line under
// its column's heading, with Cancel and OK in the bar. The cards are a list
// view over the table, painted and measured as they come on screen; the card
// under the mouse is made of labels so that its texts can be selected.
class TableView : public QWidget {
    Q_OBJECT
public:
    explicit TableView(TablePresenter* model, QWidget* parent = nullptr);

    TablePresenter* model() const { return m_model; }
    QListView* rowsView() const { return m_rows; }

    // The heading-value lines of a row as its card shows them: a value beyond
    // the last column has an empty heading.
    static QList<std::pair<QString, QString>> lines(const TableRecord& table, int row);

    // Makes the card of `row` selectable labels (the mouse over it does it).
    void openCard(int row);

private:
    void reload();
    void updateButtons();

    QPointer<TablePresenter> m_model;
    NavigationBar* m_bar;
    QListView* m_rows;
    TableRowsModel* m_rowsModel;
    int m_openRow = -1;
    QPushButton* m_cancel;
    QPushButton* m_ok;
};

} // namespace quillmarsh
