/*
 * Shows a program's statements as a virtualized column of fixed-pitch rows inside a scroll area.
 * rebuild turns each programChanged into m_order, the unique ids in program order, and
 * m_statementIndex. layoutRows then binds row widgets only for ids near the viewport, taking them
 * from a pool, keyed by id in m_rows, and releases the rest back to it. retint recolours the bound
 * cards from the running block and the errors. Keyboard focus is routed by hand: the column hands
 * focus to the current card, arrows move between cards, and Tab walks a card's visible buttons.
 * Clicking a card or pressing Return on it opens the factory's block editor in a sheet.
 */
#include "editor/UIBlockSection.h"

#include "core/StaticAnalyzer.h"
#include "document/ProgramViewModel.h"
#include "editor/CommonUIBlock.h"
#include "editor/CommonUIBlockButtonGroup.h"
#include "editor/ErrorMessageBlock.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QUndoStack>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmarsh {

namespace {

// The factory is a function-local static, so it can be set before any section exists; while it is
// empty, cards open no editor.
UIBlockSection::BlockEditorFactory& editorFactory() {
    static UIBlockSection::BlockEditorFactory factory;
    return factory;
}

constexpr int kRowHeight = 60;
constexpr int kRowTopPadding = 10;
// Each row takes 70 points: 10 of padding above a card 60 tall.
constexpr int kRowPitch = kRowHeight + kRowTopPadding;
constexpr int kColumnTop = 4;
constexpr int kColumnBottom = 24;
// Rows kept bound beyond each edge of the visible area, so a short scroll
// shows ready cards.
constexpr int kOverscanRows = 3;

// For example, row 2 starts at 4 + 2 * 70 = 144.
int rowTop(int index) {
    return kColumnTop + index * kRowPitch;
}

// The rows' background: draws the bar from each card (but the last) down into
// the next row, behind the cards. Rows sit at fixed pitch, so the bars follow
// from the row count alone, whether a row has widgets or not.
class BlockColumn final : public QWidget {
public:
    BlockColumn(QWidget* parent, std::function<void()> onResize) : QWidget(parent), m_onResize(std::move(onResize)) {
        setAttribute(Qt::WA_StyledBackground);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Palette::color("ListBackground"));
        setPalette(p);
    }
    int rowCount = 0;

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        const QRect area = event->rect();
        // Only rows touching the damaged area are painted, widened by two rows above and one
        // below. The last row is skipped because it has no next card to connect to.
        const int first = qMax(0, (area.top() - kColumnTop) / kRowPitch - 2);
        const int last = qMin(rowCount - 2, (area.bottom() - kColumnTop) / kRowPitch + 1);
        for (int i = first; i <= last; ++i) {
            // 5 x 60 in the row's centre, moved 20 points down.
            const QRect frame(0, rowTop(i) + kRowTopPadding, width(), kRowHeight);
            const QPoint c = frame.center();
            // For row 0 the card spans 14 to 74 with its centre at 43, so the bar runs from 33 to
            // 93, past the next card's top at 84.
            p.fillRect(QRect(c.x() - 2, c.y() - kRowHeight / 2 + 20, 5, kRowHeight), Palette::color("UIBlockBackgroundInBack"));
        }
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // A change of width must reposition the bound rows, since each spans the full width of the
        // column.
        m_onResize();
    }

private:
    std::function<void()> m_onResize;
};

} // namespace

void UIBlockSection::setBlockEditorFactory(BlockEditorFactory factory) {
    editorFactory() = std::move(factory);
}

bool UIBlockSection::hasBlockEditorFactory() {
    return bool(editorFactory());
}

UIBlockSection::UIBlockSection(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent)
    : QScrollArea(parent), m_viewModel(viewModel), m_undoManager(undoManager),
      m_content(new BlockColumn(this, [this] { layoutRows(); })) {
    // The column stretches to the viewport's width; its height comes from the minimum height set
    // in rebuild.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(m_content);
    QPalette p = palette();
    p.setColor(QPalette::Window, Palette::color("ListBackground"));
    setPalette(p);

    // A program change rebuilds the row list, while error changes and the force-update counter
    // only recolour the bound cards.
    connect(m_viewModel, &ProgramViewModel::programChanged, this, &UIBlockSection::rebuild);
    for (auto signal : {&ProgramViewModel::staticAnalysisErrorChanged, &ProgramViewModel::runtimeErrorChanged,
                        &ProgramViewModel::forceUpdateCounterChanged})
        connect(m_viewModel, signal, this, &UIBlockSection::retint);
    for (auto signal : {&ProgramViewModel::staticAnalysisErrorChanged, &ProgramViewModel::runtimeErrorChanged})
        connect(m_viewModel, signal, this, &UIBlockSection::blockErrorsChanged);
    rebuild();
}

