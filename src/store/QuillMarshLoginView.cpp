/*
 * Runs the sign-in and sign-up form as a state machine over SignUpStatus. There are three states:
 * signIn, signUp, and confirmSignUp, which follows a successful sign-up and whose "Continue"
 * action signs in with the same fields. refresh derives every label, visibility and enabled state
 * from the status and the shared authentication model's loading flag. It runs on each status
 * change and on each isLoadingChanged signal. Requests go to the shared AuthenticationViewModel,
 * and their callbacks check a QPointer to this view first. Failures are shown through fail, one
 * alert at a time.
 */
#include "store/QuillMarshLoginView.h"

#include "core/EvaluationError.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"
#include "online/AuthenticationViewModel.h"
#include "online/FutureCallbacks.h"
#include "online/QuillMarshAuthError.h"
#include "store/StoreWidgets.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// Turns an error into alert text: the service's INVALID_EMAIL code becomes a sentence, network
// failures are wrapped with advice to retry, and every other message passes through unchanged.
QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const QuillMarshAuthError& e) {
        // The service's bare codes become sentences; its other texts are shown as written.
        if (e.message() == QLatin1String("INVALID_EMAIL"))
            return QuillMarshLoginView::tr("This is not a valid email address.");
        return e.message();
    } catch (const EvaluationError& e) {
        if (e.errorCase() == EvaluationError::Case::networkFailure)
            return QuillMarshLoginView::tr("The store cannot be reached (%1). Check your connection and try again.")
                .arg(e.message());
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

} // namespace

// Each status maps to a distinct name, which signUpStatusFromString inverts; the final empty
// return covers only values outside the enum.
QString QuillMarshLoginView::toString(SignUpStatus status) {
    switch (status) {
    case SignUpStatus::signIn:
        return QStringLiteral("signIn");
    case SignUpStatus::signUp:
        return QStringLiteral("signUp");
    case SignUpStatus::confirmSignUp:
        return QStringLiteral("confirmSignUp");
    }
    return {};
}

// Matches names exactly and with case, so "signUp" parses while "SignUp" or an empty text gives
// nullopt.
std::optional<QuillMarshLoginView::SignUpStatus> QuillMarshLoginView::signUpStatusFromString(const QString& text) {
    for (SignUpStatus s : {SignUpStatus::signIn, SignUpStatus::signUp, SignUpStatus::confirmSignUp})
        if (toString(s) == text)
            return s;
    return std::nullopt;
}

