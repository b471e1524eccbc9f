/*
 * Lays out the program screen as a column: header, divider, block section and operation section.
 * While the program has no statements, an optional placeholder takes the block section's place.
 * Two process-wide factories, set through static setters, supply the placeholder and the function
 * sheet; while a factory is empty, its widget is not created. A non-spontaneous show starts
 * pipeline preloading and emits appeared, and a non-spontaneous hide unloads the pipelines. The
 * function sheet follows the view model's functionSheetType: it opens when a type is set and no
 * sheet is open, and closes when the type is cleared.
 */
#include "editor/ProgramView.h"

#include "core/Logger.h"
#include "ui/Palette.h"
#include "editor/ProgramDescriptionView.h"
#include "ui/SheetDialog.h"
#include "editor/UIBlockSection.h"
#include "editor/UIOperationSection.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// This stays empty until setFunctionSheetFactory is called, and while it is empty no sheet is
// opened.
ProgramView::FunctionSheetFactory& sheetFactory() {
    static ProgramView::FunctionSheetFactory factory;
    return factory;
}

} // namespace

static ProgramView::EmptyPlaceholderFactory& placeholderFactory() {
    static ProgramView::EmptyPlaceholderFactory factory;
    return factory;
}

void ProgramView::setEmptyPlaceholderFactory(EmptyPlaceholderFactory factory) {
    placeholderFactory() = std::move(factory);
}

void ProgramView::setFunctionSheetFactory(FunctionSheetFactory factory) {
    sheetFactory() = std::move(factory);
}

ProgramView::ProgramView(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_header(new ProgramDescriptionView(viewModel, undoManager, this)),
      m_blocks(new UIBlockSection(viewModel, undoManager, this)),
      m_operations(new UIOperationSection(viewModel, undoManager, this)) {
    setAutoFillBackground(true);
    QPalette bg = palette();
    bg.setColor(QPalette::Window, Palette::color("UIBlockBackgroundInFront"));
    setPalette(bg);

    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(16, 14, 16, 0);
    headerRow->addWidget(m_header);
    QFrame* divider = Palette::divider(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(headerRow);
    column->addSpacing(10);
    column->addWidget(divider);
    column->addWidget(m_blocks, 1);
    column->addWidget(m_operations);

    connect(m_viewModel, &ProgramViewModel::functionSheetTypeChanged, this, &ProgramView::followFunctionSheet);
    connect(m_viewModel, &ProgramViewModel::programChanged, this, &ProgramView::followEmptiness);
    followEmptiness();
}

void ProgramView::followEmptiness() {
    const bool empty = m_viewModel->program().statements.isEmpty();
    // The placeholder is created once and inserted at the block section's index with stretch 1,
    // taking that section's place in the column.
    if (empty && !m_placeholder && placeholderFactory()) {
        auto* column = static_cast<QVBoxLayout*>(layout());
        m_placeholder = placeholderFactory()(this);
        column->insertWidget(column->indexOf(m_blocks), m_placeholder, 1);
        m_blocks->hide();
    } else if (!empty && m_placeholder) {
        // Deleting the widget also removes it from the layout, so the block section simply takes
        // its place again.
        delete m_placeholder;
        m_blocks->show();
    }
}

ProgramView::~ProgramView() = default;

void ProgramView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, for example restoring a minimised window, and
    // they do not preload again.
    if (event->spontaneous())
        return;
    preload();
    emit appeared();
}

void ProgramView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The same rule applies on hide: hiding caused by the window system keeps the pipelines
    // loaded.
    if (!event->spontaneous())
        m_viewModel->unloadPipelines();
}

void ProgramView::preload() {
    programLogger().info(QStringLiteral("start preloading"));
    // The callback only logs. On success it receives a null exception_ptr and returns at once.
    m_viewModel->startPreload([](std::exception_ptr error) {
        if (!error)
            return;
        const EvaluationError reason = toEvaluationError(error);
        const LogMetadata console{{QStringLiteral("showInConsole"), QStringLiteral("true")}};
        // The person's stop is what they asked for, not a failure.
        if (reason.errorCase() == EvaluationError::Case::userCancel)
            programLogger().info(QStringLiteral("preloading stopped, ") + reason.fullDescription(), console);
        else
            programLogger().error(QStringLiteral("error when preloading, ") + reason.fullDescription(), console);
    });
}

void ProgramView::followFunctionSheet() {
    const auto type = m_viewModel->functionSheetType();
    if (!type) {
        // The closed sheet may outlive this turn; the next request must not wait for it.
        if (m_functionSheet)
            m_functionSheet->close();
        m_functionSheet = nullptr;
        return;
    }
    // Only one sheet is open at a time, and a repeated request while one is open is ignored.
    if (m_functionSheet || !sheetFactory())
        return;
    m_functionSheet = sheetFactory()(window(), m_viewModel, *type);
}

} // namespace quillmarsh
