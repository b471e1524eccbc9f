#pragma once

#include <QList>
#include "online/SnippetCenterViewModel.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace quillmarsh {

class BusyIndicator;
class SnippetCardForProgram;
class SnippetCenterViewModel;

// The store search: a search field, and the programs matching its text as
// cards. It searches when shown, when the text has rested for half a second,
// and on "Retry"; overlapping searches are the model's to refuse.
class StoreSearchView : public QWidget {
    Q_OBJECT
public:
    explicit StoreSearchView(SnippetCenterViewModel* viewModel, QWidget* parent = nullptr);

    static constexpr int debounceMs = 500;

    SnippetCenterViewModel* viewModel() const { return m_viewModel; }
    // "loading", "results" or "retry".
    QString state() const;
    QLineEdit* searchField() const { return m_field; }
    QPushButton* retryButton() const { return m_retry; }
    const QList<SnippetCardForProgram*>& cards() const { return m_cards; }
    // Above the cards while the store cut the search short.
    QLabel* cutNote() const { return m_cutNote; }

    void search();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildCards();

    QPointer<SnippetCenterViewModel> m_viewModel;
    QLineEdit* m_field;
    QStackedWidget* m_states;
    BusyIndicator* m_busy;
    QPushButton* m_retry;
    QLabel* m_cutNote;
    QVBoxLayout* m_list;
    QTimer* m_debounce;
    QList<SnippetCardForProgram*> m_cards;
};

} // namespace quillmarsh
