/*
 * Shows the store home as a stack of three pages: a busy indicator, a retry button and the loaded
 * content. Model signals drive it. Loading and recommendation changes call refresh, which picks
 * the page, and new-snippet changes rebuild the cards and then refresh. Each show the application
 * triggers starts both fetches, and Retry fetches only the lists the model still lacks.
 */
#include "store/SnippetCenter.h"

#include "online/SnippetCenterViewModel.h"
#include "store/SnippetCardForProgram.h"
#include "store/SnippetCenterRecommendationView.h"
#include "store/StoreWidgets.h"
#include "ui/BusyIndicator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmarsh {

SnippetCenter::SnippetCenter(SnippetCenterViewModel* viewModel, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_states(new QStackedWidget(this)), m_busy(new BusyIndicator(this)),
      m_retry(StoreWidgets::retryButton(this)), m_title(new QLabel(tr("Snippet Center"), this)),
      m_close(StoreWidgets::closeButton(this)), m_pager(new SnippetCenterRecommendationView(viewModel, this)),
      m_grid(new QVBoxLayout) {
    // Pages go in at the StoreWidgets indexes. state() maps those indexes to names by position in
    // its array.
    m_states->insertWidget(StoreWidgets::loadingPage, StoreWidgets::centred(m_busy, this));
    m_states->insertWidget(StoreWidgets::retryPage, StoreWidgets::centred(m_retry, this));

    // The loaded screen: title bar with the close button over the scrolling content.
    auto* loaded = new QWidget(this);
    QHBoxLayout* bar = StoreWidgets::titleRow(m_title, m_close);
    auto* content = new QWidget(loaded);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 8, 16, 0);
    column->addWidget(StoreWidgets::noteCard(tr("A bug may require you to close any open windows before opening the downloaded snippet."),
                               QStringLiteral("red"), content));
    column->addSpacing(20);
    // The pager clamps its item height to its own height, so cards here are 300 tall, not 600.
    m_pager->setFixedHeight(300);
    column->addWidget(m_pager);
    auto* heading = new QLabel(tr("New Snippets"), content);
    QFont headline = font();
    headline.setBold(true);
    headline.setPixelSize(17);
    heading->setFont(headline);
    column->addWidget(heading);
    m_grid->setSpacing(8);
    column->addLayout(m_grid);
    // The stretch keeps the cards at the top when there are too few to fill the scroll area.
    column->addStretch(1);
    QScrollArea* scroll = StoreWidgets::verticalScroll(content, loaded);
    auto* loadedLayout = new QVBoxLayout(loaded);
    loadedLayout->setContentsMargins(0, 0, 0, 0);
    loadedLayout->addLayout(bar);
    loadedLayout->addWidget(scroll, 1);
    m_states->insertWidget(StoreWidgets::loadedPage, loaded);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_states);

    connect(m_retry, &QPushButton::clicked, this, &SnippetCenter::retry);
    connect(viewModel, &SnippetCenterViewModel::isLoadingChanged, this, &SnippetCenter::refresh);
    connect(viewModel, &SnippetCenterViewModel::recommendationsChanged, this, &SnippetCenter::refresh);
    connect(viewModel, &SnippetCenterViewModel::newSnippetsChanged, this, &SnippetCenter::rebuildCards);
    // Builds cards from whatever the model already holds and picks the starting page.
    rebuildCards();
}

QString SnippetCenter::state() const {
    static const char* names[] = {"loading", "retry", "loaded"};
    // The array's order has to match the indexes of loadingPage, retryPage and loadedPage.
    return QString::fromLatin1(names[m_states->currentIndex()]);
}

void SnippetCenter::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // m_viewModel is a QPointer and is null once the model is destroyed.
    if (event->spontaneous() || !m_viewModel)
        return;
    m_viewModel->fetchNewSnippets();
    m_viewModel->fetchRecommendations();
}

void SnippetCenter::retry() {
    if (!m_viewModel->newSnippets())
        m_viewModel->fetchNewSnippets();
    if (!m_viewModel->recommendations())
        m_viewModel->fetchRecommendations();
}

void SnippetCenter::refresh() {
    if (!m_viewModel)
        return;
    // Loading wins over partial data. The loaded page needs both lists, so one missing list shows
    // Retry.
    if (m_viewModel->isLoading())
        m_states->setCurrentIndex(StoreWidgets::loadingPage);
    else if (m_viewModel->recommendations() && m_viewModel->newSnippets())
        m_states->setCurrentIndex(StoreWidgets::loadedPage);
    else
        m_states->setCurrentIndex(StoreWidgets::retryPage);
}

void SnippetCenter::rebuildCards() {
    // qDeleteAll deletes the card widgets, which also removes them from m_grid.
    qDeleteAll(m_cards);
    m_cards.clear();
    const auto rows = m_viewModel ? m_viewModel->newSnippets() : std::nullopt;
    if (rows) {
        for (int i = 0; i < rows->size(); ++i) {
            auto* card = new SnippetCardForProgram(rows->at(i), this);
            // Only the last card gets 20 px below it. With 5 rows, index 4 gets 20 and the rest
            // get 0.
            card->setBottomPadding(i == rows->size() - 1 ? 20 : 0);
            m_grid->addWidget(card);
            m_cards.append(card);
        }
    }
    refresh();
}

} // namespace quillmarsh
