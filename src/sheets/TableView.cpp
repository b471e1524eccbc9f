/*
 * Shows a presenter's table as a list of painted cards. TableRowsModel only supplies the row
 * count. TableCardDelegate pulls each row's heading-value pairs from TableView::lines and measures
 * and paints them through cardLayout. When the mouse enters a row, TableView::openCard opens a
 * persistent editor there. That editor is a TableCardLabels widget, positioned by the same
 * cardLayout so its selectable labels sit exactly where the painted text was. The delegate's
 * m_open row skips painting texts the labels already show. tableChanged resets the model, and
 * answeredChanged disables both buttons.
 */
#include "sheets/TableView.h"

#include "script/TablePresenter.h"
#include "ui/NavigationBar.h"
#include "ui/Palette.h"

#include <QAbstractListModel>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace quillmarsh {

// One item per row of the presenter's table; the delegate reads the table.
class TableRowsModel : public QAbstractListModel {
public:
    explicit TableRowsModel(QObject* parent) : QAbstractListModel(parent) {}

    // Holds a raw pointer into the presenter's table, so that table must stay at this address
    // until the next setTable; the reset makes the view re-measure every row.
    void setTable(const TableRecord* table) {
        beginResetModel();
        m_table = table;
        endResetModel();
    }
    const TableRecord* table() const { return m_table; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        // Flat list: child indexes have no rows, and no table means an empty view.
        return parent.isValid() || !m_table ? 0 : int(m_table->rows.size());
    }
    // No roles are served; the delegate reads the table directly through table().
    QVariant data(const QModelIndex&, int) const override { return {}; }

private:
    const TableRecord* m_table = nullptr;
};

namespace {

// The measures of a grouped form's card: plates 20 from the sides and 22
// apart, lines at least 44 high with 16 on either side.
constexpr int kCardSide = 20;
constexpr int kCardGap = 22;
constexpr int kLineMinimum = 44;
constexpr int kLinePadX = 16;
constexpr int kLinePadY = 6;
constexpr int kLineSpacing = 6;

struct CardLine {
    QRect heading;
    QRect value;
    int bottom; // where the line's divider goes
};

QFont headingFont(QFont font) {
    font.setBold(true);
    return font;
}

// Where each line of a row's card goes in a card `width` wide whose top is 0;
// the one layout both the painted card and the card of labels follow.
QList<CardLine> cardLayout(const QList<std::pair<QString, QString>>& lines, const QFont& font, int width,
                           int* height) {
    const QFontMetrics valueMetrics(font);
    const QFontMetrics headingMetrics(headingFont(font));
    // Width inside the side paddings, at least 1 so narrow cards still lay out.
    const int inner = std::max(1, width - 2 * kLinePadX);
    QList<CardLine> out;
    int y = 0;
    for (const auto& [heading, value] : lines) {
        // A heading takes its text width plus one pixel, but never more than two fifths of the
        // inner width. For a 300-wide card, inner is 268, so a heading is capped at 107. A
        // 60-pixel heading keeps 61, leaving the value 268 - 61 - 6 = 201.
        const int headingWidth = std::min(headingMetrics.horizontalAdvance(heading) + 1, inner * 2 / 5);
        const int valueWidth = std::max(1, inner - headingWidth - kLineSpacing);
        const QRect valueBox = valueMetrics.boundingRect(QRect(0, 0, valueWidth, INT_MAX),
                                                         Qt::AlignRight | Qt::TextWordWrap, value);
        const int content = std::max(headingMetrics.height(), valueBox.height());
        // A line is at least 44 high. A 20-pixel value gives max(44, 20 + 12) = 44, and the
        // content is then centred 12 below the line's top.
        const int lineHeight = std::max(kLineMinimum, content + 2 * kLinePadY);
        const int top = y + (lineHeight - content) / 2;
        CardLine line;
        line.heading = QRect(kLinePadX, y, headingWidth, lineHeight);
        line.value = QRect(width - kLinePadX - valueWidth, top, valueWidth, content);
        line.bottom = y + lineHeight;
        out.append(line);
        y += lineHeight + 1; // a divider between lines
    }
    *height = out.isEmpty() ? 0 : y - 1;
    return out;
}

// Cards of labels, for the one row under the mouse.
class TableCardLabels : public QWidget {
public:
    TableCardLabels(const QList<std::pair<QString, QString>>& lines, QWidget* parent)
        : QWidget(parent), m_lines(lines) {
        for (const auto& [headingText, valueText] : lines) {
            auto* heading = new QLabel(headingText, this);
            heading->setObjectName(QStringLiteral("tableHeading"));
            heading->setTextFormat(Qt::PlainText);
            heading->setFont(headingFont(font()));
            QPalette secondary = heading->palette();
            secondary.setColor(QPalette::WindowText, Palette::color(QStringLiteral("SecondaryTextColor")));
            heading->setPalette(secondary);
            auto* value = new QLabel(valueText, this);
            value->setObjectName(QStringLiteral("tableValue"));
            value->setTextFormat(Qt::PlainText);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            value->setAlignment(Qt::AlignRight | Qt::AlignTop);
            value->setWordWrap(true);
            m_labels.append(std::pair<QLabel*, QLabel*>(heading, value));
        }
    }

protected:
    // Insets the card exactly as paint() does (side 20, half the gap above and below), so each
    // label lands on the pixel its painted text had. m_labels and the layout both come from
    // m_lines and have the same length.
    void resizeEvent(QResizeEvent*) override {
        int height = 0;
        const QRect card = rect().adjusted(kCardSide, kCardGap / 2, -kCardSide, -kCardGap / 2);
        const QList<CardLine> layout = cardLayout(m_lines, font(), card.width(), &height);
        for (qsizetype i = 0; i < layout.size(); ++i) {
            m_labels[i].first->setGeometry(layout[i].heading.translated(card.topLeft()));
            m_labels[i].second->setGeometry(layout[i].value.translated(card.topLeft()));
        }
    }

private:
    QList<std::pair<QString, QString>> m_lines;
    QList<std::pair<QLabel*, QLabel*>> m_labels;
};

class TableCardDelegate : public QStyledItemDelegate {
public:
    explicit TableCardDelegate(TableRowsModel* rows, QObject* parent) : QStyledItemDelegate(parent), m_rows(rows) {}