std::optional<QString> UIBlockSection::runningId() const {
    // The running block is the last id on the evaluator's tree path, and an empty path means
    // nothing is running.
    const QStringList path = m_viewModel->evaluator()->treePath();
    if (path.isEmpty())
        return std::nullopt;
    return path.last();
}

QColor UIBlockSection::blockColor(const Expression& e) const {
    // A runtime error on the block comes first, then running, then a static analysis error, then
    // the plain text colour. So a running block that the analyzer flags shows blue.
    const auto runtime = m_viewModel->runtimeError();
    if (runtime && runtime->first.id == e.id)
        return Palette::color("red");
    if (runningId() == e.id)
        return Palette::color("blue");
    const auto analysis = m_viewModel->staticAnalysisError();
    if (analysis && analysis->first.id == e.id)
        return Palette::color("red");
    return Palette::color("TextColor");
}

ErrorMessageBlock* UIBlockSection::errorBanner(const Expression& held) const {
    // This works on a copy of the program, with the held and possibly unsaved block put in place
    // of its stored version.
    Program program = m_viewModel->program();
    const auto block = std::find_if(program.statements.begin(), program.statements.end(),
                                    [&](const Expression& e) { return e.id == held.id; });
    const bool asStored = block != program.statements.end() && block->toJson() == held.toJson();
    if (block != program.statements.end())
        *block = held;
    // When the held block matches the stored one as JSON, the view model's cached analysis is
    // used; otherwise the copy is analysed afresh.
    const auto analysis = asStored ? m_viewModel->staticAnalysisError() : StaticAnalyzer::analyze(program);
    // Any static error hides runtime errors, even one on another block, and in that case this
    // block gets no banner.
    if (analysis) {
        if (analysis->first.id == held.id)
            return new ErrorMessageBlock(analysis->second, std::nullopt);
        return nullptr;
    }
    // A run's error is about the block as it ran: another model chosen since
    // has not run yet.
    if (const auto runtime = m_viewModel->runtimeError();
        runtime && runtime->first.id == held.id && runtime->first.toJson() == held.toJson())
        return new ErrorMessageBlock(std::nullopt, runtime->second);
    return nullptr;
}

UIBlockSection::Row UIBlockSection::makeRow() {
    Row row;
    row.container = new QWidget(m_content);
    row.container->setFixedHeight(kRowPitch);
    // The buttons act on whichever block the row shows when they are clicked.
    auto boundId = std::make_shared<QString>();
    row.boundId = boundId;
    row.buttons = new CommonUIBlockButtonGroup(
        false,
        [this, boundId] {
            // Each action looks the block up by the bound id at click time, and does nothing if
            // the program no longer has it.
            if (const Expression* block = m_viewModel->program().statement(*boundId))
                m_viewModel->moveUp(*block, m_undoManager);
        },
        [this, boundId] {
            if (const Expression* block = m_viewModel->program().statement(*boundId))
                m_viewModel->moveDown(*block, m_undoManager);
        },
        [this, boundId] {
            if (const Expression* block = m_viewModel->program().statement(*boundId))
                m_viewModel->removeExpression(*block, QStringLiteral("addExpresion"), m_undoManager);
        });
    // The card starts with an empty Expression, and bind gives it the real one.
    row.card = new CommonUIBlock(Expression(), row.buttons, {}, row.container);
    // Rows are reused out of program order, so Tab does not visit them on its
    // own: the column leads to its current card, and from there to its buttons.
    row.card->setFocusPolicy(Qt::ClickFocus);
    for (QWidget* button : {row.buttons->editButton(), row.buttons->doneButton(), row.buttons->moveUpButton(),
                            row.buttons->moveDownButton(), row.buttons->deleteButton()})
        button->setFocusPolicy(Qt::NoFocus);
    if (hasBlockEditorFactory())
        row.card->setCursor(Qt::PointingHandCursor);
    // The section filters each card's events to open the editor, track the current card and handle
    // keys.
    row.card->installEventFilter(this);
    auto* layout = new QVBoxLayout(row.container);
    layout->setContentsMargins(16, kRowTopPadding, 16, 0);
    layout->addWidget(row.card, 0, Qt::AlignVCenter);
    return row;
}

