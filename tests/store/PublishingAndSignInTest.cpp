/*
 * Tests the publishing sheet and the sign-in form against the store that StoreScreenTest runs.
 * PublishingTest gives each test an undo stack, a new document and a parent window. PublishingView
 * swaps between the login view and the publishing form as the session of the shared
 * AuthenticationViewModel appears and ends. Publishing replaces the document's id with a store id
 * as one undo step and yields a share link keyed by the download key. Refusals leave the id as it
 * was and log the alert text. The sign-in tests cover password checks, sign-up then continue, the
 * service's error texts, unreachable hosts, and display names cut by grapheme clusters.
 */
#include "StoreScreenTestSupport.h"
#include "support/GtestWait.h"
#include "online/AuthenticationViewModel.h"
#include "online/SnippetCenterViewModel.h"
#include "online/StoreProgramClient.h"
#include "online/AuthenticationViewModel.h"
#include "online/SnippetCenterViewModel.h"
#include "store/PublishingView.h"
#include "store/PublishingViewAfterLogin.h"
#include "store/QuillMarshLoginView.h"
#include "support/LogCapture.h"

#include <QLineEdit>
#include <QToolButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QUndoStack>
#include <QUrlQuery>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class PublishingTest : public StoreScreenTest {
protected:
    QUndoStack undo;
    std::unique_ptr<ProgramViewModel> document = ProgramViewModel::newDocument();
    QWidget window;
};

TEST_F(PublishingTest, TheGateSwapsBetweenSignInAndTheFormAsTheSessionComesAndGoes) {
    // The sheet follows the shared session, so the signUpAndIn and signOut calls below swap its
    // content.
    PublishingView sheet(AuthenticationViewModel::shared(), document.get(), &undo, &window);
    ASSERT_TRUE(sheet.loginView());
    EXPECT_FALSE(sheet.form());
    signUpAndIn(QStringLiteral("gate@example.com"), QStringLiteral("Gate"));
    ASSERT_TRUE(sheet.form());
    EXPECT_FALSE(sheet.loginView());
    AuthenticationViewModel::shared().signOut();
    // The swap after signOut is waited for, while the swap after signUpAndIn is checked as soon as
    // that call returns.
    WAIT_FOR(sheet.loginView());
    EXPECT_FALSE(sheet.form());
}

TEST_F(PublishingTest, PublishingGivesTheStoreIdAsOneUndoStepAndAShareLinkByDownloadKey) {
    signUpAndIn(QStringLiteral("pub@example.com"), QStringLiteral("Pub"));
    // The local id is kept so the undo at the end can be shown to restore it.
    const QString localId = document->program().id;
    PublishingViewAfterLogin form(document.get(), &undo);
    form.show();
    EXPECT_EQ(form.publishButton()->text(), "Publish");
    form.publishButton()->click();
    WAIT_FOR(form.isPublished());
    const QString storeId = document->program().id;
    EXPECT_NE(storeId, localId);
    EXPECT_TRUE(StoreProgramClient::isStoreId(storeId));
    EXPECT_EQ(form.publishButton()->text(), "Published");
    EXPECT_FALSE(form.publishButton()->isEnabled());
    EXPECT_FALSE(form.publishNewCopyButton()->isVisible());
    ASSERT_TRUE(form.shareLink());
    EXPECT_TRUE(form.shareButton()->isVisible());
    EXPECT_EQ(form.shareLink()->path(), "/snippet");
    // The share link carries the download key in its "id" query item, which differs from the store
    // id.
    const QString key = QUrlQuery(*form.shareLink()).queryItemValue("id");
    EXPECT_FALSE(key.isEmpty());
    EXPECT_NE(key, storeId);
    // The link's key is the one the store serves the document under.
    SnippetCenterViewModel feeds;
    // Searching by the document's title finds the published row, whose programDownloadKey must
    // match the link.
    feeds.setProgramSearchTest(document->program().title);
    const auto rows = await(feeds.fetchPrograms({std::nullopt, 40, 0, document->program().title}));
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.first().programDownloadKey, key);

    // Publishing pushed exactly one command, named "updateId", so a single undo brings back the
    // local id.
    ASSERT_EQ(undo.count(), 1);
    EXPECT_EQ(undo.undoText(), "updateId");
    undo.undo();
    EXPECT_EQ(document->program().id, localId);
}

TEST_F(PublishingTest, APublishStillRunningWhenTheSheetClosesStillGivesTheDocumentItsStoreId) {
    signUpAndIn(QStringLiteral("inflight@example.com"), QStringLiteral("F"));
    const QString localId = document->program().id;
    window.show();
    QPointer<PublishingView> sheet = PublishingView::present(&window, document.get(), &undo);
    ASSERT_TRUE(sheet && sheet->form());
    sheet->form()->publishButton()->click();
    // The upload must still be running when the close is clicked, otherwise the test would not
    // cover a publish that outlives its sheet.
    ASSERT_TRUE(StoreProgramClient::shared().isLoading());
    sheet->closeButton()->click();
    // The QPointer becomes null once the sheet is deleted after closing.
    WAIT_FOR(!sheet);
    WAIT_FOR(!StoreProgramClient::shared().isLoading());
    EXPECT_NE(document->program().id, localId);
    EXPECT_TRUE(StoreProgramClient::isStoreId(document->program().id));
    EXPECT_EQ(undo.count(), 1);
}

