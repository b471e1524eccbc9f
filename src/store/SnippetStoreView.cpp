/*
 * A window-modal dialog with its tabs at the bottom: the store home and the search. Each tab gets
 * its own SnippetCenterViewModel parented to the dialog, so both models end with it. present
 * builds the dialog, makes it delete itself on close, places it over the parent's window through
 * SheetDialog and opens it.
 */
#include "store/SnippetStoreView.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"
#include "online/SnippetCenterViewModel.h"
#include "store/SnippetCenter.h"
#include "store/StoreSearchView.h"

#include <QTabWidget>
#include <QVBoxLayout>

namespace quillmarsh {

SnippetStoreView::SnippetStoreView(QWidget* parent)
    : QDialog(parent), m_tabs(new QTabWidget(this)), m_center(new SnippetCenter(new SnippetCenterViewModel(this), this)),
      m_search(new StoreSearchView(new SnippetCenterViewModel(this), this)) {
    setWindowTitle(tr("Snippet Center"));
    setWindowModality(Qt::WindowModal);
    const QColor tint = Palette::color("blue");
    m_tabs->setTabPosition(QTabWidget::South);
    m_tabs->setDocumentMode(true);
    m_tabs->setIconSize(QSize(20, 20));
    m_tabs->addTab(m_center, IconMap::icon(QStringLiteral("icloud.and.arrow.down.fill"), tint), tr("Snippet Center"));
    m_tabs->addTab(m_search, IconMap::icon(QStringLiteral("magnifyingglass.circle.fill"), tint), tr("Search"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tabs);
}

SnippetStoreView* SnippetStoreView::present(QWidget* parent) {
    auto* store = new SnippetStoreView(parent);
    store->setAttribute(Qt::WA_DeleteOnClose);
    SheetDialog::placeOver(store, parent ? parent->window() : nullptr);
    // open() returns at once, so the pointer handed back stays valid only until the dialog is
    // closed and deletes itself.
    store->open();
    return store;
}

} // namespace quillmarsh
