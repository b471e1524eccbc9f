#pragma once

#include "ui/SheetDialog.h"
#include "store/PublishingViewAfterLogin.h"
#include "store/QuillMarshLoginView.h"

#include "document/ProgramViewModel.h"

#include <QDialog>
#include <QPointer>
#include <QUndoStack>

class QUndoStack;

namespace quillmarsh {

class AuthenticationViewModel;
class ProgramViewModel;
class PublishingViewAfterLogin;
class QuillMarshLoginView;

// The publishing sheet: the account sheet while nobody is signed in, the
// publishing form once a session exists, swapping live as the session
// comes and goes.
class PublishingView : public SheetDialog {
    Q_OBJECT
public:
    PublishingView(AuthenticationViewModel& authenticationViewModel, ProgramViewModel* viewModel,
                   QUndoStack* undoManager, QWidget* parent = nullptr);

    QuillMarshLoginView* loginView() const { return m_login; }
    PublishingViewAfterLogin* form() const { return m_form; }

    static PublishingView* present(QWidget* parent, ProgramViewModel* viewModel, QUndoStack* undoManager);

private:
    void followSession();

    AuthenticationViewModel& m_auth;
    QPointer<ProgramViewModel> m_viewModel;
    QPointer<QUndoStack> m_undoManager;
    QPointer<QuillMarshLoginView> m_login;
    QPointer<PublishingViewAfterLogin> m_form;
};

} // namespace quillmarsh
