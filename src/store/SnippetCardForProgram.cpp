/*
 * Builds the card for one store program and keeps its texts fitted to whatever width it gets. The
 * constructor lays out the header row, the date row and the description box, then fills the texts
 * once. Card resizes, and resizes or font changes of the description label (seen through the event
 * filter), redo the eliding and the three-line fit. Each show not sent by the window system asks
 * the store client for the author's profile, and a successful answer replaces the name and emits
 * userChanged. "More" opens a sheet with the whole description rendered as Markdown, and closing
 * that sheet resets the sheet type so "More" works again.
 */
#include "store/SnippetCardForProgram.h"

#include "ui/IconMap.h"
#include "ui/MarkdownView.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"
#include "online/AuthenticationViewModel.h"
#include "online/StoreProgramClient.h"
#include "online/FutureCallbacks.h"
#include "store/DownloadButton.h"
#include "store/StoreWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// How many lines the description is cut to. descriptionLines stops after this many, and
// fitDescription sizes the label for exactly this many.
constexpr int kDescriptionLines = 3;
// Inner padding of the description box in pixels. It is the label's margin and also the "More"
// button's right and bottom padding, so the button's text sits on the last line's baseline area
// and its right edge matches the text's.
constexpr int kDescriptionPadding = 10;

// A copy of the base font with a pixel size and weight; setPixelSize replaces any point size the
// base font had.
QFont sizedFont(const QFont& base, int pixels, bool bold) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

} // namespace

SnippetCardForProgram::SnippetCardForProgram(const QuillMarshProgramResponseDataPayload& program, QWidget* parent)
    : QFrame(parent), m_program(program), m_title(new QLabel(this)), m_author(new QLabel(this)),
      m_description(new QLabel(this)), m_more(new QPushButton(tr("More"), this)),
      m_download(new DownloadButton(program.programTitle, program.programDownloadKey, false, this)),
      m_body(new QWidget(this)) {
    // The card background is the palette blue at 10% opacity; the alpha goes into the stylesheet
    // as the 0–1 fraction rgba() accepts.
    QColor tint = Palette::color("blue");
    tint.setAlphaF(0.1);
    setObjectName(QStringLiteral("programCard"));
    setStyleSheet(QStringLiteral("#programCard { background: rgba(%1,%2,%3,%4); border-radius: 10px; }")
                      .arg(tint.red())
                      .arg(tint.green())
                      .arg(tint.blue())
                      .arg(tint.alphaF()));

    // Icons are tinted with the window text colour and rendered at the device pixel ratio so they
    // match the labels and stay sharp on high-density screens.
    const QColor primary = palette().color(QPalette::WindowText);
    auto* icon = new QLabel(m_body);
    icon->setPixmap(IconMap::pixmap(program.programIcon, 32, primary, devicePixelRatioF()));
    icon->setFixedSize(36, 36);
    m_title->setFont(sizedFont(font(), 18, true));
    // Plain text, so titles and names from the store are never read as rich text.
    m_title->setTextFormat(Qt::PlainText);
    auto* authorIcon = new QLabel(m_body);
    authorIcon->setPixmap(IconMap::pixmap(QStringLiteral("person.fill"), 14, primary, devicePixelRatioF()));
    m_author->setTextFormat(Qt::PlainText);
    auto* authorRow = new QHBoxLayout;
    authorRow->setSpacing(4);
    authorRow->addWidget(authorIcon);
    authorRow->addWidget(m_author, 1);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(m_title);
    titles->addLayout(authorRow);
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(titles, 1);
    top->addWidget(m_download, 0, Qt::AlignVCenter);

    // Dates exactly as the store sends them.
    auto* dates = new QHBoxLayout;
    // Both date labels take stretch 1 and so share the row equally.
    dates->addWidget(StoreWidgets::symbolLabel(QStringLiteral("calendar.badge.clock"), program.createAt, "gray", m_body), 1);
    dates->addWidget(
        StoreWidgets::symbolLabel(QStringLiteral("arrow.triangle.2.circlepath"), program.updateAt, "gray", m_body), 1);

    // The description box: three lines of plain text with "More" in its
    // bottom-right corner. The button stands beside the third line only, and
    // that line is cut short before it, so no text runs under the button.
    auto* box = new QFrame(m_body);
    box->setObjectName(QStringLiteral("descriptionBox"));
    box->setStyleSheet(QStringLiteral("#descriptionBox { background: white; border-radius: 10px; }"));
    // The label was created in the initializer list with the card as parent; it is moved into the
    // box here.
    m_description->setParent(box);
    m_description->setTextFormat(Qt::PlainText);
    // No wrapping, because descriptionLines already inserts the line breaks and the label must not
    // re-wrap them.
    m_description->setWordWrap(false);
    m_description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_description->setFont(sizedFont(font(), 14, false));
    m_description->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::color("gray", Palette::Scheme::light).name()));
    m_description->setContentsMargins(kDescriptionPadding, kDescriptionPadding, kDescriptionPadding, kDescriptionPadding);
    // The lines are fitted to whatever width the card gets.
    m_description->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Lets eventFilter refit the text when the label itself resizes or changes font, for example
    // when a style changes its font after construction.
    m_description->installEventFilter(this);
    m_more->setParent(box);
    m_more->setFont(sizedFont(font(), 14, true));
    m_more->setCursor(Qt::PointingHandCursor);
    auto* boxLayout = new QGridLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->addWidget(m_description, 0, 0);
    // Same grid cell as the description, aligned bottom-right, so the button overlaps the label's
    // corner instead of taking a column of its own.
    boxLayout->addWidget(m_more, 0, 0, Qt::AlignRight | Qt::AlignBottom);
    connect(m_more, &QPushButton::clicked, this, [this] {
        // Deferred by a zero timer so the sheet is created after the click signal has been
        // delivered, not from inside it.
        QTimer::singleShot(0, this, [this] { setSheetType(SnippetCardForProgramType::markdownPreview); });
    });

    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(10, 10, 10, 10);
    column->addLayout(top);
    column->addWidget(Palette::divider(m_body));
    column->addLayout(dates);
    column->addWidget(Palette::divider(m_body));
    column->addWidget(box);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_body);
    // Tab follows the card from top to bottom: the download button stands above "More".
    QWidget::setTabOrder(m_download, m_more);
    // First fill. The width may not be final yet; resizeEvent runs this again.
    refreshTexts();
}

