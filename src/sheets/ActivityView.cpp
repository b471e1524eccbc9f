/*
 * Shows a share dialog while the presented flag is on and keeps the flag and the dialog in step.
 * setPresented is the one entry point: it stores the flag, emits presentedChanged and lets
 * updatePresentation build or close the dialog. Each button runs its action and then turns the
 * flag off, and the dialog's finished signal does the same, so every way out ends in
 * setPresented(false).
 */
#include "sheets/ActivityView.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace quillmarsh {

ActivityView::ActivityView(QVariantList activityItems, QWidget* host)
    : QObject(host), m_activityItems(std::move(activityItems)), m_host(host) {}

void ActivityView::setPresented(bool presented) {
    // Returning when nothing changes is what ends the loop: closing the dialog emits finished,
    // which calls back here with false and stops here.
    if (m_presented == presented)
        return;
    m_presented = presented;
    emit presentedChanged(presented);
    updatePresentation();
}

QString ActivityView::itemsText() const {
    QStringList lines;
    for (const QVariant& item : m_activityItems)
        // A text converts to a URL too, which would percent-encode it.
        lines << (item.metaType() == QMetaType::fromType<QUrl>() ? item.toUrl().toString() : item.toString());
    return lines.join(QLatin1Char('\n'));
}

QUrl ActivityView::firstLink() const {
    for (const QVariant& item : m_activityItems) {
        // Each item is read as a URL, and the first that is valid and has a scheme wins. Plain
        // words with no scheme are skipped, and a list with no such item gives an empty URL.
        const QUrl url = item.canConvert<QUrl>() ? item.toUrl() : QUrl(item.toString(), QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty())
            return url;
    }
    return {};
}

void ActivityView::updatePresentation() {
    if (m_presented && !m_dialog) {
        auto* dialog = new QDialog(m_host);
        dialog->setObjectName(QStringLiteral("shareDialog"));
        dialog->setWindowTitle(tr("Share"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        auto* column = new QVBoxLayout(dialog);
        auto* text = new QLabel(itemsText(), dialog);
        text->setObjectName(QStringLiteral("sharedItems"));
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setWordWrap(true);
        column->addWidget(text);
        auto* row = new QHBoxLayout;
        // Adds a button that performs its action and then hides the sheet; it returns the button
        // so that the caller can adjust it further.
        const auto action = [&](const char* name, const QString& label, std::function<void()> perform) {
            auto* button = new QPushButton(label, dialog);
            button->setObjectName(QLatin1String(name));
            connect(button, &QPushButton::clicked, this, [this, perform] {
                perform();
                setPresented(false);
            });
            row->addWidget(button);
            return button;
        };
        action("copyButton", tr("Copy Link"), [this] { QGuiApplication::clipboard()->setText(itemsText()); });
        action("browserButton", tr("Open in Browser"), [this] { QDesktopServices::openUrl(firstLink()); })
            ->setEnabled(firstLink().isValid());
        action("mailButton", tr("Send by E-mail"), [this] {
            QUrl mail(QStringLiteral("mailto:"));
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("body"), itemsText());
            mail.setQuery(query);
            QDesktopServices::openUrl(mail);
        });
        action("cancelButton", tr("Cancel"), [] {});
        column->addLayout(row);
        // Closed by the window manager or Esc: the same as Cancel.
        connect(dialog, &QDialog::finished, this, [this] { setPresented(false); });
        m_dialog = dialog;
        dialog->open();
    } else if (!m_presented && m_dialog) {
        // m_dialog is cleared before close(), so the finished handler's setPresented(false) finds
        // the flag already off and does not touch the dialog again.
        QPointer<QDialog> dialog = m_dialog;
        m_dialog = nullptr;
        dialog->close();
    }
}

} // namespace quillmarsh
