#pragma once

#include "document/ProgramViewModel.h"

#include <QDialog>
#include <QPointer>
#include <QUndoStack>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

class QDialog;
class QLabel;
class QPushButton;
class QUndoStack;

namespace quillmarsh {

class ProgramViewModel;
class StoreProgramClient;

// The publishing form: publishes the open snippet (or a new copy of it) to
// the store, writes the store's id back as an undoable edit, and offers the
// snippet's share link afterwards.
class PublishingViewAfterLogin : public QWidget {
    Q_OBJECT
public:
    PublishingViewAfterLogin(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent = nullptr);

    bool isPublished() const { return m_isPublished; }
    std::optional<QUrl> shareLink() const { return m_shareLink; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    bool showAlert() const { return m_showAlert; }
    QDialog* alert() const { return m_alert; }
    QPushButton* publishButton() const { return m_publish; }
    QPushButton* publishNewCopyButton() const { return m_publishNewCopy; }
    QPushButton* shareButton() const { return m_share; }
    QPushButton* publishFirstButton() const { return m_publishFirst; }
    QPushButton* userAgreementLink() const { return m_userAgreement; }

    void publish();
    void publishNewCopy();
    void dismissAlert();

    // The link of a published snippet on the web host, by its download key;
    // none when the text does not parse.
    static std::optional<QUrl> shareLinkFor(const QString& downloadKey);

    // Shows a page over the sheet; set by the host.
    std::function<void(QWidget* page, const QString& title)> pushPage;
    // Shares the link (the desktop's share menu stands in for the system's share sheet).
    std::function<void(const QUrl& link, QWidget* anchor)> share;

signals:
    void published();
    void alertShown();

private:
    void refresh();
    // Publishes; for a new copy, the fresh id and the one it replaced.
    void runPublish(std::optional<std::pair<QString, QString>> freshAndPrevious);
    void showFailure(const QString& message);

    QPointer<ProgramViewModel> m_viewModel;
    QPointer<QUndoStack> m_undoManager;
    StoreProgramClient& m_model;
    std::optional<QString> m_errorMessage;
    bool m_showAlert = false;
    bool m_isPublished = false;
    std::optional<QUrl> m_shareLink;
    QPushButton* m_publish;
    QPushButton* m_publishNewCopy;
    QPushButton* m_publishFirst;
    QPushButton* m_share;
    QPushButton* m_userAgreement;
    QPointer<QDialog> m_alert;
};

} // namespace quillmarsh
