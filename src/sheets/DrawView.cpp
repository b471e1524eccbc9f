/*
 * Lays out the drawing sheet: a bar with undo, redo, save, import, clear and close, then the
 * canvas, then a row of tool buttons, all driven by the view model. Picks in the tool row go to
 * the model, and its toolChanged signal comes back through refreshTools. refreshTools passes the
 * tool to the canvas, relabels the row's buttons and shows or hides them. Save hands the canvas's
 * snapshot to the model, and Clear empties the canvas before it tells the model.
 */
#include "sheets/DrawView.h"

#include "core/Logger.h"
#include "sheets/DrawingCanvas.h"
#include "sheets/PhotoLibraryPicker.h"
#include "ui/NavigationBar.h"
#include "ui/Palette.h"

#include <QAction>
#include <QColorDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// Names for button labels; a value outside the listed cases gives an empty string.
QString inkTypeName(InkType type) {
    switch (type) {
    case InkType::pen:
        return QObject::tr("Pen");
    case InkType::pencil:
        return QObject::tr("Pencil");
    case InkType::marker:
        return QObject::tr("Marker");
    }
    return {};
}

QString toolName(ActiveTool tool) {
    switch (tool) {
    case ActiveTool::ink:
        return QObject::tr("Ink");
    case ActiveTool::eraser:
        return QObject::tr("Eraser");
    case ActiveTool::lasso:
        return QObject::tr("Lasso");
    }
    return {};
}

// An 18x18 round swatch for the Color button. A light gray disc is painted first, then the colour
// over it with a faint outline, so a translucent colour shows as a paler one.
QIcon swatch(const QColor& color) {
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A checker under the colour makes its opacity visible.
    painter.setBrush(QColor(220, 220, 220));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(1, 1, 16, 16));
    painter.setBrush(color);
    painter.setPen(QPen(QColor(0, 0, 0, 60), 1));
    painter.drawEllipse(QRectF(1, 1, 16, 16));
    return QIcon(pixmap);
}

// Expanding blanks between the row's buttons share the spare width. When hidden along with their
// button, they keep the visible buttons evenly spread.
QWidget* spacer(QWidget* parent) {
    auto* space = new QWidget(parent);
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return space;
}

} // namespace

