/*
 * Keeps the sheet's root page in step with the shared authentication model: the login view while
 * there is no session, the publishing form once there is one. followSession runs once at
 * construction and again on each sessionChanged signal. Each page it builds gets a pushPage
 * callback that pushes onto this sheet.
 */
#include "store/PublishingView.h"

#include "online/AuthenticationViewModel.h"
#include "store/PublishingViewAfterLogin.h"
#include "store/QuillMarshLoginView.h"

namespace quillmarsh {

PublishingView::PublishingView(AuthenticationViewModel& authenticationViewModel, ProgramViewModel* viewModel,
                               QUndoStack* undoManager, QWidget* parent)
    : SheetDialog(parent), m_auth(authenticationViewModel), m_viewModel(viewModel), m_undoManager(undoManager) {
    connect(&m_auth, &AuthenticationViewModel::sessionChanged, this, &PublishingView::followSession);
    followSession();
}

PublishingView* PublishingView::present(QWidget* parent, ProgramViewModel* viewModel, QUndoStack* undoManager) {
    auto* sheet = new PublishingView(AuthenticationViewModel::shared(), viewModel, undoManager, parent);
    sheet->SheetDialog::present();
    return sheet;
}

void PublishingView::followSession() {
    auto pusher = [this](QWidget* page, const QString& title) { push(page, title); };
    if (m_auth.session()) {
        // A page of the right kind that is already shown is kept, so a repeated session signal
        // does not rebuild it and lose what was entered.
        if (m_form)
            return;
        auto* form = new PublishingViewAfterLogin(m_viewModel, m_undoManager, this);
        form->pushPage = pusher;
        m_form = form;
        // Clearing the other pointer lets a later session change build that page afresh.
        m_login = nullptr;
        setRootPage(form, QString());
    } else {
        if (m_login)
            return;
        auto* login = new QuillMarshLoginView(this);
        login->pushPage = pusher;
        m_login = login;
        m_form = nullptr;
        setRootPage(login, QString());
    }
}

} // namespace quillmarsh
