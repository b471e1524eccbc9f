/*
 * Lays out the recommendation cards as absolutely placed children side by side, shifted so the
 * current page is centred and its neighbours peek in from the sides at lower opacity. Every page
 * change goes through setPage, which clamps the index and relays out. rebuild recreates the cards
 * whenever the model's recommendations change and keeps the page within the new count. Chevrons,
 * horizontal wheel, arrow keys and press-to-release drags on cards, caught by the event filter,
 * all move one page.
 */
#include "store/SnippetCenterRecommendationView.h"

#include "ui/NavigationBar.h"
#include "online/SnippetCenterViewModel.h"
#include "store/SnippetRecommendedCard.h"

#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolButton>
#include <QWheelEvent>

namespace quillmarsh {

namespace {

// The width left over for the neighbours, 40 px on each side of the centred page.
constexpr int kSideInset = 80;
constexpr int kSpacing = 20;
constexpr int kItemHeight = 600;
constexpr qreal kSwipeRatio = 0.33;
constexpr qreal kOtherPageOpacity = 0.6;

} // namespace

SnippetCenterRecommendationView::SnippetCenterRecommendationView(SnippetCenterViewModel* viewModel, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel),
      m_previous(NavigationBar::symbolButton(QStringLiteral("chevron.left"), tr("Previous"), this, 24)),
      m_next(NavigationBar::symbolButton(QStringLiteral("chevron.right"), tr("Next"), this, 24)) {
    // Strong focus lets the arrow keys reach keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(120);
    connect(m_previous, &QToolButton::clicked, this, [this] { setPage(m_page - 1); });
    connect(m_next, &QToolButton::clicked, this, [this] { setPage(m_page + 1); });
    connect(viewModel, &SnippetCenterViewModel::recommendationsChanged, this, &SnippetCenterRecommendationView::rebuild);
    rebuild();
}

QSize SnippetCenterRecommendationView::itemSize() const {
    return QSize(width() - kSideInset, qMin(kItemHeight, height()));
}

void SnippetCenterRecommendationView::setPage(int page) {
    // Clamped into range. Example: with 3 cards, page 5 becomes 2; with none, any page becomes 0.
    page = qBound(0, page, qMax(0, int(m_cards.size()) - 1));
    if (page == m_page)
        return;
    m_page = page;
    layoutPages();
    emit pageChanged(page);
}

void SnippetCenterRecommendationView::rebuild() {
    qDeleteAll(m_cards);
    m_cards.clear();
    const auto rows = m_viewModel ? m_viewModel->recommendations() : std::nullopt;
    if (rows) {
        for (const auto& row : *rows) {
            auto* card = new SnippetRecommendedCard(row.coverImageKey, row.programIcon, row.programTitle,
                                                    row.programDescription, row.programDownloadKey, this);
            // Cards receive mouse presses before this view does, so the filter watches them for
            // drags.
            card->installEventFilter(this);
            // layoutPages casts each card's graphics effect to an opacity effect, so every card
            // needs one.
            card->setGraphicsEffect(new QGraphicsOpacityEffect(card));
            m_cards.append(card);
            // Children added to an already visible widget stay hidden until shown.
            card->show();
        }
    }
    // The page is kept across list changes, within the new list.
    m_page = qBound(0, m_page, qMax(0, int(m_cards.size()) - 1));
    layoutPages();
}

void SnippetCenterRecommendationView::layoutPages() {
    const QSize item = itemSize();
    const int left = (width() - item.width()) / 2;
    const int top = (height() - item.height()) / 2;
    for (int i = 0; i < m_cards.size(); ++i) {
        SnippetRecommendedCard* card = m_cards[i];
        // Example: width 800 → page 720 wide, left 40. On page 1, card 0 sits at −700, card 1 at
        // 40 and card 2 at 780, so 20 px of it shows.
        card->setGeometry(left + (i - m_page) * (item.width() + kSpacing), top, qMax(0, item.width()), item.height());
        static_cast<QGraphicsOpacityEffect*>(card->graphicsEffect())->setOpacity(i == m_page ? 1.0 : kOtherPageOpacity);
    }
    // The chevrons are placed 16 px above the vertical middle, 4 px in from each edge.
    const int y = height() / 2 - 16;
    m_previous->move(4, y);
    m_next->move(width() - m_next->sizeHint().width() - 4, y);
    m_previous->setVisible(m_page > 0);
    m_next->setVisible(m_page + 1 < m_cards.size());
    // Cards created by rebuild stack above the earlier chevrons, so the chevrons are raised each
    // time.
    m_previous->raise();
    m_next->raise();
}

void SnippetCenterRecommendationView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutPages();
}

void SnippetCenterRecommendationView::wheelEvent(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    // Only mostly horizontal scrolling pages, and each event moves at most one page. Negative x
    // goes to the next page.
    const int step = qAbs(delta.x()) > qAbs(delta.y()) ? delta.x() : 0;
    if (step == 0)
        return QWidget::wheelEvent(event); // vertical scrolling belongs to the page around
    setPage(m_page + (step < 0 ? 1 : -1));
    event->accept();
}

void SnippetCenterRecommendationView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Left)
        setPage(m_page - 1);
    else if (event->key() == Qt::Key_Right)
        setPage(m_page + 1);
    else
        QWidget::keyPressEvent(event);
}

bool SnippetCenterRecommendationView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) {
        // The drag starts at a press on any watched card; −1 means no press is in progress.
        m_dragStart = int(static_cast<QMouseEvent*>(event)->globalPosition().x());
    } else if (event->type() == QEvent::MouseButtonRelease && m_dragStart >= 0) {
        endDrag(int(static_cast<QMouseEvent*>(event)->globalPosition().x()) - m_dragStart);
        m_dragStart = -1;
    }
    return QWidget::eventFilter(watched, event);
}

void SnippetCenterRecommendationView::endDrag(int distance) {
    // The threshold is a third of the page width. Example: page 720 → 237.6, so a 200 px drag does
    // nothing and −300 goes to the next page.
    if (qAbs(distance) < kSwipeRatio * itemSize().width())
        return;
    setPage(m_page + (distance < 0 ? 1 : -1));
}

} // namespace quillmarsh
