/*
 * Builds the scrolling edit page for one block. A vertical column holds the header, an optional
 * error banner, a settings card chosen once by block type, the annotation and declaration cards,
 * and a trailing stretch. The cards are thrown away and built again from the model on every
 * expressionChanged or editModesChanged. The banner is rebuilt on expression changes and on the
 * section's error changes. Sub-pages go onto the SheetDialog set by presentIn; before that they
 * are deleted. installFactories registers this view as the editor that other sections open.
 */
#include "blocks/BlockEditorView.h"

#include "blocks/AnnotationChip.h"
#include "blocks/Card.h"
#include "blocks/CardForDownload.h"
#include "blocks/CardForModel.h"
#include "blocks/CardForPrint.h"
#include "blocks/CardForTextRecognition.h"
#include "blocks/CardForURLSchema.h"
#include "blocks/DataTypeChooserView.h"
#include "blocks/DeclarationCell.h"
#include "ui/SymbolButton.h"
#include "editor/ErrorMessageBlock.h"
#include "editor/OperationSearchingView.h"
#include "ui/SheetDialog.h"
#include "editor/TagForVariable.h"
#include "editor/UIBlockSection.h"
#include "editor/UIOperationSection.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "editor/TypeIcons.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// A 64x64 rounded tile with the symbol drawn in a 36x36 square centred by 14-pixel insets (14 + 36
// + 14 = 64).
class IconTile final : public QWidget {
public:
    IconTile(QString symbol, QWidget* parent) : QWidget(parent), m_symbol(std::move(symbol)) { setFixedSize(64, 64); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::color(QStringLiteral("UIBlockBackgroundInBack")));
        p.drawRoundedRect(QRectF(rect()), 10, 10);
        IconMap::paint(&p, QRectF(14, 14, 36, 36), m_symbol, palette().color(QPalette::WindowText));
    }

private:
    QString m_symbol;
};

// Fills every unset field with a default so the model card always gets complete values; an unset
// seed becomes 1 and an unset step count becomes 50.
ModelSettings modelSettingsOf(const Expression& e) {
    ModelSettings s;
    s.url = e.url.value_or(QString());
    s.modelType = e.modelType.value_or(ModelType::vanilla);
    s.saliencyType = e.saliencyType.value_or(SaliencyType::disabled);
    s.showConfirmer = e.showConfirmer.value_or(false);
    s.confidenceThreshold = e.confidenceThreshold.value_or(0.9);
    s.seed = e.seed.value_or(1);
    s.guidanceScale = e.guidanceScale.value_or(7.5);
    s.numInferenceSteps = e.numInferenceSteps.value_or(50);
    s.disableSafety = e.disableSafety.value_or(false);
    s.numberOfImages = e.numberOfImages.value_or(1);
    s.strength = e.strength.value_or(0.6);
    return s;
}

// The single factory shared by every view. It stays empty until setJavascriptCardFactory is
// called, and while empty JavaScript blocks get no settings card.
BlockEditorView::JavascriptCardFactory& javascriptCardFactory() {
    static BlockEditorView::JavascriptCardFactory factory;
    return factory;
}

} // namespace

BlockEditorView::BlockEditorView(Expression expression, bool showEditModeForInputCard,
                                 bool showEditModeForOutputCard, UIBlockSection::BannerSource banner,
                                 QString saveButtonText,
                                 BlockEditorModel::Callback callback, QString textEditing,
                                 bool showEditModeForDeclarationCard, QWidget* parent)
    : QScrollArea(parent),
      m_model(new BlockEditorModel(std::move(expression), std::move(saveButtonText), std::move(callback),
                                   showEditModeForInputCard, showEditModeForOutputCard,
                                   showEditModeForDeclarationCard, this)),
      m_textEditing(std::move(textEditing)), m_bannerSource(std::move(banner)),
      m_save(new QPushButton(m_model->saveButtonText(), this)) {
    // The column keeps this order: header at index 0, banner at index 1, settings card, then the
    // stretch. Each card rebuild is inserted just above the stretch.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No Tab stop of its own, where typing would change nothing: Tab goes from
    // control to control, and the area scrolls the focused one into view.
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, Palette::color(QStringLiteral("ListBackground")));
    setPalette(background);
    // The viewport paints nothing, so the area's list background shows through.
    viewport()->setAutoFillBackground(false);

    m_save->setFlat(true);
    m_save->setCursor(Qt::PointingHandCursor);
    QFont bold = m_save->font();
    bold.setBold(true);
    m_save->setFont(bold);
    m_save->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 8px; }")
                              .arg(Palette::color(QStringLiteral("blue")).name()));
    m_save->hide(); // shown in the sheet's navigation bar

    auto* column = new QWidget;
    column->setAutoFillBackground(false);
    m_column = new QVBoxLayout(column);
    m_column->setContentsMargins(16, 16, 16, 16);
    m_column->setSpacing(12);
    m_column->addWidget(buildHeader());
    // Runs while the header is the only item, so the first banner lands at index 1 directly under
    // it.
    refreshBanner();
    m_settingsCard = buildSettingsCard();
    if (m_settingsCard)
        m_column->addWidget(m_settingsCard);
    m_column->addStretch(1);
    setWidget(column);

    connect(m_save, &QPushButton::clicked, this, &BlockEditorView::save);
    // Both are connected to expressionChanged, so every commit rebuilds the cards and the banner
    // alike.
    connect(m_model, &BlockEditorModel::expressionChanged, this, &BlockEditorView::rebuildCards);
    connect(m_model, &BlockEditorModel::expressionChanged, this, &BlockEditorView::refreshBanner);
    // Error changes are followed only when the banner source names a section.
    if (const UIBlockSection* section = m_bannerSource.section())
        connect(section, &UIBlockSection::blockErrorsChanged, this, &BlockEditorView::refreshBanner);
    connect(m_model, &BlockEditorModel::editModesChanged, this, &BlockEditorView::rebuildCards);
    // The first build comes after the connections, so later commits and mode changes rebuild the
    // cards.
    rebuildCards();
}

