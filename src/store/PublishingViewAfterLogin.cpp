/*
 * Lays out the publishing form and runs uploads through the shared store client. Publish uploads
 * the open document as it is. Publish New Copy first gives the document a fresh upper-case UUID as
 * an undoable "updateId" step, then uploads. On success the store's returned id is written into
 * the document and a share link is built from the returned download key. On failure a new copy's
 * old id is restored, an alert is shown and the message is logged. refresh derives every button's
 * look and enabled state from the client's loading flag and m_isPublished.
 */
#include "store/PublishingViewAfterLogin.h"

#include "core/EvaluationError.h"
#include "core/Logger.h"
#include "document/ProgramViewModel.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"
#include "online/AuthenticationViewModel.h"
#include "online/StoreProgramClient.h"
#include "online/FutureCallbacks.h"
#include "online/OnlineSettings.h"
#include "online/QuillMarshAuthError.h"
#include "store/StoreWidgets.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUndoStack>
#include <QUuid>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

const Logger& publishingLogger() {
    static const Logger logger(QStringLiteral("Publishing"));
    return logger;
}

// Rethrows the error to pick the most specific text: the project's two error types give their full
// description, any other std::exception gives its what() read as UTF-8, and anything else gives
// "unknown".
QString failureText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const EvaluationError& e) {
        return e.fullDescription();
    } catch (const QuillMarshAuthError& e) {
        return e.fullDescription();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

QPushButton* rowButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Disabled buttons normally turn gray, but a green look keeps green text when disabled, so the
// disabled "Published" button still reads as a success.
void setLook(QPushButton* button, const QString& text, const QString& symbol, const QString& colourName) {
    const QColor colour = Palette::color(colourName);
    button->setText(text);
    button->setIcon(IconMap::icon(symbol, colour));
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px; color: %1; }"
                                         " QPushButton:disabled { color: %2; }")
                              .arg(colour.name(), colourName == QLatin1String("green") ? colour.name()
                                                                                        : Palette::color("gray").name()));
}

} // namespace

