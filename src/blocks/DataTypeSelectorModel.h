#pragma once

#include "blocks/Tree.h"
#include "core/TypeAnnotion.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace quillmarsh {

using DataTypeTree = Tree<DataType>;

// What the data type selector does with its categories: row labels, the path
// to a tapped node, and the nested annotation that path describes.
class DataTypeSelectorModel {
public:
    using Callback = std::function<void(const TypeAnnotion&)>;

    DataTypeSelectorModel(std::vector<DataTypeTree> categories, Callback callback);

    const std::vector<DataTypeTree>& categories() const { return m_categories; }

    // The case name capitalized word by word ("Visionobservation"), with
    // " of" on inner nodes ("Array of").
    static QString label(const DataTypeTree& node);
    static QString capitalized(const QString& text);

    // Root first, the node with that id last; empty when no node has it.
    std::vector<DataTypeTree> findPath(const QUuid& id) const;
    static bool searchPath(const DataTypeTree& node, std::vector<DataTypeTree>& path, const QUuid& id);
    // Every level gets a fresh id; none for an empty path.
    static std::optional<TypeAnnotion> makeTypeAnnotion(std::vector<DataTypeTree> path);

    // A tap on a leaf: hands the annotation of its path to the callback when
    // there is one. The caller dismisses afterwards in every case.
    void onSelect(const DataTypeTree& node) const;

private:
    std::vector<DataTypeTree> m_categories;
    Callback m_callback;
};

} // namespace quillmarsh
