/*
 * Keeps the signed-in session in one object on the application thread and mirrors it into the
 * system keychain. shared() builds that object once, moves it to the application thread and posts
 * restoreSession, whose asynchronous read ends in applyStoredSession. signIn sets the session from
 * a successful reply and then calls persistSession, while signOut clears the session and deletes
 * the stored entry. Every keychain job comes from keychainJob with the same service and key, so
 * the read, the write and the delete all touch one entry. setSession and setIsLoading emit their
 * signals only when the value really changes.
 */
#include "online/AuthenticationViewModel.h"

#include "core/Logger.h"
#include "core/Post.h"
#include "online/OnlineSettings.h"
#include "online/QuillMarshAuthError.h"
#include "online/RequestRoutines.h"

#include <QCoreApplication>
#include <QThread>
#include <mutex>
#include <qt6keychain/keychain.h>

namespace quillmarsh {

namespace {
const Logger& logger() {
    static const Logger log(QStringLiteral("Authentication"));
    return log;
}

// Each job deletes itself after it finishes, so callers never keep or free it. Fallback storage is
// off, so a job with no keychain to use fails instead of storing the entry some other way.
template <typename Job>
Job* keychainJob() {
    auto* job = new Job(AuthenticationViewModel::keychainService());
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromLatin1(AuthenticationViewModel::keychainKey));
    return job;
}
} // namespace

AuthenticationViewModel& AuthenticationViewModel::shared() {
    static AuthenticationViewModel* instance = nullptr;
    static std::once_flag once;
    // call_once lets concurrent first calls from any thread build exactly one instance, which is
    // never deleted.
    std::call_once(once, [] {
        instance = new AuthenticationViewModel();
        if (instance->thread() != qApp->thread())
            instance->moveToThread(qApp->thread());
        // restoreSession is posted rather than called, so it runs on the instance's new thread
        // after shared() has returned.
        post(instance, [] { instance->restoreSession(); });
    });
    return *instance;
}

AuthenticationViewModel::AuthenticationViewModel() = default;

QString AuthenticationViewModel::keychainService() { return QCoreApplication::applicationName(); }

void AuthenticationViewModel::setSession(const std::optional<QuillMarshAuthSession>& session) {
    // Comparing whole optionals means re-setting an equal session, or none twice, emits nothing.
    if (m_session == session)
        return;
    m_session = session;
    emit sessionChanged();
}

void AuthenticationViewModel::setIsLoading(bool isLoading) {
    if (m_isLoading == isLoading)
        return;
    m_isLoading = isLoading;
    emit isLoadingChanged();
}

void AuthenticationViewModel::persistSession() {
    if (!m_session)
        return;
    auto* job = keychainJob<QKeychain::WritePasswordJob>();
    // The session is stored as its compact JSON text, the same form applyStoredSession parses back
    // with parseReplyJson and fromJson.
    job->setTextData(QString::fromUtf8(compactJson(m_session->toJson())));
    // The session stays in memory whatever happens here, so a failed write is only logged.
    connect(job, &QKeychain::Job::finished, this, [](QKeychain::Job* finished) {
        if (finished->error() != QKeychain::NoError)
            logger().warning(QStringLiteral("cannot store the session in the keychain, it lasts until the "
                                            "application quits: %1")
                                 .arg(finished->errorString()),
                             {{"showInConsole", "true"}});
    });
    job->start();
}

void AuthenticationViewModel::restoreSession() {
    if (m_session)
        return;
    auto* job = keychainJob<QKeychain::ReadPasswordJob>();
    // Any read error, such as a missing entry or a refused access, leaves the process signed out
    // without a message.
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job* finished) {
        if (finished->error() == QKeychain::NoError)
            applyStoredSession(static_cast<QKeychain::ReadPasswordJob*>(finished)->textData());
    });
    job->start();
}

void AuthenticationViewModel::applyStoredSession(const QString& text) {
    // A sign-in that finished while the keychain answered wins.
    if (m_session)
        return;
    try {
        // A parse or decode failure throws here and is swallowed below, so m_session stays empty.
        setSession(QuillMarshAuthSession::fromJson(parseReplyJson(text.toUtf8())));
    } catch (const std::exception&) {
        // An unreadable entry stays until the next sign-in or sign-out replaces it.
    }
}

void AuthenticationViewModel::signOut() {
    // Posting makes the clear and the delete run on the object's thread even when signOut is
    // called from elsewhere. The delete job is started but not awaited, and its result is not
    // checked.
    post(this, [this] {
        setIsLoading(true);
        setSession(std::nullopt);
        keychainJob<QKeychain::DeletePasswordJob>()->start();
        setIsLoading(false);
    });
}

QFuture<void> AuthenticationViewModel::signIn(const QString& email, const QString& password) {
    // Both the reply handler and the failure handler clear isLoading, so it ends false on every
    // path.
    setIsLoading(true);
    SharedPromise<void> promise;
    onFinished(
        RequestRoutines::sendJSON<QuillMarshSignInResponsePayload>(
            OnlineSettings::webBaseUrl() + QStringLiteral("/api/signInUsingEmail"), QStringLiteral("POST"),
            std::optional(QuillMarshSignInPayload{email, password}), QStringLiteral("application/json")),
        this,
        [this, promise](const QuillMarshSignInResponsePayload& reply) {
            setIsLoading(false);
            // A reply without data throws QuillMarshAuthError; onFinished hands that exception to
            // the failure handler, which rejects the promise with it.
            if (reply.data) {
                setSession(*reply.data);
                persistSession();
                promise.resolve();
                return;
            }
            // A reply with neither a session nor an error is no success either.
            throw QuillMarshAuthError::unknown(reply.errorMessage());
        },
        [this, promise](std::exception_ptr error) {
            setIsLoading(false);
            promise.reject(error);
        });
    return promise.future();
}

QFuture<void> AuthenticationViewModel::signUp(const QString& email, const QString& displayName,
                                              const QString& password) {
    setIsLoading(true);
    SharedPromise<void> promise;
    onFinished(
        RequestRoutines::sendJSON<QuillMarshSignUpResponsePayload>(
            OnlineSettings::webBaseUrl() + QStringLiteral("/api/signUpUsingEmail"), QStringLiteral("POST"),
            std::optional(QuillMarshSignUpPayload{email, displayName, password}), QStringLiteral("application/json")),
        this,
        [this, promise](const QuillMarshSignUpResponsePayload& reply) {
            setIsLoading(false);
            // Any code other than 200 fails, and a reply with no error member gives the message
            // "unknown".
            if (reply.code != 200)
                throw QuillMarshAuthError::unknown(reply.errorMessage());
            promise.resolve();
        },
        [this, promise](std::exception_ptr error) {
            setIsLoading(false);
            promise.reject(error);
        });
    return promise.future();
}

} // namespace quillmarsh
