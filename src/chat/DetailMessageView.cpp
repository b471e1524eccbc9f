/*
 * Builds the scrollable detail page for one message: a titled card for each non-empty payload, one
 * for the content, an untitled card with the sent date, and a card holding the Copy button. Every
 * card goes through addSection, which also records its title, so sectionTitles lists the cards in
 * page order, with an empty entry for the date card. A text that the bubble would cut
 * (LineLimitView::boundedPart shorter than the text) is shown whole in a read-only plain-text
 * editor, reflowed by inShortBlocks; shorter texts go in a selectable label. Copy puts copiedText
 * on the clipboard.
 */
#include "chat/DetailMessageView.h"

#include "chat/LineLimitView.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// A text longer than a bubble shows goes into a view that lays out only the
// blocks on screen; blocks are kept short, so that a reply of one endless
// paragraph costs no more than one of many lines.
constexpr qsizetype blockCharacters = 2000;

// The bubble's bound picks the widget, so any text a bubble cut is shown whole here; the editor
// gets a 360-pixel minimum height and a transparent background so the card colour shows through.
QWidget* selectableText(const QString& text) {
    if (LineLimitView::boundedPart(text).size() < text.size()) {
        auto* view = new QPlainTextEdit;
        view->setObjectName(QStringLiteral("longText"));
        view->setReadOnly(true);
        view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        view->setFrameShape(QFrame::NoFrame);
        view->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
        view->setMinimumHeight(360);
        view->setPlainText(DetailMessageView::inShortBlocks(text));
        return view;
    }
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// An absent payload and an empty one both get no section.
bool present(const std::optional<QString>& text) { return text && !text->isEmpty(); }

} // namespace

DetailMessageView::DetailMessageView(std::optional<QString> payloadBefore, std::optional<QString> payloadAfter,
                                     QString contentMessage, QDateTime sentDate, QWidget* parent)
    : QWidget(parent), m_payloadBefore(std::move(payloadBefore)), m_payloadAfter(std::move(payloadAfter)),
      m_contentMessage(std::move(contentMessage)), m_sentDate(std::move(sentDate)),
      m_copy(new QPushButton(IconMap::icon(QStringLiteral("doc.on.doc"), Palette::color(QStringLiteral("blue"))), tr("Copy"))) {
    setObjectName(QStringLiteral("detailMessageView"));
    auto* page = new QWidget;
    auto* form = new QVBoxLayout(page);
    form->setContentsMargins(20, 16, 20, 16);
    form->setSpacing(6);
    // Sections are added in page order and m_sections follows it, e.g. "Payload Before",
    // "Content", "", "Actions" when only the first payload is present.
    if (present(m_payloadBefore))
        addSection(form, tr("Payload Before"), selectableText(*m_payloadBefore));
    addSection(form, tr("Content"), selectableText(m_contentMessage));
    if (present(m_payloadAfter))
        addSection(form, tr("Payload After"), selectableText(*m_payloadAfter));

    auto* dateRow = new QWidget;
    auto* row = new QHBoxLayout(dateRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(tr("Date")));
    row->addStretch(1);
    // The stored date is converted to local time and formatted in the default locale's short
    // format.
    auto* date = new QLabel(QLocale().toString(m_sentDate.toLocalTime(), QLocale::ShortFormat));
    date->setObjectName(QStringLiteral("detailDate"));
    row->addWidget(date);
    // An empty title gives the date row a card with no header, recorded as an empty entry.
    addSection(form, QString(), dateRow);

    m_copy->setObjectName(QStringLiteral("copyButton"));
    m_copy->setFlat(true);
    connect(m_copy, &QPushButton::clicked, this, &DetailMessageView::copy);
    auto* actions = new QWidget;
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->addWidget(m_copy);
    actionRow->addStretch(1);
    addSection(form, tr("Actions"), actions);
    // The trailing stretch keeps the cards at the top when the page is taller than its content.
    form->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setWidget(page);
    // With a resizable widget the page follows the scroll area's width, so labels wrap instead of
    // scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
}

