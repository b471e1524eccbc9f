#pragma once

#include "blocks/Selectable.h"

#include <QWidget>

class QLineEdit;
class QListWidget;

namespace quillmarsh {

// A searchable checklist over a caller-owned list: the search text filters the
// names (case-sensitive substring), a click inverts that item's selection.
class FilterableMultiSelectorView : public QWidget {
    Q_OBJECT
public:
    explicit FilterableMultiSelectorView(SelectableBinding items, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return m_search; }
    QListWidget* list() const { return m_list; }
    // Rebuilds the rows from the bound list.
    void reload();

private:
    SelectableBinding m_items;
    QLineEdit* m_search;
    QListWidget* m_list;
};

} // namespace quillmarsh
