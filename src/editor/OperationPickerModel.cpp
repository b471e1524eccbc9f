/*
 * Filters the built-in operation catalogue by search text and hands template blocks to a callback.
 * setSearchText emits searchTextChanged only on a real change, and visiblePositions recomputes the
 * matches on each call without caching a list. Both add routes go through deliver, which stamps a
 * fresh id on a copy of the block.
 */
#include "editor/OperationPickerModel.h"

#include "editor/OperationTemplate.h"

namespace quillmarsh {

OperationPickerModel::OperationPickerModel(QString searchText, Callback callback, QObject* parent)
    : QObject(parent), m_searchText(std::move(searchText)), m_callback(std::move(callback)) {}

void OperationPickerModel::setSearchText(const QString& text) {
    if (text == m_searchText)
        return;
    m_searchText = text;
    emit searchTextChanged();
}

bool OperationPickerModel::matches(const QString& desc, const QString& searchText) {
    if (searchText.isEmpty())
        return true;
    return desc.normalized(QString::NormalizationForm_C)
        .contains(searchText.normalized(QString::NormalizationForm_C), Qt::CaseSensitive);
}

QList<int> OperationPickerModel::visiblePositions() const {
    QList<int> positions;
    const QList<OperationTemplate>& catalogue = builtInOperations();
    for (int i = 0; i < catalogue.size(); ++i) {
        if (matches(catalogue.at(i).desc, m_searchText))
            positions << i;
    }
    return positions;
}

void OperationPickerModel::quickAdd(int position) {
    deliver(builtInOperations().at(position).statement);
    emit dismissRequested();
}

void OperationPickerModel::addEdited(const Expression& edited) {
    deliver(edited);
}

// Taken by value, so the fresh id lands on a copy and the catalogue template and the caller's
// block keep their ids.
void OperationPickerModel::deliver(Expression block) {
    if (!m_callback)
        return;
    block.id = TypeAnnotion::newId();
    m_callback(block);
}

} // namespace quillmarsh
