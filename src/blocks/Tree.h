#pragma once

#include <QUuid>
#include <optional>
#include <vector>

namespace quillmarsh {

// An outline node. Absent children make a leaf; a present list, even an empty
// one, makes an inner node. The id is made with the node, never passed in.
template <typename T>
struct Tree {
    T value;
    QUuid id = QUuid::createUuid();
    std::optional<std::vector<Tree>> children;

    explicit Tree(T v, std::optional<std::vector<Tree>> c = std::nullopt)
        : value(std::move(v)), children(std::move(c)) {}

    bool operator==(const Tree& other) const = default;
};

} // namespace quillmarsh