void SnippetCardForProgram::setBottomPadding(int points) {
    // layout() is the outer layout built in the constructor; only its bottom margin changes.
    layout()->setContentsMargins(0, 0, 0, points);
}

QString SnippetCardForProgram::authorName() const {
    // m_user is empty until a profile lookup succeeds.
    return m_user ? m_user->displayName : QStringLiteral("Anonymous");
}

void SnippetCardForProgram::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring a minimised window. Only
    // shows that the application triggers fetch the profile again.
    if (!event->spontaneous())
        fetchAuthor();
}

void SnippetCardForProgram::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    refreshTexts();
}

void SnippetCardForProgram::fetchAuthor() {
    // The reply may arrive after the card is deleted; the QPointer turns null then and the handler
    // returns.
    QPointer<SnippetCardForProgram> self(this);
    // A failed lookup is dropped: the author stays as shown.
    onFinished(
        StoreProgramClient::shared().fetchUserProfile(m_program.programAuthor), this,
        [self](const QuillMarshUserPostResponseDataPayload& user) {
            if (!self)
                return;
            self->m_user = user;
            self->refreshTexts();
            emit self->userChanged();
        },
        [](std::exception_ptr) {});
}

void SnippetCardForProgram::refreshTexts() {
    // Width left for the title beside the icon and the download button, never under 80. Example:
    // card 400 wide, button hint 90 → 400 − 36 − 90 − 60 = 214.
    const int textWidth = qMax(80, width() - 36 - m_download->sizeHint().width() - 60);
    StoreWidgets::setElidedText(m_title, m_program.programTitle, textWidth);
    // The author gets 18 px less for the 14 px person icon plus the row's 4 px spacing.
    StoreWidgets::setElidedText(m_author, authorName(), textWidth - 18);
    fitDescription();
}

