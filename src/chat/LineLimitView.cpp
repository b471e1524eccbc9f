#include "chat/LineLimitView.h"

#include "ui/Palette.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmarsh {

LineLimitView::LineLimitView(QString text, int limit, int height, bool showAll, QWidget* parent)
    : QWidget(parent), m_fullText(std::move(text)), m_limit(limit), m_height(height), m_showAll(showAll),
      m_text(new QLabel(this)), m_more(new QLabel(QStringLiteral("\nMore ..."), this)) {
    m_text->setTextFormat(Qt::PlainText);
    m_text->setText(m_fullText);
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

bool LineLimitView::showsMore() const { return !m_showAll && m_height >= m_limit * lineHeight; }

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
        m_more->hide();
        return;
    }
    // Lines beyond the limit are clipped away.
    m_text->setMaximumHeight(m_text->fontMetrics().lineSpacing() * m_limit + 2);
    m_more->setVisible(showsMore());
}

} // namespace quillmarsh