QuillMarshLoginView::QuillMarshLoginView(QWidget* parent)
    : QWidget(parent), m_auth(AuthenticationViewModel::shared()), m_title(new QLabel(this)),
      m_header(StoreWidgets::sectionHeader(QString(), this)), m_fields(new QWidget(this)), m_email(new QLineEdit(m_fields)),
      m_displayName(new QLineEdit(m_fields)), m_password(new QLineEdit(m_fields)),
      m_confirmPassword(new QLineEdit(m_fields)), m_confirmTexts(new QWidget(this)), m_action(new QPushButton(this)),
      m_switch(new QPushButton(this)), m_legal(new QWidget(this)), m_userAgreement(new QPushButton(m_legal)),
      m_privacyPolicy(new QPushButton(m_legal)) {
    QFont titleFont = font();
    titleFont.setPixelSize(28);
    titleFont.setBold(true);
    m_title->setFont(titleFont);

    m_email->setPlaceholderText(tr("Email"));
    m_displayName->setPlaceholderText(tr("Display Name"));
    m_password->setPlaceholderText(tr("Password"));
    m_confirmPassword->setPlaceholderText(tr("Confirm Password"));
    // Both password fields mask what is typed.
    for (QLineEdit* secret : {m_password, m_confirmPassword})
        secret->setEchoMode(QLineEdit::Password);
    // Hints for input methods: the address allows email characters only, and neither the address
    // nor the name is auto-capitalised.
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    m_displayName->setInputMethodHints(Qt::ImhNoAutoUppercase);
    auto* fields = new QVBoxLayout(m_fields);
    fields->setContentsMargins(0, 0, 0, 0);
    for (QLineEdit* field : {m_email, m_displayName, m_password, m_confirmPassword})
        fields->addWidget(field);
    // Typing or pasting never leaves more than 32 characters.
    connect(m_displayName, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Setting the shortened text fires textChanged again, but cut then equals text, so the
        // second call changes nothing and the recursion stops.
        const QString cut = firstCharacters(text, displayNameLimit);
        if (cut != text)
            m_displayName->setText(cut);
    });

    auto* confirm = new QVBoxLayout(m_confirmTexts);
    confirm->setContentsMargins(0, 0, 0, 0);
    // These two paragraphs are shown only in the confirmSignUp state.
    for (const QString& text :
         {tr("An email has been sent to your email address. Please click the link in the email to verify your email "
             "address. After you verify your email, click the 'Continue' button below."),
          tr("It may take several minutes to receive the email. If you don't receive the email, please check your "
             "spam folder. If you still don't receive the email, please click the 'Sign Up' button below to retry "
             "using the same email and password.")}) {
        auto* label = new QLabel(text, m_confirmTexts);
        label->setWordWrap(true);
        confirm->addWidget(label);
    }

    for (QPushButton* button : {m_action, m_switch, m_userAgreement, m_privacyPolicy}) {
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px; }"));
    }
    auto* legalText = new QLabel(m_legal);
    legalText->setTextFormat(Qt::RichText);
    legalText->setWordWrap(true);
    legalText->setText(QStringLiteral("<span style=\"color:%1\">%2</span>")
                           .arg(Palette::color("gray").name(),
                                tr("by proceeding with 'Sign up' you agree to our <b>User Agreement</b> and "
                                   "<b>Privacy Policy</b> provided below.")));
    const QColor blue = Palette::color("blue");
    m_userAgreement->setText(tr("User Agreement"));
    m_userAgreement->setIcon(IconMap::icon(QStringLiteral("doc.text.image"), blue));
    m_privacyPolicy->setText(tr("Privacy Policy"));
    m_privacyPolicy->setIcon(IconMap::icon(QStringLiteral("doc.text.image"), blue));
    auto* legal = new QVBoxLayout(m_legal);
    legal->setContentsMargins(0, 0, 0, 20);
    legal->addWidget(StoreWidgets::sectionHeader(tr("User Agreements & Privacy Policy"), m_legal));
    legal->addWidget(legalText);
    legal->addWidget(m_userAgreement);
    legal->addWidget(m_privacyPolicy);
    connect(m_userAgreement, &QPushButton::clicked, this, [this] {
        if (pushPage)
            pushPage(StoreWidgets::legalPage(StoreWidgets::LegalPage::userAgreement, this), tr("User Agreement"));
    });
    connect(m_privacyPolicy, &QPushButton::clicked, this, [this] {
        if (pushPage)
            pushPage(StoreWidgets::legalPage(StoreWidgets::LegalPage::privacyPolicy, this), tr("Privacy Policy"));
    });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->addWidget(m_title);
    column->addWidget(m_header);
    column->addWidget(m_fields);
    column->addWidget(m_confirmTexts);
    column->addWidget(m_action);
    column->addWidget(m_switch);
    column->addSpacing(12);
    column->addWidget(m_legal);
    column->addStretch(1);

    connect(m_action, &QPushButton::clicked, this, [this] {
        if (m_status == SignUpStatus::signUp)
            signUp();
        else
            signIn(); // "Sign in", and "Continue" after a sign-up
    });
    connect(m_switch, &QPushButton::clicked, this, &QuillMarshLoginView::switchForm);
    // refresh is connected before the focus lambda and Qt calls slots in connection order, so
    // controls are re-enabled before focus is placed; a disabled widget cannot take focus.
    connect(&m_auth, &AuthenticationViewModel::isLoadingChanged, this, &QuillMarshLoginView::refresh);
    connect(&m_auth, &AuthenticationViewModel::isLoadingChanged, this, [this] {
        // Waiting disabled the form, which sent the focus on to a legal link or out of the page.
        if (!m_auth.isLoading() && isVisible())
            SheetDialog::focusFirstField(this);
    });
    refresh();
}

QString QuillMarshLoginView::title() const {
    // Both signUp and confirmSignUp are titled "Sign up".
    return m_status == SignUpStatus::signIn ? tr("Sign in") : tr("Sign up");
}

// Counts grapheme clusters, not UTF-16 units, so an emoji or a letter with combining marks counts
// once. Each toNextBoundary call ends one cluster, and when the count reaches limit the text is
// cut at that boundary. For example, limit 3 on "abcd" reaches boundaries 1, 2 and 3 and returns
// "abc". A text with no more than limit clusters, or any limit of zero or below, comes back whole.
QString QuillMarshLoginView::firstCharacters(const QString& text, int limit) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count == limit)
            return text.left(finder.position());
    }
    return text;
}

