/*
 * Shows the cache model as a grouped list: a red "Delete All" action, then one row per shown entry
 * with its size when known. Each time the widget is shown it asks for a new listing. Every
 * filesChanged or sizesChanged rebuilds all rows from scratch, and a row's context menu deletes
 * that entry.
 */
#include "app/CacheManagerView.h"

#include "app/CacheManagerModel.h"
#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmarsh {

CacheManagerView::CacheManagerView(CacheManagerModel* model, QWidget* parent)
    : QWidget(parent), m_model(model), m_files(new FormSection(tr("Files"))),
      m_deleteAll(new FormRow(QStringLiteral("xmark.bin"), tr("Delete All"))) {
    // Reparenting makes the view own the model, so the model is destroyed with it.
    m_model->setParent(this);
    m_deleteAll->setClickable(true, false);
    m_deleteAll->setTitleColour(QStringLiteral("red"));
    m_deleteAll->setSymbolColour(QStringLiteral("red"));
    auto* actions = new FormSection(tr("Actions"));
    actions->addRow(m_deleteAll);

    auto* page = new GroupedList(this);
    page->addSection(actions);
    page->addSection(m_files);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(page);

    // Nothing is deleted unless the dialog's destructive button was pressed.
    connect(m_deleteAll, &FormRow::clicked, this, [this] {
        if (confirmDeleteAll())
            m_model->deleteAllFiles();
    });
    // A listing emits both signals back to back, so rebuild runs twice per listing, and the second
    // pass adds the sizes.
    connect(m_model, &CacheManagerModel::filesChanged, this, &CacheManagerView::rebuild);
    connect(m_model, &CacheManagerModel::sizesChanged, this, &CacheManagerView::rebuild);
}

bool CacheManagerView::confirmDeleteAll() {
    QMessageBox box(QMessageBox::Warning, tr("Delete All"),
                    tr("Delete everything in the cache folder? Downloaded models will be downloaded again "
                       "when a snippet needs them, and the stored data of snippets is lost."),
                    QMessageBox::Cancel, this);
    QPushButton* confirm = box.addButton(tr("Delete All"), QMessageBox::DestructiveRole);
    // With Cancel as the default, Enter never deletes. Closing the box leaves clickedButton
    // different from confirm, so the result is false.
    box.setDefaultButton(QMessageBox::Cancel);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
    return box.clickedButton() == confirm;
}

void CacheManagerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_model->loadFiles();
}

void CacheManagerView::rebuild() {
    m_files->clearRows();
    for (const QUrl& url : m_model->shownFiles()) {
        auto* row = new FormRow(QString(), QFileInfo(url.toLocalFile()).fileName());
        // A row gets no subtitle when the entry has no size in the current listing.
        if (auto bytes = m_model->size(url))
            row->setSubtitle(CacheManagerModel::sizeText(*bytes));
        row->setContextMenuPolicy(Qt::CustomContextMenu);
        // The url is captured by value, so the delete targets this entry even after the rows are
        // rebuilt.
        connect(row, &QWidget::customContextMenuRequested, row, [this, row, url](const QPoint& at) {
            // Not a child of the row: a listing that arrives while the menu is up replaces the rows.
            QMenu menu(this);
            QAction* remove = menu.addAction(IconMap::icon(QStringLiteral("trash.fill"), Palette::color("red")), tr("Delete"));
            if (menu.exec(row->mapToGlobal(at)) == remove)
                m_model->deleteFile(url);
        });
        m_files->addRow(row);
    }
}

} // namespace quillmarsh
