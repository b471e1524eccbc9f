#pragma once

#include "ui/Multiselect.h"

namespace quillmarsh {

// The searchable checklist of a caller-owned list: the shared searchable list
// with a circle beside every name that carries a check mark while the item is
// selected.
class FilterableMultiSelectorView : public Multiselect {
    Q_OBJECT
public:
    explicit FilterableMultiSelectorView(SelectableBinding items, QWidget* parent = nullptr);
};

} // namespace quillmarsh
