/*
 * Builds the picker widget: a search field above a scrolling list with one row per catalogue entry
 * the model lets through. Typing feeds the model's search text, and its searchTextChanged signal
 * makes rebuildRows discard every row and recreate the list in catalogue order. The view filters
 * key presses on the search field and on each row to move focus and to open or quick-add. Row
 * indices map back to catalogue positions through the model. Quick adds call the model directly,
 * while a row click calls the editor opener with the enclosing sheet, and that editor's Add routes
 * back through the model.
 */
#include "editor/OperationSearchingView.h"

#include "editor/CommonUIBlock.h"
#include "ui/IconMap.h"
#include "editor/OperationTemplate.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// One catalogue row: a rounded plate; a click anywhere but on the quick-add
// button opens the editor.
class OperationRow final : public QWidget {
public:
    // onClick runs on a left-button release inside the row; the quick-add button takes its own
    // clicks, so they never reach this handler.
    OperationRow(std::function<void()> onClick, QWidget* parent)
        : QWidget(parent), m_onClick(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
        // StrongFocus lets the view's arrow-key handling put focus on the row itself.
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen); // the application's focus ring shows the focus
        p.setBrush(Palette::color(QStringLiteral("UIBlockBackgroundInFront")));
        // The one-pixel inset on each side keeps the antialiased 5-pixel corners from being
        // clipped at the widget edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        // Rows reached from the keyboard scroll into view.
        for (QWidget* w = parentWidget(); w; w = w->parentWidget())
            if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
                // Only the nearest enclosing scroll area is scrolled, with an 8-pixel vertical
                // margin so some space around the row stays visible.
                scroll->ensureWidgetVisible(this, 0, 8);
                break;
            }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Because the release must fall inside the rect, dragging off the row after pressing
        // cancels the click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onClick();
    }

private:
    std::function<void()> m_onClick;
};

// Plain text format keeps catalogue strings from being read as rich text; boldness and colour come
// from the font and the palette.
QLabel* rowText(const QString& text, bool bold, const QColor& color) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setBold(bold);
    label->setFont(font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    return label;
}

} // namespace

// The field starts with the same text the model was given, so the first rebuildRows already shows
// the filtered list.
OperationSearchingView::OperationSearchingView(QString searchText, OperationPickerModel::Callback callback,
                                               EditorOpener openEditor, QWidget* parent)
    : QWidget(parent), m_model(new OperationPickerModel(searchText, std::move(callback), this)),
      m_openEditor(std::move(openEditor)), m_search(new QLineEdit(searchText, this)), m_rowsLayout(nullptr) {
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, Palette::color(QStringLiteral("ListBackground")));
    setPalette(background);

    m_search->setPlaceholderText(tr("Search"));
    m_search->setClearButtonEnabled(true);
    m_search->addAction(IconMap::icon(QStringLiteral("magnifyingglass"), Palette::color(QStringLiteral("gray"))),
                        QLineEdit::LeadingPosition);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    m_rowsLayout = new QVBoxLayout(list);
    m_rowsLayout->setContentsMargins(0, 4, 0, 16);
    m_rowsLayout->setSpacing(12);
    // The trailing stretch keeps the rows packed at the top; rows are always inserted just before
    // it.
    m_rowsLayout->addStretch(1);
    scroll->setWidget(list);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 0);
    layout->setSpacing(12);
    layout->addWidget(m_search);
    layout->addWidget(scroll, 1);

    // The filter sees Down, Up and Return on the field before QLineEdit handles them.
    m_search->installEventFilter(this);
    setFocusProxy(m_search);

    connect(m_search, &QLineEdit::textChanged, m_model, &OperationPickerModel::setSearchText);
    connect(m_model, &OperationPickerModel::searchTextChanged, this, &OperationSearchingView::rebuildRows);
    connect(m_model, &OperationPickerModel::dismissRequested, this, &OperationSearchingView::dismissRequested);
    // Rows are otherwise built only on searchTextChanged, so the initial list has to be built
    // here.
    rebuildRows();
}

SheetDialog* OperationSearchingView::present(QWidget* parent, QString searchText,
                                             OperationPickerModel::Callback callback, EditorOpener openEditor) {
    auto* sheet = new SheetDialog(parent);
    auto* view = new OperationSearchingView(std::move(searchText), std::move(callback), std::move(openEditor));
    sheet->setRootPage(view, tr("Operations"));

    // A quick add reaches this through the model's dismissRequested, relayed by the view, and
    // accepts the sheet.
    connect(view, &OperationSearchingView::dismissRequested, sheet, &QDialog::accept);
    sheet->present();
    return sheet;
}