const Expression& UIBlockSection::block(int index) const {
    // Maps a row index to the statement it shows; rows skip duplicate ids, so the two indices can
    // differ.
    return m_program.statements[m_statementIndex[index]];
}

int UIBlockSection::indexOf(const QString& id) const {
    return int(m_order.indexOf(id));
}

void UIBlockSection::rebuild() {
    const Program program = m_viewModel->program();
    // Implicit sharing of the statement list is the test for an untouched list; with no rows yet,
    // the rows are built anyway.
    if (program.statements.isSharedWith(m_program.statements) && !m_order.isEmpty()) {
        // Only header fields changed: the rows stay as they are.
        m_program = program;
        return;
    }
    // This is captured before m_order changes, so the old position of the focused row is known.
    const QString focusedId = focusedRowId();
    const int focusedIndex = indexOf(focusedId);
    m_program = program;
    m_order.clear();
    m_statementIndex.clear();
    QSet<QString> ids;
    ids.reserve(program.statements.size());
    for (qsizetype i = 0; i < program.statements.size(); ++i) {
        const QString& id = program.statements[i].id;
        if (ids.contains(id))
            continue; // rows are identified by id
        ids.insert(id);
        // A row that stays bound may show another version of its block.
        if (const auto row = m_rows.constFind(id); row != m_rows.constEnd())
            row->card->setExpression(program.statements[i]);
        m_order.append(id);
        m_statementIndex.append(i);
    }
    int refocus = -1;
    if (!focusedId.isEmpty() && !ids.contains(focusedId) && !m_order.isEmpty()) {
        // Before the row goes: the focus moves on to the next card, not out of the column.
        refocus = std::clamp(focusedIndex, 0, int(m_order.size()) - 1);
        // Clamping keeps the position: if the last of five rows, index 4, goes, the focus lands on
        // index 3, the new last row.
        bind(refocus).card->setFocus(Qt::OtherFocusReason);
    }
    // Rows whose block left the program go back to the pool, and edit states of removed ids are
    // dropped next.
    for (const QString& id : m_rows.keys())
        if (!ids.contains(id))
            release(id);
    for (auto it = m_editing.begin(); it != m_editing.end();)
        it = ids.contains(*it) ? std::next(it) : m_editing.erase(it);
    auto* column = static_cast<BlockColumn*>(m_content);
    column->rowCount = int(m_order.size());
    // The column is tall enough for every row plus 24 points below: 10 rows need 4 + 700 + 24 =
    // 728.
    m_content->setMinimumHeight(rowTop(int(m_order.size())) + kColumnBottom);
    layoutRows();
    retint();
    // The card is focused again after layout, which also scrolls it into view.
    if (refocus >= 0)
        focusRow(refocus, Qt::OtherFocusReason);
}

// Returns the row already bound to this index's id. Otherwise it takes a pooled row or makes one,
// points its buttons at the id, restores its edit state and places it.
UIBlockSection::Row UIBlockSection::bind(int index) {
    const QString& id = m_order[index];
    if (const auto found = m_rows.constFind(id); found != m_rows.constEnd())
        return *found;
    Row row = m_pool.isEmpty() ? makeRow() : m_pool.takeLast();
    *row.boundId = id;
    row.buttons->setEditing(m_editing.contains(id));
    row.card->setExpression(block(index));
    row.card->setForeground(blockColor(row.card->expression()));
    row.container->setGeometry(0, rowTop(index), m_content->width(), kRowPitch);
    row.container->show();
    m_rows.insert(id, row);
    return row;
}

void UIBlockSection::release(const QString& id) {
    // While the row is pooled, its buttons' edit state is kept in m_editing by id, so a row bound
    // again shows the same mode.
    const Row row = m_rows.take(id);
    if (row.buttons->isEditing())
        m_editing.insert(id);
    else
        m_editing.remove(id);
    // Hidden, not deleted: one of its buttons may be what released it.
    row.container->hide();
    m_pool.append(row);
}