    // The card height plus the gap, 11 above and 11 below; an empty row still gets 22.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        int height = 0;
        cardLayout(lines(index), option.font, cardWidth(option), &height);
        return {option.rect.width(), height + kCardGap};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto texts = lines(index);
        if (texts.isEmpty())
            return; // an empty row is an empty section: no plate
        int height = 0;
        const QRect card(option.rect.left() + kCardSide, option.rect.top() + kCardGap / 2, cardWidth(option),
                         0);
        const QList<CardLine> layout = cardLayout(texts, option.font, card.width(), &height);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPainterPath plate;
        // The plate's height is the laid-out height; the card's own zero height only carries its
        // top-left and width.
        plate.addRoundedRect(QRectF(card.left(), card.top(), card.width(), height), 10, 10);
        painter->fillPath(plate, Palette::color(QStringLiteral("UIBlockBackgroundInFront")));
        // Antialiasing is switched off again so the one-pixel dividers stay sharp.
        painter->setRenderHint(QPainter::Antialiasing, false);
        const QFont bold = headingFont(option.font);
        const bool labelled = m_open == index.row();
        for (qsizetype i = 0; i < layout.size(); ++i) {
            const CardLine& line = layout[i];
            if (!labelled) { // the labels draw the texts of the open card
                painter->setFont(bold);
                painter->setPen(Palette::color(QStringLiteral("SecondaryTextColor")));
                const QRect heading = line.heading.translated(card.topLeft());
                painter->drawText(heading, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                                  QFontMetrics(bold).elidedText(texts[i].first, Qt::ElideRight, heading.width()));
                painter->setFont(option.font);
                painter->setPen(option.palette.color(QPalette::Text));
                painter->drawText(line.value.translated(card.topLeft()), Qt::AlignRight | Qt::TextWordWrap,
                                  texts[i].second);
            }
            // Dividers go between lines only, starting at the left padding and running to the
            // card's right edge.
            if (i + 1 < layout.size()) {
                painter->setPen(Palette::color(QStringLiteral("UIBlockBorderColor")));
                const int y = card.top() + line.bottom;
                painter->drawLine(card.left() + kLinePadX, y, card.right(), y);
            }
        }
        painter->restore();
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
        // Mutable state set from a const method: this row's texts are no longer painted, since its
        // labels cover them.
        m_open = index.row();
        return new TableCardLabels(lines(index), parent);
    }
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
        // Cleared only when the destroyed editor is the open row's, so closing an older row cannot
        // hide the texts of the newer one.
        if (m_open == index.row())
            m_open = -1;
        QStyledItemDelegate::destroyEditor(editor, index);
    }
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
        // The labels widget covers the whole item and computes its card inset itself in
        // resizeEvent.
        editor->setGeometry(option.rect);
    }

