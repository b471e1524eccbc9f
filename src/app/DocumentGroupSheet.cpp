/*
 * Shows a widget as the root page of a sheet over the first active key window, titled with the
 * widget's own window title. When no such window exists, it deletes the widget and throws.
 */
#include "app/DocumentGroupSheet.h"

#include "app/WindowSizing.h"
#include "ui/SheetDialog.h"

#include <QWidget>

namespace quillmarsh {

SheetDialog* DocumentGroupSheet::presentFromDocumentGroup(QWidget* content) {
    const QList<QWidget*> keys = WindowSizing::activeKeyWindows();
    if (keys.isEmpty()) {
        delete content;
        throw DocumentGroupSheetException(DocumentGroupSheetError::noParentWindow);
    }
    auto* sheet = new SheetDialog(keys.first());
    sheet->setRootPage(content, content->windowTitle());
    sheet->present();
    return sheet;
}

} // namespace quillmarsh
