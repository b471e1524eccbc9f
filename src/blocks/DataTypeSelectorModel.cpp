/*
 * Keeps the selector's category trees and callback, and turns a tapped node into a type
 * annotation. findPath does a depth-first search from each root for the node's id.
 * makeTypeAnnotion folds that root-to-leaf path into nested annotations, and onSelect hands the
 * result to the callback.
 */
#include "blocks/DataTypeSelectorModel.h"

#include <QStringList>

namespace quillmarsh {

DataTypeSelectorModel::DataTypeSelectorModel(std::vector<DataTypeTree> categories, Callback callback)
    : m_categories(std::move(categories)), m_callback(std::move(callback)) {}

QString DataTypeSelectorModel::capitalized(const QString& text) {
    // Lower-cases everything first, then upper-cases the first character after each run of
    // whitespace. For example, "VISION observation" becomes "Vision Observation".
    QString result = text.toLower();
    bool wordStart = true;
    for (QChar& c : result) {
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return result;
}

QString DataTypeSelectorModel::label(const DataTypeTree& node) {
    const QString name = capitalized(toString(node.value));
    return node.children ? name + QStringLiteral(" of") : name;
}

bool DataTypeSelectorModel::searchPath(const DataTypeTree& node, std::vector<DataTypeTree>& path, const QUuid& id) {
    // The node is pushed before it is checked, so on success the path ends with the node that has
    // the id.
    path.push_back(node);
    if (node.id == id)
        return true;
    if (node.children) {
        for (const DataTypeTree& child : *node.children) {
            if (searchPath(child, path, id))
                return true;
        }
    }
    // Backtracks: a subtree without the id leaves path as it was before this call, so only the
    // successful branch remains.
    path.pop_back();
    return false;
}

std::vector<DataTypeTree> DataTypeSelectorModel::findPath(const QUuid& id) const {
    std::vector<DataTypeTree> path;
    // The same vector is shared across roots; a failed root leaves it empty again before the next
    // one is searched.
    for (const DataTypeTree& root : m_categories) {
        if (searchPath(root, path, id))
            break;
    }
    return path;
}

std::optional<TypeAnnotion> DataTypeSelectorModel::makeTypeAnnotion(std::vector<DataTypeTree> path) {
    if (path.empty())
        return std::nullopt;
    // Built from the leaf outward. The path [array, image] gives image first, then array wrapping
    // it as its only type parameter.
    TypeAnnotion annotation(path.back().value);
    path.pop_back();
    while (!path.empty()) {
        annotation = TypeAnnotion(path.back().value, {annotation});
        path.pop_back();
    }
    return annotation;
}

void DataTypeSelectorModel::onSelect(const DataTypeTree& node) const {
    // Without a callback nothing is computed.
    if (!m_callback)
        return;
    if (const auto annotation = makeTypeAnnotion(findPath(node.id)))
        m_callback(*annotation);
}

} // namespace quillmarsh
