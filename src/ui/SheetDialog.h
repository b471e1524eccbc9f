#pragma once

#include <QDialog>
#include <QList>

class QStackedWidget;
class QToolButton;
class QHBoxLayout;

namespace quillmarsh {

class NavigationBar;

// A window-modal sheet over a document window: a navigation bar (back button
// while a page is pushed, the page's title, the page's own trailing buttons and
// the "xmark" close button) above a stack of pages.
class SheetDialog : public QDialog {
    Q_OBJECT
public:
    explicit SheetDialog(QWidget* parent = nullptr);

    // The first page; the sheet's title is the page's title.
    void setRootPage(QWidget* page, const QString& title, const QList<QWidget*>& trailing = {});
    // Shows a page on top of the current one, with a back button.
    void push(QWidget* page, const QString& title, const QList<QWidget*>& trailing = {});
    void pop();
    int depth() const;
    QWidget* currentPage() const;
    QToolButton* closeButton() const { return m_close; }

    // Shows the sheet window-modal over the parent's window, as large as it
    // but never larger than the screen: the content scrolls where it does not fit.
    void present();

    // Bounds a sheet's size and clamps its position so that its frame lies
    // within the available area of the screen under `owner` (or the sheet's
    // own screen). Before the sheet is mapped its frame is not known; the
    // owner's frame stands in for it, and the sheet is checked again once the
    // window manager has framed it.
    static void keepOnScreen(QWidget* sheet, const QWidget* owner);
    // Sizes a sheet a little smaller than its owner's window, centres it on
    // that window and keeps it on the screen.
    static void placeOver(QWidget* sheet, const QWidget* owner);

    NavigationBar* navigationBar() const { return m_bar; }

    // Gives the focus to the first field in `container` that takes typing,
    // else to its default button, else to its first control; false when it
    // holds nothing to focus. Sheets do it for the page they show; a page
    // whose controls change (a form turning into the next step) does it again.
    static bool focusFirstField(QWidget* container);

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Page {
        QWidget* widget;
        QString title;
        QList<QWidget*> trailing;
    };
    void showTop();

    QStackedWidget* m_stack;
    NavigationBar* m_bar;
    QToolButton* m_back;
    QToolButton* m_close;
    QHBoxLayout* m_trailing;
    QList<Page> m_pages;
};

} // namespace quillmarsh