private:
    static int cardWidth(const QStyleOptionViewItem& option) { return std::max(1, option.rect.width() - 2 * kCardSide); }
    QList<std::pair<QString, QString>> lines(const QModelIndex& index) const {
        return m_rows->table() ? TableView::lines(*m_rows->table(), index.row()) : QList<std::pair<QString, QString>>();
    }

    TableRowsModel* m_rows;
    mutable int m_open = -1;
};

} // namespace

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

    m_rowsModel = new TableRowsModel(this);
    m_rows = new QListView(this);
    m_rows->setObjectName(QStringLiteral("tableRows"));
    m_rows->setModel(m_rowsModel);
    // The delegate keeps a pointer to the rows model to read the current table, and is owned by
    // the list view.
    m_rows->setItemDelegate(new TableCardDelegate(m_rowsModel, m_rows));
    m_rows->setFrameShape(QFrame::NoFrame);
    m_rows->setSelectionMode(QAbstractItemView::NoSelection);
    // Editors are never opened by user edit triggers; only openCard opens them, as persistent
    // editors.
    m_rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_rows->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_rows->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_rows->setResizeMode(QListView::Adjust); // wrapped values take new heights with the width
    // Rows are measured a batch at a time between events, never all in one go.
    m_rows->setLayoutMode(QListView::Batched);
    m_rows->setBatchSize(100);
    // Needed for entered() to fire when the mouse merely hovers over a row.
    m_rows->setMouseTracking(true);
    QPalette list = m_rows->palette();
    list.setColor(QPalette::Base, Palette::color(QStringLiteral("ListBackground")));
    m_rows->setPalette(list);
    connect(m_rows, &QListView::entered, this, [this](const QModelIndex& index) { openCard(index.row()); });
    column->addWidget(m_rows, 1);

    connect(model, &TablePresenter::tableChanged, this, &TableView::reload);
    connect(model, &TablePresenter::answeredChanged, this, &TableView::updateButtons);
    reload();
}

// With 2 columns and 3 values, for example, the third pair has an empty heading; a row out of
// range gives no pairs.
QList<std::pair<QString, QString>> TableView::lines(const TableRecord& table, int row) {
    QList<std::pair<QString, QString>> out;
    if (row < 0 || row >= table.rows.size())
        return out;
    const QStringList& values = table.rows[row].values;
    out.reserve(values.size());
    for (qsizetype j = 0; j < values.size(); ++j)
        out.append({j < table.columns.size() ? table.columns[j].title : QString(), values[j]});
    return out;
}

void TableView::openCard(int row) {
    const QModelIndex index = m_rowsModel->index(row);
    // Hovering the already open row, or a position outside the rows, changes nothing.
    if (!index.isValid() || row == m_openRow)
        return;
    // One card of labels at a time.
    if (const QModelIndex open = m_rowsModel->index(m_openRow); open.isValid())
        m_rows->closePersistentEditor(open);
    m_openRow = row;
    m_rows->openPersistentEditor(index);
}

void TableView::reload() {
    // Called from the constructor and on every tableChanged, rebinding the model to the
    // presenter's current table.
    m_bar->setTitle(m_model->table().title);
    m_openRow = -1; // a reset closes the open card
    m_rowsModel->setTable(&m_model->table());
    updateButtons();
}

void TableView::updateButtons() {
    // Once the presenter has an answer, both buttons are disabled, so the sheet cannot answer
    // twice.
    const bool open = !m_model->isAnswered();
    m_cancel->setEnabled(open);
    m_ok->setEnabled(open);
}

} // namespace quillmarsh