QWidget* BlockEditorView::buildHeader() {
    const FormConfig config = m_model->formConfig();
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new IconTile(astTypeIcon(m_model->expression().type), header));
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(config.title);
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setPixelSize(24);
    titleFont.setBold(true);
    title->setFont(titleFont);
    texts->addWidget(title);
    texts->addWidget(Card::secondaryLabel(config.desc));
    row->addLayout(texts, 1);
    return header;
}

// Built once in the constructor and never rebuilt on commits, so the card keeps its own field
// state. Each card writes back through a lambda that holds the model pointer. Types without a case
// get no card.
QWidget* BlockEditorView::buildSettingsCard() {
    const Expression& e = m_model->expression();
    BlockEditorModel* m = m_model;
    switch (e.type) {
    case ASTType::evalVNRecognizeTextFunctionCallExpression: {
        auto* card = new CardForTextRecognition(
            e.showConfirmer.value_or(false), e.confidenceThreshold.value_or(0.9), e.languages.value_or(QStringList()),
            [m](bool s, double t, const QStringList& l) { m->applyTextRecognitionSettings(s, t, l); });
        // Only the text-recognition card can push pages of its own onto the sheet.
        connect(card, &CardForTextRecognition::pushRequested, this, &BlockEditorView::push);
        return card;
    }
    case ASTType::evalCoreMLFunctionCallExpression:
        return new CardForModel(modelSettingsOf(e), [m](const ModelSettings& s) {
            m->applyModelSettings(s.url, s.modelType, s.saliencyType, s.showConfirmer, s.confidenceThreshold, s.seed,
                                  s.guidanceScale, s.numInferenceSteps, s.disableSafety, s.numberOfImages,
                                  s.strength);
        });
    case ASTType::evalJavascriptCoreFunctionCallExpression:
        if (!javascriptCardFactory())
            return nullptr;
        return javascriptCardFactory()(e, [m](std::optional<CodeEditMode> mode, std::optional<QByteArray> code,
                                              std::optional<QByteArray> codePack) {
            m->applyJavascriptEdit(mode, std::move(code), std::move(codePack));
        });
    case ASTType::printFunctionCallExpression:
        return new CardForPrint(e.printOptions, [m](std::optional<PrintOptions> o) { m->applyPrintOptions(o); });
    case ASTType::evalURLSchemaOpenerFunctionCallExpression:
        return new CardForURLSchema(e.url.value_or(QString()), [m](const QString& url) { m->applyURL(url); });
    case ASTType::evalDownloadOutputFunctionCallExpression:
        return new CardForDownload(e.fileNamePrefix.value_or(QStringLiteral("Untitled")),
                                   [m](const QString& prefix) { m->applyFileNamePrefix(prefix); });
    default:
        return nullptr;
    }
}

// Shows a checkmark while the mode is on and a pencil while it is off; flip decides what the click
// changes.
QWidget* BlockEditorView::editToggle(bool on, std::function<void()> flip) {
    auto* toggle = new SymbolButton(on ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("pencil.circle.fill"),
                                    32);
    toggle->setToolTip(on ? tr("Done") : tr("Edit"));
    connect(toggle, &QToolButton::clicked, this, std::move(flip));
    return toggle;
}