DrawView::DrawView(DrawViewModel* model, QWidget* parent) : QWidget(parent), m_model(model) {
    Q_ASSERT(model);
    setObjectName(QStringLiteral("drawView"));
    setAttribute(Qt::WA_StyledBackground);
    QColor pressed = Palette::color(QStringLiteral("blue"));
    // Blue at 12% for the pressed state. name(QColor::HexArgb) keeps that alpha in the style
    // sheet, which the default name() would drop.
    pressed.setAlphaF(0.12);
    setStyleSheet(QStringLiteral(
        "#drawView { background: %1; }"
        "QPushButton[toolRow=\"true\"] { background: %2; border: 1px solid %3;"
        "  border-radius: 16px; padding: 6px 16px; min-height: 20px; }"
        "QPushButton[toolRow=\"true\"]:hover { border-color: %4; }"
        "QPushButton[toolRow=\"true\"]:pressed { background: %5; }")
                      .arg(Palette::color(QStringLiteral("ListBackground")).name(),
                           Palette::color(QStringLiteral("UIBlockBackgroundInFront")).name(),
                           Palette::color(QStringLiteral("UIBlockBorderColor")).name(),
                           Palette::color(QStringLiteral("blue")).name(), pressed.name(QColor::HexArgb)));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_bar = new NavigationBar(this);
    m_bar->setTitle(tr("Drawing"));
    const std::pair<const char*, QString> barButtons[] = {{"saveButton", tr("Save")},
                                                          {"importButton", tr("Import Picture")},
                                                          {"clearButton", tr("Clear")},
                                                          {"closeButton", tr("Close")}};
    // bar keeps the buttons in the array's order, 0 Save, 1 Import Picture, 2 Clear and 3 Close,
    // and the connections below rely on that order.
    QList<QPushButton*> bar;
    for (const auto& [name, text] : barButtons) {
        QPushButton* button = m_bar->addTrailingButton(text, QLatin1String(name) == QLatin1String("saveButton"));
        button->setObjectName(QLatin1String(name));
        bar << button;
    }
    column->addWidget(m_bar);

    m_canvas = new DrawingCanvas(this);
    // Must come after the canvas is made, because the undo and redo buttons read its history at
    // once.
    addHistoryControls();
    m_canvas->setBackground(model->background());
    m_canvas->setTool(model->currentTool());
    auto* canvasBox = new QHBoxLayout;
    canvasBox->setContentsMargins(20, 20, 20, 0);
    canvasBox->addWidget(m_canvas);
    column->addLayout(canvasBox, 1);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 10, 0, 20);
    row->setSpacing(0);
    m_toolButton = toolRowButton(tr("Tool"), "toolButton");
    m_inkTypeButton = toolRowButton(tr("Ink Type"), "inkTypeButton");
    m_sizeButton = toolRowButton(tr("Size"), "sizeButton");
    m_colorButton = toolRowButton(tr("Color"), "colorButton");
    m_colorButton->setFixedWidth(90);
    m_eraserTypeButton = toolRowButton(tr("Eraser Type"), "eraserTypeButton");
    row->addWidget(spacer(this));
    row->addWidget(m_toolButton);
    // Each ink control gets its own spacer before it. The spacers are kept in m_inkSpacers so that
    // refreshTools can hide each pair together.
    for (QPushButton* inkControl : {m_inkTypeButton, m_sizeButton, m_colorButton}) {
        m_inkSpacers << spacer(this);
        row->addWidget(m_inkSpacers.last());
        row->addWidget(inkControl);
    }
    m_eraserSpacer = spacer(this);
    row->addWidget(m_eraserSpacer);
    row->addWidget(m_eraserTypeButton);
    row->addWidget(spacer(this));
    column->addLayout(row);

    connect(bar[0], &QPushButton::clicked, this, [this] { m_model->save(m_canvas->snapshotImage()); });
    connect(bar[1], &QPushButton::clicked, this, &DrawView::importPicture);
    connect(bar[2], &QPushButton::clicked, this, [this] {
        m_canvas->clearDrawing();
        m_model->clear();
    });
    connect(bar[3], &QPushButton::clicked, model, &DrawViewModel::close);

    connect(m_toolButton, &QPushButton::clicked, this, [this] {
        openChoices(m_toolButton, tr("Tool Type"),
                    {{tr("Ink"), [this] { m_model->setActiveTool(ActiveTool::ink); }},
                     {tr("Eraser"), [this] { m_model->setActiveTool(ActiveTool::eraser); }},
                     {tr("Lasso"), [this] { m_model->setActiveTool(ActiveTool::lasso); }}});
    });
    connect(m_inkTypeButton, &QPushButton::clicked, this, [this] {
        openChoices(m_inkTypeButton, tr("Ink Type"),
                    {{tr("Pen"), [this] { m_model->setInkType(InkType::pen); }},
                     {tr("Pencil"), [this] { m_model->setInkType(InkType::pencil); }},
                     {tr("Marker"), [this] { m_model->setInkType(InkType::marker); }}});
    });
    connect(m_sizeButton, &QPushButton::clicked, this, [this] {
        // Five fixed widths, 10 to 50 in steps of 10, each of which sets the model's size.
        QList<std::pair<QString, std::function<void()>>> sizes;
        for (int size : {10, 20, 30, 40, 50})
            sizes.append({QString::number(size), [this, size] { m_model->setSize(size); }});
        openChoices(m_sizeButton, tr("Size"), sizes);
    });
    connect(m_eraserTypeButton, &QPushButton::clicked, this, [this] {
        openChoices(m_eraserTypeButton, tr("Eraser Type"),
                    {{tr("Bitmap"), [this] { m_model->setEraserType(EraserType::bitmap); }},
                     {tr("Vector"), [this] { m_model->setEraserType(EraserType::vector); }}});
    });
    connect(m_colorButton, &QPushButton::clicked, this, &DrawView::chooseColor);

    connect(model, &DrawViewModel::toolChanged, this, &DrawView::refreshTools);
    connect(model, &DrawViewModel::backgroundChanged, this, [this] { m_canvas->setBackground(m_model->background()); });
    // Sets the labels and visibility for the starting tool before any toolChanged arrives.
    refreshTools();
}

