/*
 * Implements the program header: an icon button, an eliding title field, and a one-line
 * description with More and Add Description buttons. Edits go into local copies (m_icon, m_desc
 * and the field's text) and reach the view model as named updates carrying the undo stack. The
 * icon is sent at once; title and description go through single-shot 1-second timers, which
 * commitTitle and commitDescription stop before writing. follow runs on programChanged and
 * compares the document against the last-seen values, so only changes made in the document
 * overwrite local state and drop a pending commit.
 */
#include "editor/ProgramDescriptionView.h"

#include "document/ProgramViewModel.h"
#include "ui/IconMap.h"
#include "editor/MarkdownEditor.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"
#include "editor/SymbolPicker.h"
#include "ui/PlainText.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QUndoStack>
#include <QVBoxLayout>

namespace quillmarsh {

QRect TitleField::textRect() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    // The same inner margin QLineEdit keeps around its text.
    return style()->subElementRect(QStyle::SE_LineEditContents, &option, this).marginsRemoved(textMargins()).adjusted(2, 1, -2, -1);
}

QString TitleField::shownText() const {
    // While focused, the full text is shown so the cursor and the selection match what is drawn.
    if (hasFocus())
        return text();
    // Example: a title 300 pixels wide in a 200-pixel text rect is cut at the right and ends in an
    // ellipsis; a title that fits comes back unchanged.
    return fontMetrics().elidedText(text(), Qt::ElideRight, textRect().width());
}