QWidget* BlockEditorView::annotationCard(AnnotationList list, const QString& icon, const QString& title) {
    const FormConfig config = m_model->formConfig();
    auto* buttons = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 10, 0);
    if (m_model->showsEditToggle(list)) {
        const bool on = m_model->editMode(list);
        // `on` is captured at build time. This holds because every mode change rebuilds the cards,
        // so no toggle outlives the value it captured.
        buttonRow->addWidget(editToggle(on, [this, list, on] { m_model->setEditMode(list, !on); }));
    }
    if (m_model->showsAddButton(list)) {
        auto* add = new SymbolButton(QStringLiteral("plus.circle.fill"), 32);
        add->setToolTip(tr("Add"));
        buttonRow->addWidget(add);
        // Each press opens a new chooser page. A choice adds the annotation to this list, and a
        // dismiss request pops the page.
        connect(add, &QToolButton::clicked, this, [this, list] {
            auto* chooser = new DataTypeChooserView(
                m_model->categories(list), [this, list](const TypeAnnotion& a) { m_model->addAnnotation(a, list); });
            connect(chooser, &DataTypeChooserView::dismissRequested, this, &BlockEditorView::pop);
            push(chooser, QString());
        });
    }

    auto* chips = new QWidget;
    auto* chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(12, 8, 12, 12);
    // Computed once, so all chips in a list share one look.
    const BlockEditorModel::ChipLook look = m_model->chipLook(list);
    for (const TypeAnnotion& annotation : annotationList(m_model->expression(), list)) {
        auto* chip = new AnnotationChip(annotation, look);
        chipRow->addWidget(chip);
        // The chip's own look picks the action; clicks on plain chips do nothing.
        connect(chip, &AnnotationChip::clicked, this, [this, chip, list] {
            if (chip->look() == BlockEditorModel::ChipLook::deletable)
                m_model->deleteAnnotation(chip->annotation(), list);
            else if (chip->look() == BlockEditorModel::ChipLook::declarable)
                m_model->declareVariable(chip->annotation());
        });
    }
    chipRow->addStretch(1);
    const QString desc = list == AnnotationList::params ? config.inputDesc : config.outputDesc;
    return new Card(icon, title, desc, buttons, chips);
}

QWidget* BlockEditorView::declarationCard() {
    const bool editMode = m_model->declarationEditMode();
    QWidget* toggle = nullptr;
    // The toggle appears only when the configuration allows declarations to be edited; otherwise
    // the card has no button.
    if (m_model->formConfig().isVariableDeclarationEditable) {
        toggle = editToggle(editMode, [this] { toggleDeclarationEditMode(); });
        toggle->setContentsMargins(0, 0, 10, 0);
    }
    auto* content = new QWidget;
    const QList<BlockEditorModel::Declaration> declarations = m_model->declarations();
    // With no declarations, a hint replaces the grid.
    if (declarations.isEmpty()) {
        auto* hint = new QHBoxLayout(content);
        hint->setContentsMargins(12, 10, 12, 14);
        auto* icon = new QLabel;
        icon->setPixmap(IconMap::pixmap(QStringLiteral("hand.tap"), 16, Palette::color("SecondaryTextColor"),
                                        devicePixelRatioF()));
        hint->addWidget(icon);
        auto* text = Card::secondaryLabel(tr("Press Edit Button to Select"));
        QFont font = text->font();
        font.setPixelSize(16);
        text->setFont(font);
        hint->addWidget(text);
        hint->addStretch(1);
    } else {
        auto* grid = new QGridLayout(content);
        grid->setContentsMargins(12, 8, 12, 12);
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(8);
        // Cells fill two columns row by row via i / 2 and i % 2. Five declarations use rows 0 to
        // 2, and the fifth sits alone in column 0.
        for (int i = 0; i < declarations.size(); ++i) {
            const QString name = declarations[i].name;
            // A refused name (empty or taken) leaves the block as it was; the
            // rebuild that follows the mode change shows the old name again.
            auto* cell = new DeclarationCell(declarations[i], editMode,
                                             [this, name](const QString& to) { m_model->changeVariableName(name, to); });
            // Tracked so that toggling the mode and saving can reach the cells' typed names.
            m_cells << cell;
            grid->addWidget(cell, i / 2, i % 2);
            // A removal goes straight to the model, and the resulting commit rebuilds this card.
            connect(cell, &DeclarationCell::removeRequested, m_model, &BlockEditorModel::removeDeclaration);
        }
        grid->setColumnStretch(0, 1);
        grid->setColumnStretch(1, 1);
    }
    return new Card(QStringLiteral("arrow.left"), tr("Variable Declarations"), tr("declare variables in context"),
                    toggle, content);
}