TEST_F(PublishingTest, ARefusedPublishShowsTheAlertAndANewCopyKeepsTheOldId) {
    signUpAndIn(QStringLiteral("refused@example.com"), QStringLiteral("R"));
    LogCapture log;
    PublishingViewAfterLogin form(document.get(), &undo);
    form.show();
    // Uploading first gives the document a store id, so publishNewCopy has an old id that must
    // survive the failure.
    await(StoreProgramClient::shared().upload(*document)); // make it a store entry first
    const QString before = document->program().id;
    store->stop(); // the service is gone
    form.publishNewCopy();
    WAIT_FOR(form.showAlert());
    ASSERT_TRUE(form.errorMessage());
    EXPECT_TRUE(form.errorMessage()->startsWith("Publication failure: ")) << form.errorMessage()->toStdString();
    EXPECT_EQ(document->program().id, before);
    EXPECT_FALSE(form.isPublished());
    // The error must also be logged under "Publishing", with the same text and showInConsole set
    // to "true".
    bool logged = false;
    for (const auto& r : log.records())
        logged |= r.label == "Publishing" && r.message == *form.errorMessage() &&
                  r.metadata.value("showInConsole") == "true";
    EXPECT_TRUE(logged);
    form.dismissAlert();
    EXPECT_FALSE(form.showAlert());
    EXPECT_EQ(form.errorMessage(), QString());
}

class SignInTest : public StoreScreenTest {};

TEST_F(SignInTest, SignUpWithDifferentPasswordsSendsNothing) {
    QuillMarshLoginView view;
    view.switchForm();
    ASSERT_EQ(view.signUpStatus(), QuillMarshLoginView::SignUpStatus::signUp);
    view.emailField()->setText("mismatch@example.com");
    view.passwordField()->setText("secret one");
    view.confirmPasswordField()->setText("Secret one");
    // The counter grows only on changes into loading. The scope object drops the connection when
    // the test ends, because the lambda captures locals.
    int loads = 0;
    QObject scope; // the counter goes with the test
    QObject::connect(&AuthenticationViewModel::shared(), &AuthenticationViewModel::isLoadingChanged, &scope,
                     [&] { loads += AuthenticationViewModel::shared().isLoading(); });
    view.actionButton()->click();
    EXPECT_TRUE(view.showAlert());
    EXPECT_EQ(view.alertTitle(), "Passwords do not match");
    // Waiting 100 ms gives a request that starts late the time to show in the counter.
    QTest::qWait(100);
    EXPECT_EQ(loads, 0);
    view.dismissAlert();
    EXPECT_EQ(view.alertTitle(), "");
}

TEST_F(SignInTest, SignUpThenContinueSignsInWithTheSameFields) {
    QuillMarshLoginView view;
    view.show();
    view.switchForm();
    view.emailField()->setText("new@example.com");
    view.displayNameField()->setText("Newcomer");
    // Composed and decomposed forms of the same text are the same password.
    view.passwordField()->setText(QString::fromUtf8("caf\xC3\xA9 horse battery"));
    view.confirmPasswordField()->setText(QString::fromUtf8("cafe\xCC\x81 horse battery"));
    view.actionButton()->click();
    // A successful sign-up moves the form to confirmSignUp, where the action button reads
    // "Continue".
    WAIT_EQ(view.signUpStatus(), QuillMarshLoginView::SignUpStatus::confirmSignUp);
    EXPECT_FALSE(view.showAlert());
    EXPECT_EQ(view.title(), "Sign up");
    EXPECT_TRUE(view.confirmationTexts()->isVisible());
    EXPECT_EQ(view.actionButton()->text(), "Continue");
    EXPECT_EQ(view.switchButton()->text(), "Sign up with Email");
    // The second click signs in with the same email and password fields, and the session then
    // carries the display name given at sign-up.
    view.actionButton()->click();
    WAIT_FOR(AuthenticationViewModel::shared().session());
    EXPECT_EQ(AuthenticationViewModel::shared().session()->user.disPlayName, "Newcomer");
}

TEST_F(SignInTest, FailuresTitleTheAlertWithTheServiceText) {
    signUpAndIn(QStringLiteral("twice@example.com"), QStringLiteral("Twice"));
    // Clearing the session after sign-up leaves the account on the store but starts the view
    // signed out, in signIn.
    AuthenticationViewModel::shared().setSession(std::nullopt);
    QuillMarshLoginView view;
    view.emailField()->setText("twice@example.com");
    view.passwordField()->setText("wrong password");
    view.actionButton()->click();
    WAIT_FOR(view.showAlert());
    EXPECT_FALSE(view.alertTitle().isEmpty());
    EXPECT_EQ(view.signUpStatus(), QuillMarshLoginView::SignUpStatus::signIn);
    const QString signInError = view.alertTitle();
    view.dismissAlert();

    // Signing up again with the same address gets the long explanation.
    view.switchForm();
    // switchForm keeps the email field's text, which is checked below, so this second sign-up
    // reuses the registered address.
    view.passwordField()->setText("another one");
    view.confirmPasswordField()->setText("another one");
    view.actionButton()->click();
    WAIT_FOR(view.showAlert());
    EXPECT_EQ(view.signUpStatus(), QuillMarshLoginView::SignUpStatus::signUp);
    EXPECT_EQ(view.emailField()->text(), "twice@example.com");
    EXPECT_EQ(view.alertTitle(), QString::fromLatin1(QuillMarshLoginView::reRegistrationText));
    EXPECT_NE(signInError, view.alertTitle());
}

