#pragma once

#include "blocks/AnnotationChip.h"
#include "blocks/BlockEditorView.h"
#include "ui/SymbolButton.h"
#include "ui/SheetDialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

namespace quillmarsh::test {

// Lets deferred deletions and posted writes run, so only live widgets remain.
inline void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// An editor presented in a sheet, as the block list opens it.
struct EditorSheet {
    SheetDialog* sheet;
    BlockEditorView* view;

    explicit EditorSheet(const Expression& e, BlockEditorModel::Callback callback = {},
                         const QString& saveText = QStringLiteral("Save")) {
        sheet = new SheetDialog;
        sheet->resize(600, 900);
        view = new BlockEditorView(e, false, false, nullptr, saveText, std::move(callback));
        view->presentIn(sheet);
        sheet->show();
        settle();
    }
    ~EditorSheet() { delete sheet; }

    // The live symbol buttons with that symbol, in the Input or Output card
    // titled `card` (or anywhere when empty), in layout order.
    QList<SymbolButton*> buttons(const QString& symbol) const {
        QList<SymbolButton*> found;
        for (SymbolButton* b : sheet->findChildren<SymbolButton*>()) {
            if (b->symbol() == symbol && b->isVisibleTo(sheet))
                found << b;
        }
        return found;
    }
    QList<AnnotationChip*> chips() const {
        QList<AnnotationChip*> found;
        for (AnnotationChip* c : view->findChildren<AnnotationChip*>()) {
            if (c->isVisibleTo(view))
                found << c;
        }
        return found;
    }
    void click(QWidget* w) const {
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
        settle();
    }
};

} // namespace quillmarsh::test
