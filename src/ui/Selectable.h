#pragma once

#include <QString>
#include <concepts>
#include <functional>

namespace quillmarsh {

// An item of a multi-select list: an identity, a shown name and a selection flag.
template <typename T>
concept Selectable = requires(T item, const T citem) {
    { citem.id() } -> std::equality_comparable;
    { citem.name } -> std::convertible_to<QString>;
    { item.isSelected } -> std::convertible_to<bool>;
};

// A view's access to a caller-owned list of selectable items: it reads names
// and flags and inverts one flag per tap, never adding, removing or reordering.
struct SelectableBinding {
    std::function<int()> count;
    std::function<QString(int)> name;
    std::function<bool(int)> isSelected;
    std::function<void(int)> toggle;
};

// Binds a list; `changed` runs after every toggle. The list must outlive the binding.
template <Selectable T>
SelectableBinding bindSelectable(QList<T>& list, std::function<void()> changed) {
    return SelectableBinding{
        [&list] { return int(list.size()); },
        [&list](int i) { return QString(list.at(i).name); },
        [&list](int i) { return bool(list.at(i).isSelected); },
        [&list, changed](int i) {
            const auto id = list.at(i).id();
            for (T& item : list) {
                if (item.id() == id) {
                    item.isSelected = !item.isSelected;
                    break;
                }
            }
            if (changed)
                changed();
        },
    };
}

} // namespace quillmarsh
