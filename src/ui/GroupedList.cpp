#include "ui/GroupedList.h"

#include "ui/Palette.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

QLabel* noteLabel(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setContentsMargins(16, 0, 16, 0);
    return label;
}

} // namespace

GroupedList::GroupedList(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("groupedList"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("groupedListContent"));
    m_content->setStyleSheet(
        QStringLiteral("#groupedListContent { background: %1; }"
                       "#groupedListCard { background: %2; border-radius: 10px; }"
                       "#groupedListSeparator { background: %3; max-height: 1px; min-height: 1px; }"
                       "#groupedListHeader, #groupedListFooter { color: %4; font-size: 12px; }")
            .arg(Palette::color(QStringLiteral("ListBackground")).name(),
                 Palette::color(QStringLiteral("UIBlockBackgroundInFront")).name(),
                 Palette::color(QStringLiteral("UIBlockBorderColor")).name(),
                 Palette::color(QStringLiteral("SecondaryTextColor")).name()));
    m_sections = new QVBoxLayout(m_content);
    m_sections->setContentsMargins(24, 20, 24, 24);
    m_sections->setSpacing(22);
    m_sections->addStretch();
    setWidget(m_content);
}

QWidget* GroupedList::addSection(const QString& header, const QString& footer) {
    auto* section = new QWidget(m_content);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (!header.isNull())
        column->addWidget(noteLabel(header.toUpper(), "groupedListHeader", section));
    auto* card = new QFrame(section);
    card->setObjectName(QStringLiteral("groupedListCard"));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(16, 2, 16, 2);
    rows->setSpacing(0);
    column->addWidget(card);
    if (!footer.isNull())
        column->addWidget(noteLabel(footer, "groupedListFooter", section));
    m_sections->insertWidget(m_sections->count() - 1, section);
    return card;
}

void GroupedList::addRow(QWidget* section, QWidget* row) {
    auto* rows = static_cast<QVBoxLayout*>(section->layout());
    if (rows->count() > 0) {
        auto* line = new QFrame(section);
        line->setObjectName(QStringLiteral("groupedListSeparator"));
        rows->addWidget(line);
    }
    row->setParent(section);
    row->setMinimumHeight(44);
    rows->addWidget(row);
}

void GroupedList::clear() {
    while (m_sections->count() > 1) {
        QLayoutItem* item = m_sections->takeAt(0);
        delete item->widget();
        delete item;
    }
}

int GroupedList::sectionCount() const { return m_sections->count() - 1; }

} // namespace quillmarsh
