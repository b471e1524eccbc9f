#pragma once

#include <QList>
#include "online/SnippetCenterViewModel.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quillmarsh {

class BusyIndicator;
class SnippetCardForProgram;
class SnippetCenterRecommendationView;
class SnippetCenterViewModel;

// The store home: a warning note, the pager of recommendations and the
// newest programs as cards. Each showing starts both feeds of the model; a
// missing list shows "Retry", which fetches only what is missing.
class SnippetCenter : public QWidget {
    Q_OBJECT
public:
    explicit SnippetCenter(SnippetCenterViewModel* viewModel, QWidget* parent = nullptr);

    SnippetCenterViewModel* viewModel() const { return m_viewModel; }
    // "loading", "retry" or "loaded".
    QString state() const;
    QPushButton* retryButton() const { return m_retry; }
    QLabel* titleLabel() const { return m_title; }
    QWidget* closeButton() const { return m_close; }
    SnippetCenterRecommendationView* recommendationView() const { return m_pager; }
    const QList<SnippetCardForProgram*>& cards() const { return m_cards; }

    void retry();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildCards();

    QPointer<SnippetCenterViewModel> m_viewModel;
    QStackedWidget* m_states;
    BusyIndicator* m_busy;
    QPushButton* m_retry;
    QLabel* m_title;
    QWidget* m_close;
    SnippetCenterRecommendationView* m_pager;
    QVBoxLayout* m_grid;
    QList<SnippetCardForProgram*> m_cards;
};

} // namespace quillmarsh