bool QuillMarshLoginView::samePassword(const QString& a, const QString& b) {
    // Compares after canonical decomposition (NFD), so an accented letter typed as one code point
    // matches the same letter typed as a base letter plus a combining mark.
    return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

void QuillMarshLoginView::signIn() {
    QPointer<QuillMarshLoginView> self(this);
    // Also serves "Continue" after a sign-up; success needs no handling here, and a failure is
    // shown only if the view still exists.
    onFinished(
        m_auth.signIn(m_email->text(), m_password->text()), this, [] {},
        [self](std::exception_ptr error) {
            if (self)
                self->fail(errorText(error));
        });
}

void QuillMarshLoginView::signUp() {
    // Mismatched passwords fail locally, before any request is sent.
    if (!samePassword(m_password->text(), m_confirmPassword->text()))
        return fail(tr("Passwords do not match"));
    QPointer<QuillMarshLoginView> self(this);
    onFinished(
        m_auth.signUp(m_email->text(), m_displayName->text(), m_password->text()), this,
        [self] {
            // Moves to confirmSignUp; the fields are only hidden, so Continue signs in with the
            // email and password still held in them.
            if (self)
                self->setStatus(SignUpStatus::confirmSignUp);
        },
        [self](std::exception_ptr error) {
            if (!self)
                return;
            QString text = errorText(error);
            // errorText passes these two service codes through unchanged, since only INVALID_EMAIL
            // gets its own sentence, so they are replaced here with reRegistrationText.
            if (text == QLatin1String("DOUBLE_SIGNING_UP") || text == QLatin1String("INVALID_PASSWORD"))
                text = QString::fromLatin1(reRegistrationText);
            self->fail(text);
        });
}

void QuillMarshLoginView::switchForm() {
    // Both signUp and confirmSignUp lead back to signIn.
    setStatus(m_status == SignUpStatus::signIn ? SignUpStatus::signUp : SignUpStatus::signIn);
}

void QuillMarshLoginView::setStatus(SignUpStatus status) {
    m_status = status;
    refresh();
    // Emitted on every call, even when the status has not changed.
    emit titleChanged();
    if (isVisible())
        SheetDialog::focusFirstField(this); // the next form's first field, or "Continue"
}

void QuillMarshLoginView::fail(const QString& text) {
    dismissAlert(); // one alert at a time
    m_alertTitle = text;
    m_showAlert = true;
    m_alert = StoreWidgets::openAlert(this, text, [this] { dismissAlert(); });
    emit alertShown();
}

void QuillMarshLoginView::dismissAlert() {
    m_alertTitle.clear();
    m_showAlert = false;
    if (m_alert) {
        QDialog* alert = m_alert;
        m_alert = nullptr;
        alert->close();
    }
}

void QuillMarshLoginView::refresh() {
    const bool loading = m_auth.isLoading();
    const bool signingIn = m_status == SignUpStatus::signIn;
    const bool signingUp = m_status == SignUpStatus::signUp;
    m_title->setText(title());
    // In confirmSignUp the header and the fields are hidden, leaving the confirmation texts, the
    // action, the switch and the legal links.
    m_header->setVisible(m_status != SignUpStatus::confirmSignUp);
    m_header->setText((signingIn ? tr("Sign in with Email") : tr("Sign up with username")).toUpper());
    m_fields->setVisible(m_status != SignUpStatus::confirmSignUp);
    m_displayName->setVisible(signingUp);
    m_confirmPassword->setVisible(signingUp);
    // The fields are disabled while a request runs, so input cannot change mid-request.
    m_fields->setEnabled(!loading);
    m_confirmTexts->setVisible(m_status == SignUpStatus::confirmSignUp);
    m_legal->setVisible(!signingIn);

    // While a request runs, both buttons turn gray and are disabled, and the action shows an
    // ellipsis icon.
    const QColor colour = Palette::color(loading ? "gray" : "blue");
    const QString style = QStringLiteral("QPushButton { text-align: left; padding: 6px; color: %1; }").arg(colour.name());
    m_action->setText(signingIn ? tr("Sign in") : signingUp ? tr("Sign up") : tr("Continue"));
    m_action->setIcon(IconMap::icon(loading ? QStringLiteral("ellipsis.circle")
                                            : QStringLiteral("rectangle.portrait.and.arrow.right"),
                                    colour));
    m_action->setStyleSheet(style);
    m_action->setEnabled(!loading);
    m_switch->setText(signingUp ? tr("Switch to Sign in") : tr("Sign up with Email"));
    m_switch->setIcon(IconMap::icon(QStringLiteral("rectangle.portrait.and.arrow.right"), colour));
    m_switch->setStyleSheet(style);
    m_switch->setEnabled(!loading);
}

} // namespace quillmarsh
