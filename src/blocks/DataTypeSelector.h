#pragma once

#include "blocks/DataTypeSelectorModel.h"

#include <QTreeWidget>

namespace quillmarsh {

// The outline list of data type trees. Inner nodes expand and cannot be
// picked; a click on a leaf hands its annotation to the callback and then
// asks to be dismissed.
class DataTypeSelector : public QTreeWidget {
    Q_OBJECT
public:
    DataTypeSelector(std::vector<DataTypeTree> categories, DataTypeSelectorModel::Callback callback,
                     QWidget* parent = nullptr);

    // The row of the node with that id (for tests and accessibility).
    QTreeWidgetItem* itemFor(const QUuid& id) const;

signals:
    void dismissRequested();

private:
    void addNode(const DataTypeTree& node, QTreeWidgetItem* parent);
    void onItemClicked(QTreeWidgetItem* item);

    DataTypeSelectorModel m_model;
    QHash<QTreeWidgetItem*, const DataTypeTree*> m_nodes;
};

} // namespace quillmarsh
