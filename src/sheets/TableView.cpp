#include "sheets/TableView.h"

#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/NavigationBar.h"
#include "script/TablePresenter.h"
#include "ui/Palette.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmarsh {

TableView::TableView(TablePresenter* model, QWidget* parent) : QWidget(parent), m_model(model) {
    Q_ASSERT(model);
    setObjectName(QStringLiteral("tableView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_bar = new NavigationBar(this);
    m_cancel = m_bar->addLeadingButton(tr("Cancel"));
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_ok = m_bar->addTrailingButton(tr("OK"), true);
    m_ok->setObjectName(QStringLiteral("okButton"));
    connect(m_cancel, &QPushButton::clicked, model, &TablePresenter::cancel);
    connect(m_ok, &QPushButton::clicked, model, &TablePresenter::ok);
    column->addWidget(m_bar);
    m_list = new GroupedList(this);
    column->addWidget(m_list, 1);

    connect(model, &TablePresenter::tableChanged, this, &TableView::rebuild);
    connect(model, &TablePresenter::answeredChanged, this, &TableView::updateButtons);
    rebuild();
}

void TableView::rebuild() {
    const TableRecord& table = m_model->table();
    m_bar->setTitle(table.title);
    m_list->clear();
    for (const TableRowRecord& row : table.rows) {
        FormSection* card = m_list->addSection();
        // A value beyond the last column has no heading; it is shown under an empty one.
        for (int j = 0; j < row.values.size(); ++j) {
            auto* value = new QLabel(row.values[j]);
            value->setObjectName(QStringLiteral("tableValue"));
            value->setTextFormat(Qt::PlainText);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            value->setWordWrap(true);
            QLabel* heading =
                card->addLabelledControl(j < table.columns.size() ? table.columns[j].title : QString(), value);
            heading->setObjectName(QStringLiteral("tableHeading"));
            heading->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;")
                                       .arg(Palette::color(QStringLiteral("SecondaryTextColor")).name()));
        }
    }
    updateButtons();
}

void TableView::updateButtons() {
    const bool open = !m_model->isAnswered();
    m_cancel->setEnabled(open);
    m_ok->setEnabled(open);
}

} // namespace quillmarsh