void DetailMessageView::addSection(QVBoxLayout* form, const QString& title, QWidget* body) {
    // The title is appended whether empty or not, so the list has exactly one entry per card.
    m_sections << title;
    // A titled card gets 10 pixels of space and an upper-case header in the secondary colour; an
    // untitled one gets 16 pixels of space and no header.
    if (!title.isEmpty()) {
        auto* header = new QLabel(title.toUpper());
        QPalette gray = header->palette();
        gray.setColor(QPalette::WindowText, Palette::color(QStringLiteral("SecondaryTextColor")));
        header->setPalette(gray);
        form->addSpacing(10);
        form->addWidget(header);
    } else {
        form->addSpacing(16);
    }
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("detailSection"));
    // The card colour is read from the palette when the card is built and written into the style
    // sheet as a colour name.
    card->setStyleSheet(QStringLiteral("#detailSection { background: %1; border-radius: 10px; }")
                            .arg(Palette::color(QStringLiteral("MessageBackgroundColor")).name()));
    auto* inside = new QVBoxLayout(card);
    inside->setContentsMargins(14, 10, 14, 10);
    inside->addWidget(body);
    form->addWidget(card);
}

QString DetailMessageView::copiedText() const {
    // Absent pieces become empty strings but both line feeds stay, so a message with only the
    // content "Hi" copies as line feed, "Hi", line feed.
    return m_payloadBefore.value_or(QString()) + QLatin1Char('\n') + m_contentMessage + QLatin1Char('\n') +
           m_payloadAfter.value_or(QString());
}

QString DetailMessageView::inShortBlocks(QStringView text) {
    QString out;
    // Separators replace line feeds one for one; only breaks inside overlong lines add characters,
    // about one per 2000, which the reserve covers along with some slack.
    out.reserve(text.size() + text.size() / blockCharacters + 16);
    // inBlock counts the characters of the current block, plus one per separator; -1 means no
    // block yet, so the first piece gets no leading line feed.
    qsizetype inBlock = -1; // none begun
    // Empty parts are kept, so a blank line becomes an empty piece and still takes its separator.
    for (QStringView line : text.tokenize(QLatin1Char('\n'))) {
        bool wholeLine = true;
        do {
            QStringView piece = line;
            if (piece.size() > blockCharacters) {
                // Cut just after the last space in the first 2000 characters, keeping the space in
                // the piece: a 2500-character line with a space at index 1500 gives a
                // 1501-character piece and a 999-character rest.
                qsizetype cut = piece.left(blockCharacters).lastIndexOf(QLatin1Char(' ')) + 1;
                if (cut <= 0)
                    cut = piece[blockCharacters - 1].isHighSurrogate() ? blockCharacters - 1 : blockCharacters;
                piece = piece.left(cut);
            }
            line = line.mid(piece.size());
            // Lines share a block while it has room: a line separator reads back as a line feed.
            if (inBlock >= 0 && wholeLine && line.isEmpty() && inBlock + piece.size() <= blockCharacters) {
                out += QChar(QChar::LineSeparator);
            } else {
                // A piece of a broken line never joins, because wholeLine is false or part of the
                // line is left, so each chunk opens its own block; e.g. "ab" then "cd" give one
                // block, "ab", separator, "cd", with inBlock ending at 6.
                if (inBlock >= 0)
                    out += QLatin1Char('\n');
                inBlock = 0;
            }
            out += piece;
            // The extra 1 counts the separator or line feed that may follow the piece.
            inBlock += piece.size() + 1;
            wholeLine = false;
        } while (!line.isEmpty());
    }
    return out;
}

void DetailMessageView::copy() { QGuiApplication::clipboard()->setText(copiedText()); }

} // namespace quillmarsh
