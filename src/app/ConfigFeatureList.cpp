/*
 * Builds the "Configuration" page, a clickable "Local Caches" row in a "Cache" section, and shows
 * it as the root page of a sheet. A click on the row is re-emitted as localCachesRequested, and
 * present() answers it by pushing a cache manager page onto that same sheet.
 */
#include "app/ConfigFeatureList.h"

#include "app/CacheManagerModel.h"
#include "app/CacheManagerView.h"
#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/SheetDialog.h"

#include <QVBoxLayout>

namespace quillmarsh {

ConfigFeatureList::ConfigFeatureList(QWidget* parent) : QWidget(parent) {
    auto* caches = new FormRow(QStringLiteral("externaldrive"), tr("Local Caches"));
    caches->setClickable(true);
    caches->setObjectName(QStringLiteral("localCaches"));
    connect(caches, &FormRow::clicked, this, &ConfigFeatureList::localCachesRequested);
    auto* section = new FormSection(tr("Cache"));
    section->addRow(caches);
    auto* page = new GroupedList(this);
    page->addSection(section);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(page);
}

SheetDialog* ConfigFeatureList::present(QWidget* parent, std::function<CacheManagerModel*()> makeModel) {
    auto* sheet = new SheetDialog(parent);
    auto* list = new ConfigFeatureList;
    sheet->setRootPage(list, tr("Configuration"));
    // makeModel runs on every click, so each pushed cache manager gets a model of its own. With
    // the sheet as context object, the connection ends when the sheet is destroyed.
    connect(list, &ConfigFeatureList::localCachesRequested, sheet, [sheet, makeModel] {
        sheet->push(new CacheManagerView(makeModel()), tr("Cache Manager"));
    });
    sheet->present();
    return sheet;
}

} // namespace quillmarsh