QPushButton* DrawView::toolRowButton(const QString& text, const char* name) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(QLatin1String(name));
    button->setProperty("toolRow", true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

void DrawView::refreshTools() {
    const DrawingTool& tool = m_model->currentTool();
    // The canvas takes its tool from the model here rather than from the picks themselves, so the
    // canvas and the labels change together.
    m_canvas->setTool(tool);
    const bool ink = tool.activeTool == ActiveTool::ink;
    const bool eraser = tool.activeTool == ActiveTool::eraser;
    m_toolButton->setText(tr("Tool: %1").arg(toolName(tool.activeTool)));
    m_toolButton->setToolTip(DrawViewModel::symbolName(tool.activeTool));
    m_inkTypeButton->setText(tr("Ink Type: %1").arg(inkTypeName(tool.inkType)));
    m_sizeButton->setText(tr("Size: %1").arg(tool.width));
    m_colorButton->setIcon(swatch(tool.color));
    // Ink shows Ink Type, Size and Color with their spacers, Eraser shows only Eraser Type, and
    // Lasso leaves just the Tool button.
    for (QWidget* control : {static_cast<QWidget*>(m_inkTypeButton), static_cast<QWidget*>(m_sizeButton),
                             static_cast<QWidget*>(m_colorButton)})
        control->setVisible(ink);
    for (QWidget* space : std::as_const(m_inkSpacers))
        space->setVisible(ink);
    m_eraserTypeButton->setText(tr("Eraser Type: %1")
                                    .arg(tool.eraserType == EraserType::bitmap ? tr("Bitmap") : tr("Vector")));
    m_eraserTypeButton->setVisible(eraser);
    m_eraserSpacer->setVisible(eraser);
}

// Shows a titled menu of choices for a tool-row button. Each entry runs its function when
// triggered, and the menu deletes itself when it closes.
void DrawView::openChoices(QPushButton* anchor, const QString& title,
                           const QList<std::pair<QString, std::function<void()>>>& choices) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("toolDialog"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTitle(title);
    menu->addSection(title);
    for (const auto& [label, choose] : choices)
        connect(menu->addAction(label), &QAction::triggered, this, choose);
    // Opens above the button, like a sheet rising from the tool row.
    const QSize hint = menu->sizeHint();
    // x centres the menu on the button, and y puts its bottom 6 pixels above the button's top. For
    // example, a 200-wide button and a 120-wide menu give x = 40.
    menu->popup(anchor->mapToGlobal(QPoint((anchor->width() - hint.width()) / 2, -hint.height() - 6)));
}

void DrawView::addHistoryControls() {
    QPushButton* undo = m_bar->addLeadingButton(tr("Undo"));
    undo->setObjectName(QStringLiteral("undoButton"));
    QPushButton* redo = m_bar->addLeadingButton(tr("Redo"));
    redo->setObjectName(QStringLiteral("redoButton"));
    // Enables undo and redo from the canvas history, once now and again on each historyChanged.
    const auto follow = [this, undo, redo] {
        undo->setEnabled(m_canvas->canUndo());
        redo->setEnabled(m_canvas->canRedo());
    };
    follow();
    connect(m_canvas, &DrawingCanvas::historyChanged, this, follow);
    connect(undo, &QPushButton::clicked, m_canvas, &DrawingCanvas::undo);
    connect(redo, &QPushButton::clicked, m_canvas, &DrawingCanvas::redo);

    auto* undoAction = new QAction(tr("Undo"), this);
    undoAction->setShortcuts(QKeySequence::Undo);
    // The shortcuts work only while focus is in this view or one of its children, so they do not
    // fire for widgets outside it.
    undoAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(undoAction, &QAction::triggered, m_canvas, &DrawingCanvas::undo);
    auto* redoAction = new QAction(tr("Redo"), this);
    redoAction->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    redoAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(redoAction, &QAction::triggered, m_canvas, &DrawingCanvas::redo);
    addActions({undoAction, redoAction});
}

void DrawView::chooseColor() {
    // Starts at the model's colour and allows alpha. open() does not block, only an accepted
    // choice reaches setColor through colorSelected, and the dialog deletes itself when it closes.
    auto* dialog = new QColorDialog(m_model->color(), this);
    dialog->setObjectName(QStringLiteral("colorDialog"));
    dialog->setWindowTitle(tr("Color"));
    dialog->setOption(QColorDialog::ShowAlphaChannel);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QColorDialog::colorSelected, m_model, &DrawViewModel::setColor);
    dialog->open();
}

void DrawView::importPicture() {
    // A guarded pointer, because the picker's callback may run after the model is gone; in that
    // case it only logs.
    QPointer<DrawViewModel> model = m_model;
    auto* picker = new PhotoLibraryPicker(
        1,
        [model](const std::optional<QList<QImage>>& pictures, const std::optional<EvaluationError>& failure) {
            // A failure is logged and shown in the console, but the model is still told, with
            // whatever pictures came back.
            if (failure)
                Logger(QStringLiteral("Global"))
                    .error(QStringLiteral("error when importing a picture: ") + failure->message(),
                           {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
            if (model)
                model->importFinished(pictures);
        },
        this);
    // The picker is a child of this view and is destroyed with it.
    picker->start();
}

} // namespace quillmarsh
