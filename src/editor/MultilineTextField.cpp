/*
 * A text field whose QTextEdit sits inside a QScrollArea. The edit is sized to its measured
 * content height, and the outer widget to that height capped by the optional maximum, so taller
 * content scrolls. recalculateHeight measures the document at the viewport's width and schedules
 * setDynamicHeight for the next event-loop turn. setDynamicHeight then applies the heights and
 * notifies the caller. m_text mirrors the edit's text and drives the placeholder. An event filter
 * turns Return and Enter into the commit callback when one is given.
 */
#include "editor/MultilineTextField.h"

#include "ui/Palette.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace quillmarsh {

MultilineTextField::MultilineTextField(QString placeholder, QString text, qreal dynamicHeight,
                                       std::optional<qreal> maxHeight, std::function<void()> onCommit,
                                       QWidget* parent)
    : QWidget(parent), m_text(std::move(text)), m_dynamicHeight(dynamicHeight), m_maxHeight(maxHeight),
      m_onCommit(std::move(onCommit)), m_showingPlaceholder(m_text.isEmpty()), m_scroll(new QScrollArea(this)),
      m_view(new QTextEdit), m_placeholder(new QLabel(placeholder)) {
    m_view->setAcceptRichText(false);
    m_view->setTabChangesFocus(true); // a field among others, not a code editor
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->viewport()->setAutoFillBackground(false);
    m_view->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    m_view->setPlainText(m_text);
    // Key presses reach eventFilter before the edit handles them.
    m_view->installEventFilter(this);

    // The placeholder lies behind the text, 4 points in and 8 down.
    m_placeholder->setParent(m_view->viewport());
    m_placeholder->move(4, 8);
    // Clicks pass through the placeholder to the text underneath.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    QPalette gray = m_placeholder->palette();
    gray.setColor(QPalette::WindowText, Palette::color(QStringLiteral("gray")));
    m_placeholder->setPalette(gray);
    m_placeholder->adjustSize();
    m_placeholder->setVisible(m_showingPlaceholder);

    m_scroll->setWidget(m_view);
    // Not resizable: the area keeps the view's own fixed height, so a view taller than the area
    // scrolls.
    m_scroll->setWidgetResizable(false);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus); // one stop for Tab: the text
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll);

    connect(m_view, &QTextEdit::textChanged, this, [this] {
        // setText writes m_text before it calls setPlainText, and that call fires this signal; the
        // comparison stops a second writeText and a second textChanged emission.
        if (m_view->toPlainText() != m_text)
            writeText(m_view->toPlainText());
        recalculateHeight();
    });
    applyHeights();
    recalculateHeight();
}

void MultilineTextField::writeText(const QString& text) {
    m_text = text;
    // The placeholder is visible exactly when the text is empty.
    m_showingPlaceholder = text.isEmpty();
    m_placeholder->setVisible(m_showingPlaceholder);
    emit textChanged(m_text);
}

void MultilineTextField::setText(const QString& text) {
    if (text == m_text)
        return;
    writeText(text);
    if (m_view->toPlainText() != text)
        m_view->setPlainText(text);
    recalculateHeight();
}

void MultilineTextField::setDynamicHeight(qreal height) {
    // Writing the same value returns without emitting, which ends the measure-and-write cycle.
    if (height == m_dynamicHeight)
        return;
    m_dynamicHeight = height;
    applyHeights();
    emit dynamicHeightChanged(height);
}

void MultilineTextField::applyHeights() {
    // Example: a dynamic height of 57.3 gives a 58-point view. With a maximum of 40, the widget is
    // 40 points tall and the view scrolls inside it. Without a maximum, the 1000000 limit never
    // applies.
    const int content = int(std::ceil(m_dynamicHeight));
    m_view->setFixedHeight(qMax(1, content));
    const qreal limit = m_maxHeight.value_or(1000000);
    setFixedHeight(qMax(1, int(std::ceil(limit < m_dynamicHeight ? limit : m_dynamicHeight))));
}

void MultilineTextField::recalculateHeight() {
    const int width = m_scroll->viewport()->width();
    m_view->setFixedWidth(qMax(1, width));
    QTextDocument* doc = m_view->document();
    doc->setTextWidth(m_view->viewport()->width());
    const qreal fitted = std::ceil(doc->documentLayout()->documentSize().height()) + 2 * m_view->frameWidth();
    // Once the measured height equals the stored one, no further write is scheduled.
    if (fitted == m_dynamicHeight)
        return;
    // Written after the current update, like a deferred binding write.
    QTimer::singleShot(0, this, [this, fitted] { setDynamicHeight(fitted); });
}

void MultilineTextField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    recalculateHeight();
}

bool MultilineTextField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view && event->type() == QEvent::KeyPress && m_onCommit) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Focus leaves the field before the callback runs.
            m_view->clearFocus();
            m_onCommit();
            // Without a commit callback the outer condition fails, and Return inserts a newline as
            // usual.
            return true; // the newline is not inserted
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quillmarsh
