/*
 * Shows a message text in a label clipped to a given number of lines, with a "More ..." hint below
 * that starts hidden. The constructor lays out only boundedPart of the text, records whether that
 * cut anything, and calls applyLimit, which clips the label's height unless showAll and sets the
 * hint's visibility. On the first show the label's wrapped height is measured once, after the show
 * completes, and the limit is applied again with that height.
 */
#include "chat/LineLimitView.h"

#include "ui/Palette.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// A part cut within its last line: after the last whole line, or else at the
// last space, or else where it is.
QStringView cutAtBreak(QStringView part, qsizetype lastLineEnd) {
    // A line end at 0 or -1 counts as no whole line; the break character itself, line feed or
    // space, is left out of the result.
    if (lastLineEnd > 0)
        return part.left(lastLineEnd);
    const qsizetype space = part.lastIndexOf(QLatin1Char(' '));
    return space > 0 ? part.left(space) : part;
}

} // namespace

LineLimitView::LineLimitView(QString text, int limit, int height, bool showAll, QWidget* parent)
    : QWidget(parent), m_limit(limit), m_height(height), m_showAll(showAll), m_text(new QLabel(this)),
      m_more(new QLabel(QStringLiteral("\nMore ..."), this)) {
    const QStringView shown = boundedPart(text);
    m_cut = shown.size() < text.size();
    m_text->setTextFormat(Qt::PlainText);
    m_text->setText(m_cut ? shown.toString() : text);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_more->setTextFormat(Qt::PlainText);
    QPalette secondary = m_more->palette();
    secondary.setColor(QPalette::WindowText, Palette::color(QStringLiteral("SecondaryTextColor")));
    m_more->setPalette(secondary);
    m_more->hide();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_text);
    column->addWidget(m_more);
    applyLimit();
}

void LineLimitView::setTextColor(const QColor& color) {
    QPalette p = m_text->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    m_text->setPalette(p);
}

// A cut text always shows the hint; otherwise the measured height is compared with limit lines of
// 21 points, e.g. 210 for a limit of 10. Before the first measurement m_height is the
// constructor's value.
bool LineLimitView::showsMore() const { return m_cut || (!m_showAll && m_height >= m_limit * lineHeight); }

QStringView LineLimitView::boundedPart(QStringView text) {
    QStringView part = text.left(shownCharacters);
    // Dropping a trailing high surrogate keeps a pair whole: a 4001-character text whose pair
    // starts at index 3999 gives a 3999-character part.
    if (part.size() < text.size() && part.back().isHighSurrogate())
        part.chop(1);
    qsizetype lineEnd = -1;
    for (qsizetype lines = 0; lines < shownLines; ++lines) {
        const qsizetype next = part.indexOf(QLatin1Char('\n'), lineEnd + 1);
        if (next < 0)
            return part.size() < text.size() ? cutAtBreak(part, lineEnd) : part;
        lineEnd = next;
    }
    return lineEnd + 1 == text.size() ? text : part.left(lineEnd);
}

void LineLimitView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_measured)
        return;
    m_measured = true;
    // The height the whole text needs once laid out, measured a single time.
    QTimer::singleShot(0, this, [this] {
        m_height = m_text->heightForWidth(qMax(1, m_text->width()));
        applyLimit();
    });
}

void LineLimitView::applyLimit() {
    if (m_showAll) {
        m_text->setMaximumHeight(QWIDGETSIZE_MAX);
        m_more->setVisible(m_cut);
        return;
    }
    // Lines beyond the limit are clipped away.
    m_text->setMaximumHeight(m_text->fontMetrics().lineSpacing() * m_limit + 2);
    m_more->setVisible(showsMore());
}

} // namespace quillmarsh
