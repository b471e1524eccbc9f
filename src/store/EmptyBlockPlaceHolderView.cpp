/*
 * Shows one of three stacked pages, chosen from the store model's loading flag and its
 * recommendation list: a busy indicator, a Retry button, or a note above the recommendations
 * pager. The constructor inserts the pages at the indices StoreWidgets names. It then picks the
 * page once at the end of construction and again on every isLoadingChanged or
 * recommendationsChanged signal. Each show that the application itself causes fetches
 * recommendations again, while Retry fetches only when no fetch is running. The model is held
 * through a QPointer, so every entry point does nothing once the model is gone.
 */
#include "store/EmptyBlockPlaceHolderView.h"

#include "online/SnippetCenterViewModel.h"
#include "store/SnippetCenterRecommendationView.h"
#include "store/StoreWidgets.h"
#include "ui/BusyIndicator.h"

#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillmarsh {

EmptyBlockPlaceHolderView::EmptyBlockPlaceHolderView(SnippetCenterViewModel* viewModel, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_states(new QStackedWidget(this)), m_busy(new BusyIndicator(this)),
      m_retry(StoreWidgets::retryButton(this)), m_pager(new SnippetCenterRecommendationView(viewModel, this)) {
    m_states->insertWidget(StoreWidgets::loadingPage, StoreWidgets::centred(m_busy, this));
    m_states->insertWidget(StoreWidgets::retryPage, StoreWidgets::centred(m_retry, this));
    auto* loaded = new QWidget(this);
    auto* column = new QVBoxLayout(loaded);
    column->setContentsMargins(16, 20, 16, 0);
    column->addWidget(
        StoreWidgets::noteCard(tr("Consider downloading the recommended snippets as a scaffold."), "blue", loaded));
    column->addSpacing(20);
    m_pager->setFixedHeight(300);
    column->addWidget(m_pager);
    column->addStretch(1);
    m_states->insertWidget(StoreWidgets::loadedPage, loaded);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_states);

    connect(m_retry, &QPushButton::clicked, this, &EmptyBlockPlaceHolderView::retry);
    connect(viewModel, &SnippetCenterViewModel::isLoadingChanged, this, &EmptyBlockPlaceHolderView::refresh);
    connect(viewModel, &SnippetCenterViewModel::recommendationsChanged, this, &EmptyBlockPlaceHolderView::refresh);
    // Picks the first page before any signal arrives, since the model may already be loading or
    // already hold rows.
    refresh();
}

EmptyBlockPlaceHolderView* EmptyBlockPlaceHolderView::create(QWidget* parent) {
    // The model starts without a parent and is then given the view as parent, so deleting the
    // placeholder also deletes its model.
    auto* model = new SnippetCenterViewModel;
    auto* view = new EmptyBlockPlaceHolderView(model, parent);
    model->setParent(view);
    return view;
}

QString EmptyBlockPlaceHolderView::state() const {
    // Indexed by the stack's current page, so this order must follow the loading, retry and loaded
    // page indices that the constructor inserts.
    static const char* names[] = {"loading", "retry", "loaded"};
    return QString::fromLatin1(names[m_states->currentIndex()]);
}

void EmptyBlockPlaceHolderView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, for example a window being restored, and do
    // not refetch.
    if (!event->spontaneous() && m_viewModel)
        m_viewModel->fetchRecommendations();
}

void EmptyBlockPlaceHolderView::retry() {
    // Clicks made while a fetch is in flight start no second request.
    if (m_viewModel && !m_viewModel->isLoading())
        m_viewModel->fetchRecommendations();
}

void EmptyBlockPlaceHolderView::refresh() {
    if (!m_viewModel)
        return;
    if (m_viewModel->isLoading())
        m_states->setCurrentIndex(StoreWidgets::loadingPage);
    else
        // An empty list offers nothing to download: "Retry", not an empty pager.
        m_states->setCurrentIndex(m_viewModel->recommendations().value_or(SnippetCenterViewModel::RecommendationRows())
                                          .isEmpty()
                                      ? StoreWidgets::retryPage
                                      : StoreWidgets::loadedPage);
}

} // namespace quillmarsh
