/*
 * Shows FormSections in a scroll area over the list background colour. The content layout always
 * ends with one stretch item, so sections are inserted before it and stay packed at the top.
 */
#include "ui/GroupedList.h"

#include "ui/FormSection.h"
#include "ui/Palette.h"

#include <QVBoxLayout>

namespace quillmarsh {

GroupedList::GroupedList(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("groupedList"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("groupedListContent"));
    m_content->setAttribute(Qt::WA_StyledBackground);
    m_content->setStyleSheet(QStringLiteral("#groupedListContent { background: %1; }")
                                 .arg(Palette::color(QStringLiteral("ListBackground")).name()));
    m_sections = new QVBoxLayout(m_content);
    m_sections->setContentsMargins(20, 20, 20, 20);
    m_sections->setSpacing(22);
    // Every insert and count below assumes this stretch stays the last item.
    m_sections->addStretch();
    setWidget(m_content);
}

void GroupedList::addSection(FormSection* section) {
    // count() - 1 is the stretch's index, so the new section lands just above it.
    m_sections->insertWidget(m_sections->count() - 1, section);
}

FormSection* GroupedList::addSection(const QString& header, const QString& footer) {
    auto* section = new FormSection(header, footer, m_content);
    addSection(section);
    return section;
}

void GroupedList::clear() {
    // Stops at one item so the stretch survives; each section widget is deleted along with its
    // layout item.
    while (m_sections->count() > 1) {
        QLayoutItem* item = m_sections->takeAt(0);
        delete item->widget();
        delete item;
    }
}

int GroupedList::sectionCount() const { return m_sections->count() - 1; }

} // namespace quillmarsh