void UIBlockSection::layoutRows() {
    const int count = int(m_order.size());
    const int top = verticalScrollBar()->value();
    // The visible rows plus three on each side are bound: with the scroll at 700 and a viewport
    // 350 tall, rows 6 to 17 are bound.
    const int first = qMax(0, (top - kColumnTop) / kRowPitch - kOverscanRows);
    const int last = qMin(count - 1, (top + viewport()->height() - kColumnTop) / kRowPitch + kOverscanRows);
    QSet<QString> wanted;
    for (int i = first; i <= last; ++i)
        wanted.insert(m_order[i]);
    // The focused card stays, scrolled away or not: hiding it would send the focus elsewhere.
    const QString focused = focusedRowId();
    if (const int index = indexOf(focused); index >= 0 && !wanted.contains(focused))
        m_rows[focused].container->setGeometry(0, rowTop(index), m_content->width(), kRowPitch);
    // Rows are released before binding, so the freed rows can be reused from the pool at once.
    for (const QString& id : m_rows.keys())
        if (!wanted.contains(id) && id != focused)
            release(id);
    for (int i = first; i <= last; ++i)
        bind(i).container->setGeometry(0, rowTop(i), m_content->width(), kRowPitch);
    // The repaint redraws the connecting bars for the new row range.
    m_content->update();
}

void UIBlockSection::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    layoutRows();
}

void UIBlockSection::scrollContentsBy(int dx, int dy) {
    QScrollArea::scrollContentsBy(dx, dy);
    // Scrolling changes which rows are near the viewport.
    layoutRows();
}

void UIBlockSection::retint() {
    // Only bound cards are recoloured here; bind colours the others when they come back.
    for (const Row& row : std::as_const(m_rows))
        row.card->setForeground(blockColor(row.card->expression()));
    // Scrolls so that the running block's whole row, plus 10 points above and below, is in view.
    if (const auto running = runningId()) {
        if (const int index = indexOf(*running); index >= 0)
            ensureVisible(0, rowTop(index) + kRowPitch / 2, 0, kRowPitch / 2 + 10);
    }
    m_content->update();
}

bool UIBlockSection::eventFilter(QObject* watched, QEvent* event) {
    auto* card = qobject_cast<CommonUIBlock*>(watched);
    if (!card)
        return QScrollArea::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A release counts only while the pointer is still over the card, so a press dragged off
        // it opens nothing.
        if (mouse->button() == Qt::LeftButton && card->rect().contains(mouse->position().toPoint()))
            openEditor(card->expression());
        break;
    }
    case QEvent::FocusIn:
        // The card that last took focus is the one the column returns to.
        m_currentId = card->expression().id;
        break;
    case QEvent::KeyPress:
        // Keys the card handles are consumed, and the rest go on to the card.
        if (cardKey(card, static_cast<QKeyEvent*>(event)))
            return true;
        break;
    default:
        break;
    }
    return QScrollArea::eventFilter(watched, event);
}

bool UIBlockSection::cardKey(CommonUIBlock* card, QKeyEvent* key) {
    // Any modifier other than the keypad one leaves the key to other handlers.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    const int index = indexOf(card->expression().id);
    if (index < 0)
        return false;
    int target = index;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // On the card itself; its buttons take these keys for their own.
        if (QApplication::focusWidget() != card)
            return false;
        openEditor(card->expression());
        return true;
    case Qt::Key_Up:
        target = index - 1;
        break;
    case Qt::Key_Down:
        target = index + 1;
        break;
    case Qt::Key_Home:
        target = 0;
        break;
    case Qt::Key_End:
        target = int(m_order.size()) - 1;
        break;
    default:
        return false;
    }
    // At either end the key is spent too, rather than scrolling the card away.
    if (target != index && target >= 0 && target < m_order.size())
        focusRow(target, Qt::OtherFocusReason);
    return true;
}

QString UIBlockSection::focusedRowId() const {
    const QWidget* focus = QApplication::focusWidget();
    // Focus outside the column, or on the column itself, belongs to no row.
    if (!focus || !m_content->isAncestorOf(focus))
        return {};
    for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it)
        if (it->container->isAncestorOf(focus))
            return it.key();
    return {};
}