void BlockEditorView::toggleDeclarationEditMode() {
    const bool editMode = m_model->declarationEditMode();
    // Ends any name editing, then delivers edited names before the mode flips.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    // Works on a copy because a delivered rename commits, and the synchronous rebuild clears
    // m_cells. Cells already destroyed are skipped through QPointer.
    const QList<QPointer<DeclarationCell>> cells = m_cells;
    for (const QPointer<DeclarationCell>& cell : cells) {
        if (cell)
            cell->setEditMode(!editMode);
    }
    // The mode flip then rebuilds the cards in the new mode.
    m_model->setDeclarationEditMode(!editMode);
}

void BlockEditorView::save() {
    // A name still being typed is handed over too; the edit mode stays as it is.
    if (m_model->declarationEditMode()) {
        // Copied for the same reason as in toggleDeclarationEditMode. Only names that differ are
        // sent, and the model ignores refused ones.
        const QList<QPointer<DeclarationCell>> cells = m_cells;
        for (const QPointer<DeclarationCell>& cell : cells) {
            if (cell && cell->tag() && cell->tag()->textEditing() != cell->name())
                m_model->changeVariableName(cell->name(), cell->tag()->textEditing());
        }
    }
    m_model->save();
}

void BlockEditorView::rebuildCards() {
    // The old cards may be running the very signal that asked for this rebuild.
    if (m_cards) {
        // Hidden at once so the old cards vanish before they are deleted on a later pass.
        m_cards->hide();
        m_cards->deleteLater();
    }
    // The old cells belong to the old cards, so none of them may be reached after this point.
    m_cells.clear();
    m_cards = new QWidget;
    auto* layout = new QVBoxLayout(m_cards);
    layout->setContentsMargins(0, 8, 10, 10); // room for the cards' shadows
    layout->setSpacing(24);
    const FormConfig config = m_model->formConfig();
    // The declaration card appears only together with the output card.
    if (config.shoudDisplayInput)
        layout->addWidget(annotationCard(AnnotationList::params, QStringLiteral("arrow.down"), tr("Input")));
    if (config.shoudDisplayOutput) {
        layout->addWidget(annotationCard(AnnotationList::returnType, QStringLiteral("arrow.up"), tr("Output")));
        layout->addWidget(declarationCard());
    }
    // count() - 1 is the trailing stretch, so the new cards go just above it, below the settings
    // card.
    m_column->insertWidget(m_column->count() - 1, m_cards);
}

void BlockEditorView::refreshBanner() {
    // Builds the replacement first. With no source, or when the source returns null, the old
    // banner is simply removed.
    QWidget* next = m_bannerSource ? m_bannerSource(m_model->expression()) : nullptr;
    if (m_banner) {
        m_column->removeWidget(m_banner);
        m_banner->hide();
        m_banner->deleteLater();
    }
    m_banner = next;
    if (m_banner)
        m_column->insertWidget(1, m_banner); // below the header
}

// Returns only the cells that still exist.
QList<DeclarationCell*> BlockEditorView::declarationCells() const {
    QList<DeclarationCell*> cells;
    for (const QPointer<DeclarationCell>& cell : m_cells) {
        if (cell)
            cells << cell.data();
    }
    return cells;
}

void BlockEditorView::presentIn(SheetDialog* sheet) {
    m_sheet = sheet;
    // The save button is shown only once it is handed to the sheet as a navigation-bar item.
    m_save->show();
    sheet->push(this, QString(), {m_save});
}

void BlockEditorView::push(QWidget* page, const QString& title) {
    // With no sheet, a pushed page has nowhere to go and is deleted later.
    if (m_sheet)
        m_sheet->push(page, title);
    else
        page->deleteLater();
}

void BlockEditorView::pop() {
    if (m_sheet)
        m_sheet->pop();
}

// Affects every view built afterwards, since the factory is shared.
void BlockEditorView::setJavascriptCardFactory(JavascriptCardFactory factory) {
    javascriptCardFactory() = std::move(factory);
}

void BlockEditorView::installFactories() {
    // One opener serves both the block section and the operation sheet. Editors opened this way
    // start with the input, output and declaration edit modes all off.
    const UIBlockSection::BlockEditorFactory open = [](SheetDialog* sheet, const Expression& expression,
                                                       UIBlockSection::BannerSource banner,
                                                       const QString& saveButtonText,
                                                       std::function<void(const Expression&)> callback) {
        auto* view =
            new BlockEditorView(expression, false, false, std::move(banner), saveButtonText, std::move(callback));
        view->presentIn(sheet);
    };
    UIBlockSection::setBlockEditorFactory(open);
    UIOperationSection::setSheetFactory(UIOperationSection::SheetType::operation,
                                        [open](const UIOperationSection::SheetContext& context) -> QDialog* {
                                            return OperationSearchingView::present(context.parent, QString(),
                                                                                   context.addOperation, open);
                                        });
}

} // namespace quillmarsh
