#pragma once

#include "ui/Selectable.h"

#include <QWidget>
#include <functional>

class QLineEdit;
class QListWidget;
class QListWidgetItem;

namespace quillmarsh {

// A searchable list over a caller-owned list of selectable items: a row per
// item whose name contains the search text (case-sensitive; every item while
// it is empty), in list order. Clicking a row flips that item's selection
// through the binding; the list keeps no copy of the items.
class Multiselect : public QWidget {
    Q_OBJECT
public:
    // Dresses a row beyond its name (a symbol, a description) after every change.
    using RowBuilder = std::function<void(QListWidgetItem& row, bool isSelected)>;

    Multiselect(SelectableBinding items, RowBuilder rowBuilder = {}, const QString& searchText = QString(),
                QWidget* parent = nullptr);

    QLineEdit* searchField() const { return m_search; }
    QListWidget* list() const { return m_list; }
    QString searchText() const;
    void setSearchText(const QString& text);
    // Rebuilds the rows from the bound list.
    void reload();

private:
    SelectableBinding m_items;
    RowBuilder m_rowBuilder;
    QLineEdit* m_search;
    QListWidget* m_list;
};

} // namespace quillmarsh
