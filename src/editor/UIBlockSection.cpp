#include "editor/UIBlockSection.h"

#include "document/ProgramViewModel.h"
#include "editor/CommonUIBlock.h"
#include "editor/CommonUIBlockButtonGroup.h"
#include "editor/ErrorMessageBlock.h"
#include "editor/Palette.h"
#include "editor/SheetDialog.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QUndoStack>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

UIBlockSection::BlockEditorFactory& editorFactory() {
    static UIBlockSection::BlockEditorFactory factory;
    return factory;
}

constexpr int kRowHeight = 60;
constexpr int kRowTopPadding = 10;

// The rows' background: draws the bar from each card (but the last) down into
// the next row, behind the cards.
class BlockColumn final : public QWidget {
public:
    explicit BlockColumn(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_StyledBackground);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Palette::color("ListBackground"));
        setPalette(p);
    }
    QList<QWidget*> barred; // rows whose card has a bar below it

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        for (QWidget* row : std::as_const(barred)) {
            if (!row || !row->isVisible())
                continue;
            // 5 x 60 in the row's centre, moved 20 points down.
            const QRect frame(row->x(), row->y() + kRowTopPadding, row->width(), kRowHeight);
            const QPoint c = frame.center();
            p.fillRect(QRect(c.x() - 2, c.y() - kRowHeight / 2 + 20, 5, kRowHeight), Palette::color("UIBlockBackgroundInBack"));
        }
    }
};

} // namespace

void UIBlockSection::setBlockEditorFactory(BlockEditorFactory factory) {
    editorFactory() = std::move(factory);
}

bool UIBlockSection::hasBlockEditorFactory() {
    return bool(editorFactory());
}

UIBlockSection::UIBlockSection(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent)
    : QScrollArea(parent), m_viewModel(viewModel), m_undoManager(undoManager), m_content(new BlockColumn(this)),
      m_column(new QVBoxLayout(m_content)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_column->setContentsMargins(0, 4, 0, 24);
    m_column->setSpacing(0);
    m_column->addStretch(1);
    setWidget(m_content);
    QPalette p = palette();
    p.setColor(QPalette::Window, Palette::color("ListBackground"));
    setPalette(p);

    connect(m_viewModel, &ProgramViewModel::programChanged, this, &UIBlockSection::rebuild);
    for (auto signal : {&ProgramViewModel::staticAnalysisErrorChanged, &ProgramViewModel::runtimeErrorChanged,
                        &ProgramViewModel::forceUpdateCounterChanged})
        connect(m_viewModel, signal, this, &UIBlockSection::retint);
    rebuild();
}

std::optional<QString> UIBlockSection::runningId() const {
    const QStringList path = m_viewModel->evaluator()->treePath();
    if (path.isEmpty())
        return std::nullopt;
    return path.last();
}

QColor UIBlockSection::blockColor(const Expression& e) const {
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

ErrorMessageBlock* UIBlockSection::errorBanner(const Expression& e) const {
    if (const auto analysis = m_viewModel->staticAnalysisError()) {
        if (analysis->first.id == e.id)
            return new ErrorMessageBlock(analysis->second, std::nullopt);
        return nullptr;
    }
    if (const auto runtime = m_viewModel->runtimeError(); runtime && runtime->first.id == e.id)
        return new ErrorMessageBlock(std::nullopt, runtime->second);
    return nullptr;
}

UIBlockSection::Row UIBlockSection::makeRow(const Expression& e) {
    auto* container = new QWidget(m_content);
    container->setFixedHeight(kRowHeight + kRowTopPadding);
    const QString id = e.id;
    auto* buttons = new CommonUIBlockButtonGroup(
        false,
        [this, id] {
            if (const Expression* block = m_viewModel->program().statement(id))
                m_viewModel->moveUp(*block, m_undoManager);
        },
        [this, id] {
            if (const Expression* block = m_viewModel->program().statement(id))
                m_viewModel->moveDown(*block, m_undoManager);
        },
        [this, e] { m_viewModel->removeExpression(e, QStringLiteral("addExpresion"), m_undoManager); });
    auto* card = new CommonUIBlock(e, buttons, {}, container);
    if (hasBlockEditorFactory())
        card->setCursor(Qt::PointingHandCursor);
    card->installEventFilter(this);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(16, kRowTopPadding, 16, 0);
    layout->addWidget(card, 0, Qt::AlignVCenter);
    return {container, card, buttons};
}

void UIBlockSection::rebuild() {
    const Program program = m_viewModel->program();
    QStringList order;
    QHash<QString, Row> kept;
    for (const Expression& e : program.statements) {
        if (kept.contains(e.id))
            continue; // rows are identified by id
        Row row = m_rows.contains(e.id) ? m_rows.take(e.id) : makeRow(e);
        row.card->setExpression(e);
        kept.insert(e.id, row);
        order.append(e.id);
    }
    // Rows of removed blocks go later: one of their buttons may be what removed them.
    for (const Row& gone : std::as_const(m_rows)) {
        gone.container->hide();
        gone.container->deleteLater();
    }
    m_rows = kept;
    m_order = order;
    for (const QString& id : order)
        m_column->removeWidget(m_rows[id].container);
    for (int i = 0; i < order.size(); ++i) {
        m_column->insertWidget(i, m_rows[order[i]].container);
        m_rows[order[i]].container->show();
    }
    auto* column = static_cast<BlockColumn*>(m_content);
    column->barred.clear();
    for (int i = 0; i + 1 < order.size(); ++i)
        column->barred.append(m_rows[order[i]].container);
    retint();
}

void UIBlockSection::retint() {
    for (const QString& id : std::as_const(m_order)) {
        const Row& row = m_rows[id];
        row.card->setForeground(blockColor(row.card->expression()));
    }
    if (const auto running = runningId(); running && m_rows.contains(*running))
        ensureWidgetVisible(m_rows[*running].container, 0, 10);
    m_content->update();
}

bool UIBlockSection::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* card = qobject_cast<CommonUIBlock*>(watched);
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (card && mouse->button() == Qt::LeftButton && card->rect().contains(mouse->position().toPoint()))
            openEditor(card->expression());
    }
    return QScrollArea::eventFilter(watched, event);
}

void UIBlockSection::openEditor(const Expression& e) {
    if (!hasBlockEditorFactory() || m_sheet)
        return;
    m_currentEditingExpression = e;
    auto* sheet = new SheetDialog(window());
    m_sheet = sheet;
    connect(sheet, &QObject::destroyed, this, [this] { m_currentEditingExpression.reset(); });
    editorFactory()(sheet, e, errorBanner(e), tr("Save"), [this](const Expression& edited) { saveEditedBlock(edited); });
    sheet->present();
}

void UIBlockSection::saveEditedBlock(const Expression& e) {
    m_viewModel->updateExpression(e, QStringLiteral("addExpresion"), m_undoManager);
    if (m_sheet)
        m_sheet->accept();
}

QStringList UIBlockSection::rowIds() const {
    return m_order;
}

CommonUIBlock* UIBlockSection::card(const QString& id) const {
    return m_rows.contains(id) ? m_rows[id].card : nullptr;
}

CommonUIBlockButtonGroup* UIBlockSection::buttons(const QString& id) const {
    return m_rows.contains(id) ? m_rows[id].buttons : nullptr;
}

bool UIBlockSection::hasConnectingBar(const QString& id) const {
    const int index = m_order.indexOf(id);
    return index >= 0 && index + 1 < m_order.size();
}

} // namespace quillmarsh
