/*
 * Lays out the type-picking page: a large bold title and a grey subtitle above the data type
 * selector, all on the list background colour. The page's own dismissRequested is the selector's
 * request passed on.
 */
#include "blocks/DataTypeChooserView.h"

#include "ui/Palette.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillmarsh {

DataTypeChooserView::DataTypeChooserView(std::vector<DataTypeTree> categories,
                                         DataTypeSelectorModel::Callback callback, QWidget* parent)
    : QWidget(parent), m_selector(new DataTypeSelector(std::move(categories), std::move(callback), this)) {
    // Without auto-fill, the Window colour set on the next lines would not be painted behind the
    // child widgets.
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, Palette::color(QStringLiteral("ListBackground")));
    setPalette(background);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 0);
    auto* title = new QLabel(tr("Type Selector"), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(32);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setContentsMargins(15, 0, 15, 0);
    auto* subtitle = new QLabel(tr("Selecting Type for operation"), this);
    subtitle->setContentsMargins(15, 0, 15, 6);
    QPalette secondary = subtitle->palette();
    secondary.setColor(QPalette::WindowText, Palette::color(QStringLiteral("SecondaryTextColor")));
    subtitle->setPalette(secondary);
    layout->addWidget(title);
    layout->addWidget(subtitle);
    layout->addSpacing(6);
    // Stretch factor 1 lets the selector take all the height left under the two labels.
    layout->addWidget(m_selector, 1);
    // This is a signal-to-signal connection. The page emits dismissRequested as soon as the
    // selector does, which is after the selection callback has run.
    connect(m_selector, &DataTypeSelector::dismissRequested, this, &DataTypeChooserView::dismissRequested);
}

} // namespace quillmarsh
