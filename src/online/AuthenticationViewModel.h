#pragma once

#include "online/QuillMarshAuthSession.h"

#include <QFuture>
#include <QObject>
#include <optional>

namespace quillmarsh {

// The account session of the process: who is signed in (token and user),
// kept in the system keychain (Secret Service) across restarts. Lives on the
// GUI thread; every published write happens there.
class AuthenticationViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<quillmarsh::QuillMarshAuthSession> session READ session WRITE setSession NOTIFY
                   sessionChanged)
    Q_PROPERTY(bool isLoading READ isLoading WRITE setIsLoading NOTIFY isLoadingChanged)

public:
    // The one instance, made on first use from any thread; it then restores
    // the stored session on the GUI thread, shortly after.
    static AuthenticationViewModel& shared();

    static constexpr const char* keychainKey = "quillMarshAuthToken";
    // The keychain service the entry is filed under: the application's name.
    static QString keychainService();

    std::optional<QuillMarshAuthSession> session() const { return m_session; }
    void setSession(const std::optional<QuillMarshAuthSession>& session);
    bool isLoading() const { return m_isLoading; }
    void setIsLoading(bool isLoading);

    // Writes the session to the keychain (nothing when signed out). A refused
    // write is logged to the console; the session then lasts for this process.
    void persistSession();
    // Reads the stored session when signed out; an unreadable entry is ignored.
    void restoreSession();
    // Schedules the sign-out (session cleared, keychain entry removed) and returns at once.
    void signOut();
    // Signs in; on success the session is set and stored. Fails with the
    // request's error, or QuillMarshAuthError unknown when the service refuses.
    QFuture<void> signIn(const QString& email, const QString& password);
    // Creates an account; never sets a session.
    QFuture<void> signUp(const QString& email, const QString& displayName, const QString& password);

signals:
    void sessionChanged();
    void isLoadingChanged();

private:
    AuthenticationViewModel();
    void applyStoredSession(const QString& text);

    std::optional<QuillMarshAuthSession> m_session;
    bool m_isLoading = false;
};

} // namespace quillmarsh
