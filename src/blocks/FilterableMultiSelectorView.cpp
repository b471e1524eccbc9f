/*
 * Specializes the shared Multiselect list with a row decorator that sets each row's icon by its
 * selection state, and passes an empty QString as the third argument.
 */
#include "blocks/FilterableMultiSelectorView.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QListWidgetItem>

namespace quillmarsh {

FilterableMultiSelectorView::FilterableMultiSelectorView(SelectableBinding items, QWidget* parent)
    : Multiselect(
          std::move(items),
          [](QListWidgetItem& row, bool selected) {
              const QString symbol = selected ? QStringLiteral("checkmark.circle") : QStringLiteral("circle");
              row.setIcon(IconMap::icon(symbol, Palette::color(selected ? QStringLiteral("blue")
                                                                         : QStringLiteral("gray"))));
              // The symbol name also goes into the accessible description, so the state can be
              // read without the icon: "checkmark.circle" when selected, "circle" otherwise.
              row.setData(Qt::AccessibleDescriptionRole, symbol);
          },
          QString(), parent) {}

} // namespace quillmarsh
