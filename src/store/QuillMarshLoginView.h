#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace quillmarsh {

class AuthenticationViewModel;

// The account sheet: sign in with e-mail and password, or sign up with a
// display name too and then confirm the e-mail address. Every request goes
// to the shared account model; failures show as an alert titled with the
// error's text. Legal pages are pushed through `pushPage`.
class QuillMarshLoginView : public QWidget {
    Q_OBJECT
public:
    enum class SignUpStatus { signIn, signUp, confirmSignUp };
    Q_ENUM(SignUpStatus)
    static QString toString(SignUpStatus status);
    static std::optional<SignUpStatus> signUpStatusFromString(const QString& text);

    static constexpr int displayNameLimit = 32;
    static constexpr const char* reRegistrationText =
        "You have signed up or tried to register before. If you've tried signing up, try signing up with your "
        "previous password. If you don't remember your password, click the 'Forgot Password' button below.";

    explicit QuillMarshLoginView(QWidget* parent = nullptr);

    SignUpStatus signUpStatus() const { return m_status; }
    QString title() const;
    QString alertTitle() const { return m_alertTitle; }
    bool showAlert() const { return m_showAlert; }
    QDialog* alert() const { return m_alert; }

    QLineEdit* emailField() const { return m_email; }
    QLineEdit* displayNameField() const { return m_displayName; }
    QLineEdit* passwordField() const { return m_password; }
    QLineEdit* confirmPasswordField() const { return m_confirmPassword; }
    // "Sign in", "Sign up" or "Continue", by state.
    QPushButton* actionButton() const { return m_action; }
    QPushButton* switchButton() const { return m_switch; }
    QPushButton* userAgreementLink() const { return m_userAgreement; }
    QPushButton* privacyPolicyLink() const { return m_privacyPolicy; }
    QWidget* confirmationTexts() const { return m_confirmTexts; }

    // The first `limit` grapheme clusters of the text.
    static QString firstCharacters(const QString& text, int limit);
    // Equal when canonically equivalent (composed and decomposed forms alike).
    static bool samePassword(const QString& a, const QString& b);

    void signIn();
    void signUp();
    void switchForm();
    void dismissAlert();

    // Shows a page over the sheet (legal texts); set by the host.
    std::function<void(QWidget* page, const QString& title)> pushPage;

signals:
    void titleChanged();
    void alertShown();

private:
    void refresh();
    void fail(const QString& text);
    void setStatus(SignUpStatus status);

    AuthenticationViewModel& m_auth;
    SignUpStatus m_status = SignUpStatus::signIn;
    QString m_alertTitle;
    bool m_showAlert = false;
    QLabel* m_title;
    QLabel* m_header;
    QWidget* m_fields;
    QLineEdit* m_email;
    QLineEdit* m_displayName;
    QLineEdit* m_password;
    QLineEdit* m_confirmPassword;
    QWidget* m_confirmTexts;
    QPushButton* m_action;
    QPushButton* m_switch;
    QWidget* m_legal;
    QPushButton* m_userAgreement;
    QPushButton* m_privacyPolicy;
    QPointer<QDialog> m_alert;
};

} // namespace quillmarsh