QList<QWidget*> OperationSearchingView::rows() const {
    return m_rows;
}

void OperationSearchingView::rebuildRows() {
    // Rows are hidden at once so they leave the visible list, and they are destroyed on a later
    // event-loop turn.
    for (QWidget* row : std::as_const(m_rows)) {
        row->hide();
        row->deleteLater();
    }
    m_rows.clear();
    for (int position : m_model->visiblePositions()) {
        QWidget* row = makeRow(position);
        m_rowsLayout->insertWidget(m_rowsLayout->count() - 1, row);
        m_rows << row;
    }
}

// Lambdas capture the catalogue position rather than the row index, and the catalogue does not
// change during the run.
QWidget* OperationSearchingView::makeRow(int position) {
    const OperationTemplate& t = builtInOperations().at(position);
    auto* row = new OperationRow([this, position] { openEditor(position); }, nullptr);
    row->setAccessibleName(t.desc);
    // Rows share the view's key filter, so arrow keys and Return also work while a row has focus.
    row->installEventFilter(this);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(10);

    auto* head = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(rowText(t.desc, true, palette().color(QPalette::WindowText)));
    texts->addWidget(rowText(t.intro, false, Palette::color(QStringLiteral("gray"))));
    head->addLayout(texts, 1);
    auto* quickAdd = new QToolButton;
    quickAdd->setObjectName(QStringLiteral("quickAdd"));
    quickAdd->setIcon(IconMap::icon(QStringLiteral("plus.circle.fill"), Palette::color(QStringLiteral("blue"))));
    quickAdd->setIconSize(QSize(28, 28));
    quickAdd->setAutoRaise(true);
    quickAdd->setCursor(Qt::PointingHandCursor);
    quickAdd->setToolTip(tr("Add"));
    quickAdd->setAccessibleName(tr("Add %1").arg(t.desc));
    head->addWidget(quickAdd, 0, Qt::AlignVCenter);
    column->addLayout(head);
    connect(quickAdd, &QToolButton::clicked, m_model, [this, position] { m_model->quickAdd(position); });

    auto* block = new CommonUIBlock(t.statement, new QWidget);
    // Mouse events pass through the preview to the row, so a click on the preview opens the
    // editor.
    block->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(block);
    return row;
}

void OperationSearchingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_search->setFocus(Qt::OtherFocusReason);
}

// Example: from the search field (-1), Down gives 0, the first row. From row 0, Up gives -1 and
// focus returns to the field. A step past the last row moves nothing.
void OperationSearchingView::focusRow(int from, int step) {
    const int to = from + step;
    if (to < 0)
        m_search->setFocus(Qt::BacktabFocusReason);
    else if (to < m_rows.size())
        m_rows.at(to)->setFocus(Qt::TabFocusReason);
}

bool OperationSearchingView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    const int row = watched == m_search ? -1 : int(m_rows.indexOf(static_cast<QWidget*>(watched)));
    // Any object that is neither the field nor a current row gets default handling.
    if (watched != m_search && row < 0)
        return QWidget::eventFilter(watched, event);
    switch (key->key()) {
    case Qt::Key_Down:
        focusRow(row, 1);
        return true;
    case Qt::Key_Up:
        focusRow(row, -1);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        // From the search field (-1), Return acts on the first row, index 0.
        const int chosen = std::max(row, 0);
        // When no rows are shown, for example because nothing matches, the key is consumed without
        // any action.
        if (chosen >= m_rows.size())
            return true;
        // The rows and the positions both follow the current search text in catalogue order, so
        // index chosen refers to the same entry in both.
        const QList<int> positions = m_model->visiblePositions();
        if (chosen >= positions.size())
            return true;
        if (key->modifiers() & Qt::ControlModifier)
            m_model->quickAdd(positions.at(chosen));
        else
            openEditor(positions.at(chosen));
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void OperationSearchingView::openEditor(int position) {
    // Nothing happens unless the view sits inside a SheetDialog and an opener was given.
    auto* sheet = qobject_cast<SheetDialog*>(window());
    if (!sheet || !m_openEditor)
        return;
    OperationPickerModel* model = m_model;
    // The Add handler holds the model through a QPointer, so pressing Add after the model is gone
    // does nothing.
    m_openEditor(sheet, builtInOperations().at(position).statement, nullptr, tr("Add"),
                 [model = QPointer<OperationPickerModel>(model)](const Expression& edited) {
                     if (model)
                         model->addEdited(edited);
                 });
}

} // namespace quillmarsh
