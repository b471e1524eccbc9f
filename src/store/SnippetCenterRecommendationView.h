#pragma once

#include <QList>
#include "online/SnippetCenterViewModel.h"

#include <QPointer>
#include <QWidget>

class QToolButton;

namespace quillmarsh {

class SnippetCenterViewModel;
class SnippetRecommendedCard;

// The store's recommendations as a horizontal pager of large cards, one page
// per recommendation, moved one page at a time (wheel, drag, arrow keys or
// the side chevrons). Shows nothing while the model has no recommendations.
class SnippetCenterRecommendationView : public QWidget {
    Q_OBJECT
public:
    explicit SnippetCenterRecommendationView(SnippetCenterViewModel* viewModel, QWidget* parent = nullptr);

    int page() const { return m_page; }
    int pageCount() const { return m_cards.size(); }
    void setPage(int page);
    SnippetRecommendedCard* card(int index) const { return m_cards.value(index); }
    // Width of a page: the view's width less 80; height 600 at most the view's.
    QSize itemSize() const;

signals:
    void pageChanged(int page);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void layoutPages();
    // One page forward or back when the drag passed a third of a page.
    void endDrag(int distance);

    QPointer<SnippetCenterViewModel> m_viewModel;
    QList<SnippetRecommendedCard*> m_cards;
    int m_page = 0;
    int m_dragStart = -1;
    QToolButton* m_previous;
    QToolButton* m_next;
};

} // namespace quillmarsh