PublishingViewAfterLogin::PublishingViewAfterLogin(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_undoManager(undoManager), m_model(StoreProgramClient::shared()),
      m_publish(rowButton(this)), m_publishNewCopy(rowButton(this)), m_publishFirst(rowButton(this)),
      m_share(rowButton(this)), m_userAgreement(rowButton(this)) {
    auto* title = new QLabel(tr("Ready to Publish?"), this);
    QFont titleFont = font();
    titleFont.setPixelSize(28);
    titleFont.setBold(true);
    title->setFont(titleFont);
    setLook(m_publishNewCopy, tr("Publish New Copy"), QStringLiteral("paperplane.fill"), "blue");
    setLook(m_publishFirst, tr("Publish First to Share"), QStringLiteral("square.and.arrow.up.fill"), "blue");
    // Never enabled; it stands in the Sharing section until a publish succeeds, then refresh hides
    // it and may show Share in its place.
    m_publishFirst->setEnabled(false);
    setLook(m_share, tr("Share"), QStringLiteral("square.and.arrow.up.fill"), "blue");
    setLook(m_userAgreement, tr("User Agreement"), QStringLiteral("doc.text.image"), "blue");
    auto* agreement = new QLabel(this);
    agreement->setTextFormat(Qt::RichText);
    agreement->setWordWrap(true);
    agreement->setText(QStringLiteral("<span style=\"color:%1\">%2</span>")
                           .arg(Palette::color("gray").name(),
                                tr("by proceeding with 'publish' or 'update' you agree to our <b>User Agreement</b> "
                                   "provided below.")));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->addWidget(title);
    column->addWidget(StoreWidgets::sectionHeader(tr("Publishing"), this));
    column->addWidget(m_publish);
    column->addWidget(m_publishNewCopy);
    column->addSpacing(12);
    column->addWidget(StoreWidgets::sectionHeader(tr("Sharing"), this));
    column->addWidget(m_publishFirst);
    column->addWidget(m_share);
    column->addSpacing(12);
    column->addWidget(StoreWidgets::sectionHeader(tr("User Agreements"), this));
    column->addWidget(agreement);
    column->addWidget(m_userAgreement);
    column->addStretch(1);

    connect(m_publish, &QPushButton::clicked, this, &PublishingViewAfterLogin::publish);
    connect(m_publishNewCopy, &QPushButton::clicked, this,
            [this] { QTimer::singleShot(0, this, &PublishingViewAfterLogin::publishNewCopy); });
    connect(m_share, &QPushButton::clicked, this, [this] {
        // Does nothing until a publish has succeeded with a link that parsed, or when the host has
        // cleared share.
        if (m_shareLink && share)
            share(*m_shareLink, m_share);
    });
    connect(m_userAgreement, &QPushButton::clicked, this, [this] {
        if (pushPage)
            pushPage(StoreWidgets::legalPage(StoreWidgets::LegalPage::userAgreement, this), tr("User Agreement"));
    });
    // Each start and end of an upload re-derives the buttons, which disables both publish buttons
    // while the upload is busy.
    connect(&m_model, &StoreProgramClient::isLoadingChanged, this, &PublishingViewAfterLogin::refresh);
    connect(&m_model, &StoreProgramClient::isLoadingChanged, this, [this] {
        // Publishing disabled the buttons, which sent the focus on to the agreement;
        // after a failure it goes back to the first button that can act.
        if (!m_model.isLoading() && isVisible())
            SheetDialog::focusFirstField(this);
    });
    // The desktop's stand-in for the share sheet: copy or open the link.
    share = [](const QUrl& link, QWidget* anchor) {
        auto* menu = new QMenu(anchor);
        // The menu is parented to the anchor and deletes itself when closed, so repeated clicks
        // leave no stale menus behind.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(QObject::tr("Copy Link"), [link] { QApplication::clipboard()->setText(link.toString()); });
        // Opens just below the anchor's bottom-left corner.
        menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
    };
    refresh();
}

std::optional<QUrl> PublishingViewAfterLogin::shareLinkFor(const QString& downloadKey) {
    QUrl base(OnlineSettings::webBaseUrl());
    // A base URL without a scheme or host yields no link, and refresh then keeps Share hidden.
    if (!base.isValid() || base.scheme().isEmpty() || base.host().isEmpty())
        return std::nullopt;
    // Scheme and host (and port) of the web host, then the fixed path.
    QUrl link;
    link.setScheme(base.scheme());
    link.setHost(base.host());
    // port() is -1 when the base URL has none, and setPort(-1) leaves the port unset.
    link.setPort(base.port());
    link.setPath(QStringLiteral("/snippet"));
    // The key is percent-encoded as the query value, so the key "a b" becomes id=a%20b and a "/"
    // or "&" cannot break the query.
    link.setQuery(QStringLiteral("id=") + QString::fromLatin1(QUrl::toPercentEncoding(downloadKey)));
    return link.isValid() ? std::optional(link) : std::nullopt;
}

void PublishingViewAfterLogin::publish() {
    runPublish(std::nullopt);
}

void PublishingViewAfterLogin::publishNewCopy() {
    if (!m_viewModel)
        return;
    // Kept so that a failed upload can put this id back.
    const QString previous = m_viewModel->program().id;
    // The result is 36 characters: upper-case hex digits in five groups joined by hyphens.
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // The undo text "updateId" is what the failure path looks for before it undoes this step.
    m_viewModel->updateId(fresh, QStringLiteral("updateId"), m_undoManager);
    runPublish(std::pair(fresh, previous));
}

void PublishingViewAfterLogin::runPublish(std::optional<std::pair<QString, QString>> freshAndPrevious) {
    if (!m_viewModel)
        return;
    // The document, not this form, receives the outcome: a run still in
    // flight when the sheet closes still changes the document's id.
    QPointer<PublishingViewAfterLogin> self(this);
    // Each capture is a QPointer because the upload may finish after the form, the document or the
    // undo stack has been destroyed, and each one is checked before use.
    QPointer<ProgramViewModel> document(m_viewModel);
    QPointer<QUndoStack> undo(m_undoManager);
    onFinished(
        m_model.upload(*m_viewModel), document.data(),
        [self, document, undo](const std::pair<QString, QString>& result) {
            // The first result is the store's id for the document; it is written even if the form
            // has already closed.
            if (document)
                document->updateId(result.first, QStringLiteral("updateId"), undo);
            if (!self)
                return;
            // The second result is the download key; when it yields no link, Share stays hidden.
            self->m_shareLink = shareLinkFor(result.second);
            self->m_isPublished = true;
            self->refresh();
            if (self->isVisible())
                SheetDialog::focusFirstField(self);
            emit self->published();
        },
        [self, document, undo, freshAndPrevious](std::exception_ptr error) {
            // A failed copy puts the old id back (undoing its own step), so the
            // snippet keeps its link to its store entry.
            if (freshAndPrevious && document && document->program().id == freshAndPrevious->first) {
                // Undo is used only when the document still carries the fresh id and the top step
                // is the "updateId" edit; after any later edit the old id is written by a new
                // updateId call instead.
                if (undo && undo->canUndo() && undo->undoText() == QLatin1String("updateId"))
                    undo->undo();
                else
                    document->updateId(freshAndPrevious->second, QStringLiteral("updateId"));
            }
            const QString message = QStringLiteral("Publication failure: ") + failureText(error);
            if (self)
                self->showFailure(message);
            // Logged even when the form is already gone, flagged for display in the console.
            publishingLogger().error(message, {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
        });
}

void PublishingViewAfterLogin::showFailure(const QString& message) {
    dismissAlert(); // one alert at a time
    m_errorMessage = message;
    m_showAlert = true;
    // The alert's close callback runs dismissAlert, so closing it by hand and calling dismissAlert
    // clear the same state.
    m_alert = StoreWidgets::openAlert(this, message, [this] { dismissAlert(); });
    emit alertShown();
}

void PublishingViewAfterLogin::dismissAlert() {
    m_errorMessage = QString();
    m_showAlert = false;
    if (m_alert) {
        QDialog* alert = m_alert;
        // The pointer is cleared before close(), so any reentry into dismissAlert during the close
        // finds no alert and does not close it twice.
        m_alert = nullptr;
        alert->close();
    }
}

void PublishingViewAfterLogin::refresh() {
    const bool busy = m_model.isLoading();
    if (m_isPublished)
        setLook(m_publish, tr("Published"), QStringLiteral("checkmark.circle.fill"), "green");
    else
        setLook(m_publish, tr("Publish"), QStringLiteral("paperplane.fill"), "blue");
    // Publish is disabled both while an upload runs and for good after one succeeds.
    m_publish->setEnabled(!busy && !m_isPublished);
    m_publishNewCopy->setVisible(!m_isPublished);
    m_publishNewCopy->setEnabled(!busy && !m_isPublished);
    m_publishFirst->setVisible(!m_isPublished);
    // Share appears only after a success whose key produced a valid link.
    m_share->setVisible(m_isPublished && m_shareLink.has_value());
}

} // namespace quillmarsh
