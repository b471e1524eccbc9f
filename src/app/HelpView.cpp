/*
 * Builds the "Support" page: clickable rows to mail support, send feedback and open the
 * documentation, plus a plain row with the version text, in three sections. Each link row shows
 * its URL as a tooltip. A click hands the URL to QDesktopServices and then emits linkOpened.
 * present() puts a new page at the root of a new sheet.
 */
#include "app/HelpView.h"

#include "app/Bundle.h"
#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/SheetDialog.h"

#include <QDesktopServices>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {
const QString kSupportAddress = QStringLiteral("support@quillmarsh.example");
const QString kFeedbackAddress = QStringLiteral("feedback@quillmarsh.example");
const QString kDocumentationHost = QStringLiteral("docs.quillmarsh.example");

// The query is appended as it stands and parsed in StrictMode, so it must already be
// percent-encoded.
QUrl mailLink(const QString& address, const QString& query) {
    return QUrl(QStringLiteral("mailto:") + address + QStringLiteral("?") + query, QUrl::StrictMode);
}
} // namespace

QUrl HelpView::helpLink() {
    // Subject and body are passed together as one ready-made query string.
    return mailLink(kSupportAddress,
                    QStringLiteral("subject=%5BHelp%5D%20Summerize%20your%20question%20here&body=We%20would%20be%20happy%20"
                                   "to%20help%20you%20with%20any%20questions%20you%20may%20have.%20Could%20you%20please%20"
                                   "provide%20a%20description%20of%20your%20question%3F"));
}

QUrl HelpView::feedbackLink() {
    return mailLink(kFeedbackAddress,
                    QStringLiteral("subject=%5BFeedback%5D%20Summerize%20your%20feedback%20here&body=If%20you%20experience"
                                   "%20any%20issues%20or%20suspect%20any%20misuse%20of%20this%20product%2C%20please%20do%20"
                                   "not%20hesitate%20to%20report%20it%20to%20us."));
}

QUrl HelpView::documentationLink() {
    // Points at the root path of the documentation host.
    return QUrl(QStringLiteral("https://") + kDocumentationHost + QStringLiteral("/"));
}

QString HelpView::versionText() {
    // The long version string from Bundle follows the fixed label.
    return QStringLiteral("QuillMarsh Version: ") + Bundle::main().appVersionLong();
}

HelpView::HelpView(QWidget* parent) : QWidget(parent) {
    // Makes one link row. url is captured by value, so each row opens its own link and reports it
    // in linkOpened.
    auto link = [this](const QString& symbol, const QString& title, const QUrl& url) {
        auto* row = new FormRow(symbol, title);
        row->setClickable(true, false);
        row->setTitleColour(QStringLiteral("blue"));
        row->setToolTip(url.toString());
        connect(row, &FormRow::clicked, this, [this, url] {
            QDesktopServices::openUrl(url);
            emit linkOpened(url);
        });
        return row;
    };
    auto* feedback = new FormSection(tr("Help & Feedback"));
    feedback->addRow(link(QStringLiteral("square.and.pencil"), tr("Message Support"), helpLink()));
    feedback->addRow(link(QStringLiteral("square.and.pencil"), tr("Feedback"), feedbackLink()));
    auto* references = new FormSection(tr("References"));
    references->addRow(link(QStringLiteral("doc.text.magnifyingglass"), tr("Docs"), documentationLink()));
    auto* about = new FormSection(tr("About"));
    // The version row gets no click handler and no URL.
    about->addRow(new FormRow(QStringLiteral("doc.badge.gearshape"), versionText()));

    auto* page = new GroupedList(this);
    page->addSection(feedback);
    page->addSection(references);
    page->addSection(about);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(page);
}

SheetDialog* HelpView::present(QWidget* parent) {
    auto* sheet = new SheetDialog(parent);
    // Each call builds a new page with no parent as the sheet's root, titled "Support".
    sheet->setRootPage(new HelpView, tr("Support"));
    sheet->present();
    return sheet;
}

} // namespace quillmarsh