void TitleField::paintEvent(QPaintEvent* event) {
    const QString shown = shownText();
    // When nothing was cut, QLineEdit paints as usual, including the placeholder for an empty
    // title.
    if (shown == text())
        return QLineEdit::paintEvent(event);
    // Not being edited and too wide: the elided text in the field's place (the
    // field draws no frame and no background of its own).
    QPainter painter(this);
    // The Active group is used while enabled and the Disabled group otherwise, matching the
    // colours QLineEdit would pick.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.setFont(font());
    painter.drawText(textRect(), int(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
}

ProgramDescriptionView::ProgramDescriptionView(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_undoManager(undoManager), m_iconButton(new QPushButton(this)),
      m_title(new TitleField(this)), m_descLabel(new QLabel(this)), m_more(new QPushButton(tr("More"), this)),
      m_addDescription(new QPushButton(tr("Add Description"), this)) {
    const Program program = viewModel->program();
    // Local and last-seen copies start out equal, so follow reports nothing until the document
    // itself changes.
    m_icon = m_seenIcon = program.icon;
    m_desc = m_seenDesc = program.description;
    m_seenTitle = program.title;

    m_iconButton->setFixedSize(60, 60);
    m_iconButton->setIconSize(QSize(34, 34));
    m_iconButton->setCursor(Qt::PointingHandCursor);
    m_iconButton->setToolTip(tr("Choose Icon"));
    m_iconButton->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 5px; background: %1; }"
                                               "QPushButton:hover { background: %2; }")
                                    .arg(Palette::color("UIDocumentIconBackgroundColor").name(),
                                         Palette::color("UIDocumentIconBackgroundColor").darker(106).name()));

    QFont titleFont = m_title->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setPlaceholderText(tr("Title"));
    m_title->setFrame(false);
    m_title->setText(program.title);
    m_title->setCursorPosition(0);
    m_title->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    m_title->installEventFilter(this);

    QFont descFont = m_descLabel->font();
    descFont.setPixelSize(14);
    m_descLabel->setFont(descFont);
    m_descLabel->setTextFormat(Qt::PlainText);
    // The Ignored horizontal policy lets the label shrink below its text width instead of widening
    // the header.
    m_descLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette grey = m_descLabel->palette();
    grey.setColor(QPalette::WindowText, Palette::color("gray"));
    m_descLabel->setPalette(grey);
    QFont linkFont = descFont;
    linkFont.setBold(true);
    for (QPushButton* b : {m_more, m_addDescription}) {
        b->setFont(linkFont);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; padding: 0 0 0 8px; }")
                             .arg(Palette::color("blue").name()));
    }
    // Add Description stands alone on the row, so it drops the 8-pixel left padding that separates
    // More from the label.
    m_addDescription->setStyleSheet(m_addDescription->styleSheet().replace(QStringLiteral("0 0 0 8px"), QStringLiteral("0")));

    auto* descRow = new QHBoxLayout;
    descRow->setSpacing(0);
    descRow->addWidget(m_descLabel, 1);
    descRow->addWidget(m_more);
    descRow->addWidget(m_addDescription);
    descRow->addStretch(0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->setContentsMargins(0, 4, 0, 0);
    texts->addWidget(m_title);
    texts->addLayout(descRow);
    texts->addStretch(1);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(m_iconButton, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    setMaximumHeight(76);

    m_titleDebounce.setSingleShot(true);
    // Every start() restarts the countdown, so a commit fires 1000 ms after the last change.
    m_titleDebounce.setInterval(1000);
    m_descDebounce.setSingleShot(true);
    m_descDebounce.setInterval(1000);
    connect(&m_titleDebounce, &QTimer::timeout, this, &ProgramDescriptionView::commitTitle);
    connect(&m_descDebounce, &QTimer::timeout, this, &ProgramDescriptionView::commitDescription);
    // textEdited fires only for user edits and not for setText, so titles applied by follow never
    // start a commit.
    connect(m_title, &QLineEdit::textEdited, this, [this] { m_titleDebounce.start(); });
    connect(m_title, &QLineEdit::returnPressed, this, &ProgramDescriptionView::commitTitle);
    connect(m_iconButton, &QPushButton::clicked, this, &ProgramDescriptionView::openIconPicker);
    // Both open the editor on the next turn of the event loop.
    for (QPushButton* b : {m_more, m_addDescription})
        connect(b, &QPushButton::clicked, this, [this] { QTimer::singleShot(0, this, &ProgramDescriptionView::openMarkdownEditor); });
    connect(m_viewModel, &ProgramViewModel::programChanged, this, &ProgramDescriptionView::follow);
    showIcon();
    showDescription();
}

QString ProgramDescriptionView::titleBinding() const {
    return m_title->text();
}

void ProgramDescriptionView::setIconBinding(const QString& icon) {
    m_icon = icon;
    showIcon();
    // Choosing the icon the document already has sends no update.
    if (icon != m_viewModel->program().icon)
        m_viewModel->updateIcon(icon, QStringLiteral("updateIcon"), m_undoManager);
}

void ProgramDescriptionView::setTitleBinding(const QString& title) {
    m_title->setText(title);
    // setText does not emit textEdited, so the debounce has to be started here.
    m_titleDebounce.start();
}

void ProgramDescriptionView::setDescBinding(const QString& desc) {
    m_desc = desc;
    showDescription();
    // Each editor change restarts the timer, so a burst of typing ends in a single description
    // update after 1 s of rest.
    m_descDebounce.start();
}

void ProgramDescriptionView::commitTitle() {
    // The timer is stopped first so that a Return or focus-out commit is not followed by a second
    // one from the timer.
    m_titleDebounce.stop();
    if (m_title->text() != m_viewModel->program().title)
        m_viewModel->updateTitle(m_title->text(), QStringLiteral("updateTitle"), m_undoManager);
}

void ProgramDescriptionView::commitDescription() {
    m_descDebounce.stop();
    if (m_desc != m_viewModel->program().description)
        m_viewModel->updateDescription(m_desc, QStringLiteral("updateDesc"), m_undoManager);
}

void ProgramDescriptionView::commitPendingEdits() {
    // Only edits still waiting on a timer are committed; with both timers idle, nothing is
    // written.
    if (m_titleDebounce.isActive())
        commitTitle();
    if (m_descDebounce.isActive())
        commitDescription();
}

void ProgramDescriptionView::follow() {
    const Program program = m_viewModel->program();
    // The icon has no debounce, so a document change to it replaces the local icon directly.
    if (program.icon != m_seenIcon) {
        m_seenIcon = m_icon = program.icon;
        showIcon();
    }
    if (program.title != m_seenTitle) {
        m_seenTitle = program.title;
        // If the field already shows the new title, for example after the document took this
        // view's own commit, it is left untouched and the cursor keeps its place.
        if (m_title->text() != program.title) {
            // The document wins, and the pending local title edit is dropped along with its timer.
            m_titleDebounce.stop();
            m_title->setText(program.title);
            showTitleStart();
        }
    }
    if (program.description != m_seenDesc) {
        m_seenDesc = program.description;
        if (m_desc != program.description) {
            m_descDebounce.stop();
            m_desc = program.description;
            showDescription();
        }
    }
}

void ProgramDescriptionView::showIcon() {
    m_iconButton->setIcon(IconMap::icon(m_icon, palette().color(QPalette::WindowText)));
}

void ProgramDescriptionView::showDescription() {
    const bool empty = m_desc.isEmpty();
    m_addDescription->setVisible(empty);
    m_descLabel->setVisible(!empty);
    m_more->setVisible(!empty);
    // The label shows only the first line; the tooltip is built from at most the first 500
    // characters.
    m_descLabel->setText(m_desc.section(QLatin1Char('\n'), 0, 0));
    m_descLabel->setToolTip(PlainText::toolTip(m_desc.left(500)));
}

bool ProgramDescriptionView::eventFilter(QObject* watched, QEvent* event) {
    // Losing focus commits a waiting title at once and returns the text to its start.
    if (watched == m_title && event->type() == QEvent::FocusOut) {
        if (m_titleDebounce.isActive())
            commitTitle();
        showTitleStart();
    }
    return QWidget::eventFilter(watched, event);
}

void ProgramDescriptionView::showTitleStart() {
    // A title longer than the field reads from its beginning while it is not edited.
    if (!m_title->hasFocus())
        m_title->setCursorPosition(0);
}

void ProgramDescriptionView::openMarkdownEditor() {
    // Only one description sheet is open at a time. m_markdownSheet is a QPointer, so it becomes
    // null once the sheet is destroyed, and a new sheet can open after that.
    if (m_markdownSheet)
        return;
    auto* sheet = new SheetDialog(window());
    auto* editor = new MarkdownEditor(m_desc, MarkdownEditor::EditorMode::preview);
    // Every editor change flows through setDescBinding, which updates the label and restarts the
    // debounce.
    connect(editor, &MarkdownEditor::textChanged, this, &ProgramDescriptionView::setDescBinding);
    sheet->setRootPage(editor, tr("Description"));
    m_markdownSheet = sheet;
    sheet->present();
}

void ProgramDescriptionView::openIconPicker() {
    auto* picker = new SymbolPicker(m_icon, window());
    connect(picker, &SymbolPicker::symbolPicked, this, &ProgramDescriptionView::setIconBinding);
    picker->present();
}

} // namespace quillmarsh
