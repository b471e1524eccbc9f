/*
 * A search screen: a field above a three-page stack of busy indicator, scrollable result cards and
 * retry. Each edit writes the model's search text at once and restarts a single-shot debounce
 * timer. The timer's timeout, the retry button and each non-spontaneous show call search, which
 * asks the model. The model's isLoadingChanged drives refresh, which picks the page, and
 * programSearchResultChanged drives rebuildCards, which replaces every card and then refreshes.
 * m_viewModel is a QPointer, so each method checks it before use.
 */
#include "store/StoreSearchView.h"

#include "ui/BusyIndicator.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "online/SnippetCenterViewModel.h"
#include "store/SnippetCardForProgram.h"
#include "store/StoreWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {
// The order must match the constructor's insertions and the names in state().
enum SearchPage { searchLoadingPage, resultsPage, searchRetryPage };
}

StoreSearchView::StoreSearchView(SnippetCenterViewModel* viewModel, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_field(new QLineEdit(this)), m_states(new QStackedWidget(this)),
      m_busy(new BusyIndicator(this)), m_retry(StoreWidgets::retryButton(this)), m_cutNote(new QLabel(this)),
      m_list(new QVBoxLayout),
      m_debounce(new QTimer(this)) {
    auto* title = new QLabel(tr("Search Snippets"), this);
    QHBoxLayout* bar = StoreWidgets::titleRow(title, StoreWidgets::closeButton(this));
    m_field->setPlaceholderText(tr("Search"));
    m_field->setClearButtonEnabled(true);
    m_field->addAction(IconMap::icon(QStringLiteral("magnifyingglass"), Palette::color("gray")), QLineEdit::LeadingPosition);
    // The field starts with the text already kept in the model; setText does not emit textEdited,
    // so this neither writes the model nor starts a search.
    m_field->setText(viewModel->programSearchTest());

    m_states->insertWidget(searchLoadingPage, StoreWidgets::centred(m_busy, this));
    auto* results = new QWidget(this);
    auto* resultsColumn = new QVBoxLayout(results);
    resultsColumn->setContentsMargins(16, 4, 16, 16);
    m_list->setSpacing(8);
    // Never an empty page that reads as "nothing found" for a search the store stopped early.
    m_cutNote->setText(tr("Only the newest snippets were searched: this text is in too many of them to look "
                          "through all. Try a longer or rarer text."));
    m_cutNote->setWordWrap(true);
    m_cutNote->setVisible(false);
    resultsColumn->addWidget(m_cutNote);
    resultsColumn->addLayout(m_list);
    resultsColumn->addStretch(1);
    QScrollArea* scroll = StoreWidgets::verticalScroll(results, this);
    m_states->insertWidget(resultsPage, scroll);
    m_states->insertWidget(searchRetryPage, StoreWidgets::centred(m_retry, this));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bar);
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setContentsMargins(16, 0, 16, 4);
    fieldRow->addWidget(m_field);
    layout->addLayout(fieldRow);
    layout->addWidget(m_states, 1);

    m_debounce->setSingleShot(true);
    m_debounce->setInterval(debounceMs);
    // Each edit restarts the 500 ms interval. Typing three letters 200 ms apart therefore searches
    // once, 500 ms after the last letter.
    connect(m_debounce, &QTimer::timeout, this, &StoreSearchView::search);
    // Typing writes the model at once; the search waits until the text rests.
    connect(m_field, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_viewModel->setProgramSearchTest(text);
        m_debounce->start();
    });
    connect(m_retry, &QPushButton::clicked, this, &StoreSearchView::search);
    connect(viewModel, &SnippetCenterViewModel::isLoadingChanged, this, &StoreSearchView::refresh);
    connect(viewModel, &SnippetCenterViewModel::programSearchResultChanged, this, &StoreSearchView::rebuildCards);
    rebuildCards();
}

QString StoreSearchView::state() const {
    static const char* names[] = {"loading", "results", "retry"};
    return QString::fromLatin1(names[m_states->currentIndex()]);
}

void StoreSearchView::search() {
    if (m_viewModel)
        m_viewModel->serachProgram();
}

void StoreSearchView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show the application asks for, such as a tab switch or opening the dialog, searches; a
    // spontaneous one from the window system does not.
    if (!event->spontaneous()) {
        // Typing on the tab goes to the search at once.
        m_field->setFocus(Qt::OtherFocusReason);
        search();
    }
}

void StoreSearchView::refresh() {
    if (!m_viewModel)
        return;
    if (m_viewModel->isLoading())
        m_states->setCurrentIndex(searchLoadingPage);
    else
        m_states->setCurrentIndex(m_viewModel->programSearchResult() ? resultsPage : searchRetryPage);
}

void StoreSearchView::rebuildCards() {
    // Deleting each card also takes it out of m_list.
    qDeleteAll(m_cards);
    m_cards.clear();
    const auto rows = m_viewModel ? m_viewModel->programSearchResult() : std::nullopt;
    // The note shows only when there is a result and the model reports it cut short.
    m_cutNote->setVisible(rows && m_viewModel->programSearchCut());
    if (rows) {
        for (const auto& row : *rows) {
            auto* card = new SnippetCardForProgram(row, this);
            m_list->addWidget(card);
            m_cards.append(card);
        }
    }
    // The page is refreshed here too, since a new result need not come with a change of isLoading.
    refresh();
}

} // namespace quillmarsh
