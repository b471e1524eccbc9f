#pragma once

#include "script/TablePresenter.h"

#include <QPointer>
#include <QWidget>

class QPushButton;

namespace quillmarsh {

class GroupedList;
class NavigationBar;

// The read-only table dialog: one section per row, each value on a line
// under its column's heading, with Cancel and OK in the bar.
class TableView : public QWidget {
    Q_OBJECT
public:
    explicit TableView(TablePresenter* model, QWidget* parent = nullptr);

    TablePresenter* model() const { return m_model; }

private:
    void rebuild();
    void updateButtons();

    QPointer<TablePresenter> m_model;
    NavigationBar* m_bar;
    GroupedList* m_list;
    QPushButton* m_cancel;
    QPushButton* m_ok;
};

} // namespace quillmarsh
