#pragma once

#include <QDialog>

class QTabWidget;

namespace quillmarsh {

class SnippetCenter;
class StoreSearchView;

// The snippet store: a window-modal dialog with two tabs, the store home and
// the search, each with a feeds model of its own that lives as long as the
// dialog.
class SnippetStoreView : public QDialog {
    Q_OBJECT
public:
    explicit SnippetStoreView(QWidget* parent = nullptr);

    QTabWidget* tabs() const { return m_tabs; }
    SnippetCenter* snippetCenter() const { return m_center; }
    StoreSearchView* searchView() const { return m_search; }

    // Builds the store over `parent`'s window and opens it; it deletes itself when closed.
    static SnippetStoreView* present(QWidget* parent);

private:
    QTabWidget* m_tabs;
    SnippetCenter* m_center;
    StoreSearchView* m_search;
};

} // namespace quillmarsh