QString SnippetCardForProgram::descriptionLines(const QString& text, const QFont& font, int width,
                                                int lastLineWidth) {
    // Wrapped at words into full lines; the last one is as wide as the button leaves and ends in "…"
    // when the text goes on.
    const QFontMetrics metrics(font);
    // QTextLayout only finds where each line breaks; the line texts are cut from the string by
    // each line's start and length.
    QTextLayout layout(text, font);
    QTextOption option;
    // A word longer than a line is broken anywhere instead of running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (int i = 0; i < kDescriptionLines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The last line is not cut at its break. The whole rest of the text is elided to
        // lastLineWidth, so leftover text ends in "…".
        if (i == kDescriptionLines - 1) {
            // qMax keeps the width positive when the button is wider than the label.
            line.setLineWidth(qMax(1, lastLineWidth));
            lines << metrics.elidedText(text.mid(line.textStart()), Qt::ElideRight, qMax(0, lastLineWidth));
            break;
        }
        line.setLineWidth(qMax(1, width));
        // Trimming drops the space left at the break.
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // Text that fits in two lines yields two lines and one newline, because createLine returns an
    // invalid line on the third pass.
    return lines.join(QLatin1Char('\n'));
}

void SnippetCardForProgram::fitDescription() {
    // Measured as the label draws its lines (each one's height is rounded up),
    // with the font the label finally has: the style may change it after construction.
    const QFontMetrics metrics = m_description->fontMetrics();
    // Height of one line. "Xg" has both a capital and a descender.
    const int lineHeight = metrics.boundingRect(QStringLiteral("Xg")).height();
    // Three lines measured the way the label draws them. This can differ from 3 × lineHeight by
    // rounding.
    const int linesHeight = metrics.boundingRect(QRect(0, 0, 1000, 1000), Qt::AlignLeft | Qt::AlignTop,
                                                 QStringList(kDescriptionLines, QStringLiteral("Xg")).join('\n'))
                                .height();
    // The fixed height and the button style are reset only when the measured height changes, not
    // on every width change.
    if (linesHeight != m_linesHeight) {
        m_linesHeight = linesHeight;
        // Lines plus top and bottom padding. Example: linesHeight 51 → 51 + 2 × 10 = 71.
        m_description->setFixedHeight(linesHeight + 2 * kDescriptionPadding);
        // As tall as the last line and the padding below it.
        m_more->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: none;"
                                             " border-radius: 10px; padding: 0px %2px %2px %3px; min-height: %4px; }")
                                  .arg(Palette::color("blue").name())
                                  .arg(kDescriptionPadding)
                                  .arg(kDescriptionPadding + 8)
                                  .arg(lineHeight));
    }
    // Width inside the margins. Example: a 300 px label with 10 px margins gives 280.
    const int width = m_description->contentsRect().width();
    // The button's box covers the end of the last line, up to the box's own padding.
    const int lastLineWidth = width - (m_more->sizeHint().width() - kDescriptionPadding);
    m_description->setText(
        descriptionLines(m_program.programDescription.simplified(), m_description->font(), width, lastLineWidth));
}

bool SnippetCardForProgram::eventFilter(QObject* watched, QEvent* event) {
    // Only the description label is watched. Every event is still passed on unchanged.
    if (watched == m_description && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
        fitDescription();
    return QFrame::eventFilter(watched, event);
}

void SnippetCardForProgram::setSheetType(std::optional<SnippetCardForProgramType> type) {
    // Asking for the type already set does nothing, so repeated clicks do not stack sheets.
    if (type == m_sheetType)
        return;
    m_sheetType = type;
    // nullopt closes the open sheet. m_sheet becomes null once the sheet is deleted.
    if (!type) {
        if (m_sheet)
            m_sheet->close();
        return;
    }
    auto* sheet = new SheetDialog(this);
    // The sheet is deleted when closed, which clears the QPointer in m_sheet.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* view = new MarkdownView(sheet);
    // The sheet shows the full description as Markdown, not the simplified text used on the card.
    view->setMarkdownText(m_program.programDescription);
    view->document()->setDocumentMargin(20);
    sheet->setRootPage(view, QString());
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // The type is cleared only if this sheet is still the current one or none is, so an older
        // sheet finishing cannot reset the state of a newer one.
        if (m_sheet == sheet || !m_sheet)
            m_sheetType = std::nullopt;
    });
    m_sheet = sheet;
    sheet->present();
}

} // namespace quillmarsh
