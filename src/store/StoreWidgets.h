#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QDialog;
class QHBoxLayout;
class QScrollArea;
class QLabel;
class QPushButton;
class QToolButton;

namespace quillmarsh {

// Small pieces the store screens share: the "Retry" button, a screen's title
// row and the store's dismiss action.
namespace StoreWidgets {

// The pages of a screen that loads from the store, in their stack's order.
enum LoadingPage { loadingPage, retryPage, loadedPage };

// "Retry" with the circular-arrows symbol.
QPushButton* retryButton(QWidget* parent);
// A label of a symbol and a text, in one colour.
QWidget* symbolLabel(const QString& symbol, const QString& text, const QString& colourName, QWidget* parent);
// A flat "xmark" button that dismisses the presentation holding `parent`.
QToolButton* closeButton(QWidget* parent);
// A screen's title row: the title in large bold type, then its close button.
QHBoxLayout* titleRow(QLabel* title, QWidget* close);
// The content in a frameless area that scrolls up and down only.
QScrollArea* verticalScroll(QWidget* content, QWidget* parent);
// The content centred in a page of its own.
QWidget* centred(QWidget* content, QWidget* parent);
// A note in a rounded outline: the bell symbol and a wrapped text, in one colour.
QWidget* noteCard(const QString& text, const QString& colourName, QWidget* parent);
// Closes the dialog that holds `widget` (with the dialogs it opened itself);
// nothing when the widget is not inside a dialog.
void dismiss(QWidget* widget);
// A form section's header: small grey capitals.
QLabel* sectionHeader(const QString& text, QWidget* parent);
// A window-modal alert over `parent` whose title is the text, shown verbatim,
// with one "OK"; `closed` runs when it goes, however it goes.
QDialog* openAlert(QWidget* parent, const QString& title, std::function<void()> closed);
// The legal texts the account and publishing sheets link to; the
// application registers the pages that show them.
enum class LegalPage { userAgreement, privacyPolicy };
void setLegalPageFactory(std::function<QWidget*(LegalPage page, QWidget* parent)> factory);
QWidget* legalPage(LegalPage page, QWidget* parent);
// The text elided to one line of `width` pixels in the label's font.
void setElidedText(QLabel* label, const QString& text, int width);

} // namespace StoreWidgets

} // namespace quillmarsh