TEST_F(SignInTest, SignUpRefusalsReadAsWhatWentWrong) {
    struct Case {
        QString email;
        QString password;
        QString alert;
    };
    // Each refusal's alert is the text shown: a 7-character password gets the WEAK_PASSWORD
    // message, and a malformed address gets its own sentence. The form stays at signUp after each.
    const QList<Case> cases{
        {"short@example.com", "1234567", "WEAK_PASSWORD : the password needs at least 8 characters"},
        {"not an address", "long enough", "This is not a valid email address."},
    };
    QuillMarshLoginView view;
    view.switchForm();
    for (const Case& c : cases) {
        view.emailField()->setText(c.email);
        view.passwordField()->setText(c.password);
        view.confirmPasswordField()->setText(c.password);
        view.actionButton()->click();
        WAIT_FOR(view.showAlert());
        EXPECT_EQ(view.alertTitle(), c.alert);
        EXPECT_EQ(view.signUpStatus(), QuillMarshLoginView::SignUpStatus::signUp);
        view.dismissAlert();
    }
}

TEST_F(SignInTest, AStoreThatCannotBeReachedIsSaidSo) {
    // Listening then closing gives a port that is known but has no listener, so connecting there
    // is refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QByteArray nowhere = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()).toUtf8();
    closed.close();
    // The earlier value is put back right after the wait and before any assertion, so a failed
    // ASSERT cannot leave the variable pointing nowhere.
    const QByteArray web = qgetenv("QUILLMARSH_WEB_URL");
    qputenv("QUILLMARSH_WEB_URL", nowhere + "/");
    QuillMarshLoginView view;
    view.emailField()->setText("someone@example.com");
    view.passwordField()->setText("long enough");
    view.actionButton()->click();
    const bool shown = QTest::qWaitFor([&] { return view.showAlert(); }, 30000);
    qputenv("QUILLMARSH_WEB_URL", web);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(view.alertTitle().startsWith("The store cannot be reached")) << view.alertTitle().toStdString();
    // The alert uses a sentence, not the raw name of the failure.
    EXPECT_FALSE(view.alertTitle().contains("networkFailure")) << view.alertTitle().toStdString();
}

TEST(SignInForm, DisplayNameKeepsItsFirst32Characters) {
    struct Case {
        QString text;
        int expectedLength; // in grapheme clusters
    };
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");                 // two regional indicators
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"); // ZWJ sequence
    // Five cases: 40 'a' cut to 32; exactly 32 'b' kept; 40 flags cut to 32 whole flags; 33 family
    // sequences cut to 32; and 31 'c' plus a family and a flag (33 clusters) cut to 32, which
    // drops the flag and keeps the whole family.
    for (const Case& c : {Case{QString(40, 'a'), 32}, Case{QString(32, 'b'), 32}, Case{flag.repeated(40), 32},
                          Case{family.repeated(33), 32}, Case{QString(31, 'c') + family + flag, 32}}) {
        QuillMarshLoginView view;
        view.switchForm();
        view.displayNameField()->setText(c.text);
        const QString shown = view.displayNameField()->text();
        // The finder starts at position 0, and each toNextBoundary returns the end of one cluster
        // until -1, so for "ab" it returns 1 and 2 and counts 2.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, shown);
        int clusters = 0;
        while (finder.toNextBoundary() != -1)
            ++clusters;
        EXPECT_EQ(clusters, c.expectedLength);
        // The shown text must be a prefix of what was set, so the cut happens only at the end.
        EXPECT_TRUE(c.text.startsWith(shown));
    }
    // Exactly 32 clusters come back unchanged, even when the last one spans several code units.
    EXPECT_EQ(QuillMarshLoginView::firstCharacters(QString(31, 'x') + family, 32), QString(31, 'x') + family);
}

TEST(SignInForm, StatusNamesRoundTripAndUnknownTextsGiveNone) {
    for (auto s : {QuillMarshLoginView::SignUpStatus::signIn, QuillMarshLoginView::SignUpStatus::signUp,
                   QuillMarshLoginView::SignUpStatus::confirmSignUp})
        EXPECT_EQ(QuillMarshLoginView::signUpStatusFromString(QuillMarshLoginView::toString(s)), s);
    // A text that is not one of toString's names, here "SignIn", gives no status.
    EXPECT_FALSE(QuillMarshLoginView::signUpStatusFromString("SignIn"));
}

} // namespace
