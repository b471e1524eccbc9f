/*
 * Shows the selector model's category trees as a fully expanded outline, one row per tree node
 * with a type icon and a label. Rows are built recursively by addNode and mapped back to their
 * nodes in m_nodes. Those pointers point into m_model's category vector, so they stay valid only
 * while that vector is unchanged. A click or keyboard activation on an inner row toggles it. On a
 * leaf it goes to the model's onSelect, and then dismissRequested is emitted.
 */
#include "blocks/DataTypeSelector.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "editor/TypeIcons.h"

#include <QHeaderView>
#include <QPainter>

namespace quillmarsh {

namespace {

// The row icon: the type's symbol in a 32 x 24 frame with a rounded outline.
QIcon rowIcon(DataType type, const QColor& foreground) {
    // Drawn at twice the logical size with a device pixel ratio of 2, so the 32 x 24 icon stays
    // sharp on high-density screens.
    QPixmap pm(QSize(32, 24) * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Palette::color(QStringLiteral("UIBlockBorderColor")), 1));
    // The half-pixel offset puts the 1-pixel outline on whole device pixels. The 16 x 16 symbol
    // below is centred: (32 - 16) / 2 = 8 across and (24 - 16) / 2 = 4 down.
    p.drawRoundedRect(QRectF(0.5, 0.5, 31, 23), 10, 10);
    IconMap::paint(&p, QRectF(8, 4, 16, 16), dataTypeIcon(type), foreground);
    return QIcon(pm);
}

} // namespace

DataTypeSelector::DataTypeSelector(std::vector<DataTypeTree> categories, DataTypeSelectorModel::Callback callback,
                                   QWidget* parent)
    : QTreeWidget(parent), m_model(std::move(categories), std::move(callback)) {
    setHeaderHidden(true);
    setColumnCount(1);
    setIconSize(QSize(32, 24));
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::TabFocus);
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("QTreeWidget { background: transparent; } "
                                 "QTreeWidget::item { padding: 6px 2px; }"));
    viewport()->setAutoFillBackground(false);
    for (const DataTypeTree& root : m_model.categories())
        addNode(root, nullptr);
    expandAll();
    // Mouse clicks and keyboard activation both go through the same handler.
    connect(this, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { onItemClicked(item); });
    connect(this, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) { onItemClicked(item); });
}

void DataTypeSelector::addNode(const DataTypeTree& node, QTreeWidgetItem* parent) {
    // Top-level categories are added straight to the tree; children hang under the row of their
    // parent node.
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
    item->setText(0, DataTypeSelectorModel::label(node));
    item->setIcon(0, rowIcon(node.value, palette().color(QPalette::Text)));
    // Stores the address of the node inside m_model's categories, not a copy.
    m_nodes.insert(item, &node);
    if (node.children) {
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        for (const DataTypeTree& child : *node.children)
            addNode(child, item);
    }
}

// Linear scan over all rows. It returns a row whose node has the id, or nullptr when no node has
// it.
QTreeWidgetItem* DataTypeSelector::itemFor(const QUuid& id) const {
    for (auto it = m_nodes.cbegin(); it != m_nodes.cend(); ++it) {
        if (it.value()->id == id)
            return it.key();
    }
    return nullptr;
}

void DataTypeSelector::onItemClicked(QTreeWidgetItem* item) {
    // An item that addNode did not create gives nullptr here and is ignored.
    const DataTypeTree* node = m_nodes.value(item);
    if (!node)
        return;
    // Inner nodes only toggle their expansion; they are never handed to the callback.
    if (node->children) {
        item->setExpanded(!item->isExpanded());
        return;
    }
    m_model.onSelect(*node);
    emit dismissRequested();
}

} // namespace quillmarsh