int UIBlockSection::currentIndex() const {
    // An unknown or removed current id falls back to the first row.
    return std::max(0, indexOf(m_currentId));
}

void UIBlockSection::focusRow(int index, Qt::FocusReason reason) {
    // Binding first gives a card to focus even when its row was out of range.
    bind(index).card->setFocus(reason);
    ensureVisible(0, rowTop(index) + kRowPitch / 2, 0, kRowPitch / 2 + 10);
}

void UIBlockSection::focusInEvent(QFocusEvent* event) {
    QScrollArea::focusInEvent(event);
    // A click leaves the focus where the pointer put it; otherwise the column
    // hands it on to the current card.
    if (event->reason() != Qt::MouseFocusReason && !m_order.isEmpty())
        focusRow(currentIndex(), event->reason());
}

bool UIBlockSection::focusNextPrevChild(bool next) {
    QWidget* focus = QApplication::focusWidget();
    // Tab on the column itself enters at the current card.
    if (focus == this && next && !m_order.isEmpty()) {
        focusRow(currentIndex(), Qt::TabFocusReason);
        return true;
    }
    if (const auto row = m_rows.constFind(focusedRowId()); row != m_rows.constEnd()) {
        // The card, then the buttons its mode shows, in their order.
        QList<QWidget*> stops{row->card};
        for (QWidget* button : {row->buttons->editButton(), row->buttons->doneButton(), row->buttons->moveUpButton(),
                                row->buttons->moveDownButton(), row->buttons->deleteButton()})
            if (button->isVisibleTo(row->card) && button->isEnabled())
                stops << button;
        // A focus outside the stops gives -1 + 1 = 0, which the contains test below rejects.
        const qsizetype to = stops.indexOf(focus) + (next ? 1 : -1);
        if (stops.contains(focus) && to >= 0 && to < stops.size()) {
            stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    // Focus outside the section is left to the default chain.
    if (!focus || (focus != this && !isAncestorOf(focus)))
        return QScrollArea::focusNextPrevChild(next);
    // Out of the column, past the column itself, which would only lead back in.
    setFocusPolicy(Qt::NoFocus);
    const bool moved = QWidget::focusNextPrevChild(next);
    setFocusPolicy(Qt::StrongFocus);
    return moved;
}

void UIBlockSection::openEditor(const Expression& e) {
    // Only one editor sheet is open at a time.
    if (!hasBlockEditorFactory() || m_sheet)
        return;
    m_currentEditingExpression = e;
    auto* sheet = new SheetDialog(window());
    m_sheet = sheet;
    // The edited expression is held only while its sheet exists.
    connect(sheet, &QObject::destroyed, this, [this] { m_currentEditingExpression.reset(); });
    // The banner callback may outlive the section, and the guarded pointer makes it return nullptr
    // once the section is gone.
    const QPointer<const UIBlockSection> self(this);
    const BannerSource banner([self](const Expression& held) { return self ? self->errorBanner(held) : nullptr; },
                              this);
    editorFactory()(sheet, e, banner, tr("Save"),
                    [this](const Expression& edited) { saveEditedBlock(edited); });
    sheet->present();
}

void UIBlockSection::saveEditedBlock(const Expression& e) {
    // Saving records an undoable update, then closes the sheet if it still exists.
    m_viewModel->updateExpression(e, QStringLiteral("addExpresion"), m_undoManager);
    if (m_sheet)
        m_sheet->accept();
}

QStringList UIBlockSection::rowIds() const {
    return m_order;
}

CommonUIBlock* UIBlockSection::card(const QString& id) {
    const int index = indexOf(id);
    // Asking for a card binds its row, even when the row is out of view.
    return index >= 0 ? bind(index).card : nullptr;
}

CommonUIBlockButtonGroup* UIBlockSection::buttons(const QString& id) {
    const int index = indexOf(id);
    return index >= 0 ? bind(index).buttons : nullptr;
}

bool UIBlockSection::hasConnectingBar(const QString& id) const {
    const int index = indexOf(id);
    // Every row but the last has a bar down to the next card.
    return index >= 0 && index + 1 < m_order.size();
}

} // namespace quillmarsh
