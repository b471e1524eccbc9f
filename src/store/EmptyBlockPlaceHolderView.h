#pragma once

#include "online/SnippetCenterViewModel.h"

#include <QPointer>
#include <QWidget>

class QPushButton;
class QStackedWidget;

namespace quillmarsh {

class BusyIndicator;
class SnippetCenterRecommendationView;
class SnippetCenterViewModel;

// What an empty snippet shows in place of its block list: a note suggesting
// a recommended snippet as a scaffold and the pager of recommendations. Its
// store model lives as long as the placeholder.
class EmptyBlockPlaceHolderView : public QWidget {
    Q_OBJECT
public:
    explicit EmptyBlockPlaceHolderView(SnippetCenterViewModel* viewModel, QWidget* parent = nullptr);
    // A placeholder owning a new store model.
    static EmptyBlockPlaceHolderView* create(QWidget* parent);

    SnippetCenterViewModel* viewModel() const { return m_viewModel; }
    // "loading", "retry" or "loaded".
    QString state() const;
    QPushButton* retryButton() const { return m_retry; }
    SnippetCenterRecommendationView* recommendationView() const { return m_pager; }

    void retry();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    QPointer<SnippetCenterViewModel> m_viewModel;
    QStackedWidget* m_states;
    BusyIndicator* m_busy;
    QPushButton* m_retry;
    SnippetCenterRecommendationView* m_pager;
};

} // namespace quillmarsh
