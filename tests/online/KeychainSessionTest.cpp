/*
 * Checks that a signed-in session survives in a private Secret Service keychain and talks to a
 * real store service, and skips unless QUILLMARSH_KEYCHAIN_TEST is set. storedSession reads the
 * keychain entry by running a read job and waiting on it. The restart test signs up and checks
 * that the entry equals the session's JSON. It then runs this same test binary again, filtered to
 * the restoring test, with the account's local id and QUILLMARSH_STORE_SHARED so the child reuses
 * the parent's store service. The child restores the session, checks the user and uploads a
 * program to show the service accepts it, and sign-out must then empty the entry.
 */
#include "document/ProgramViewModel.h"
#include "support/GtestWait.h"
#include "online/StoreProgramClient.h"
#include "online/OnlineTestSupport.h"
#include <QJsonDocument>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <qt6keychain/keychain.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// The keychain entry's text, or empty when there is none.
QString storedSession() {
    QKeychain::ReadPasswordJob job(AuthenticationViewModel::keychainService());
    // The job lives on the stack, so self-deletion after it finishes is turned off.
    job.setAutoDelete(false);
    job.setKey(QString::fromLatin1(AuthenticationViewModel::keychainKey));
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&] { done = true; });
    job.start();
    // Waits up to 30 seconds with the event loop running. A timeout or any read error, including a
    // missing entry, gives the same empty answer.
    if (!QTest::qWaitFor([&] { return done; }, 30000))
        return {};
    return job.error() == QKeychain::NoError ? job.textData() : QString();
}

// These run under keychain_session.sh (a private, unlocked Secret Service)
// against the real store service; anywhere else they are skipped.
class KeychainSession : public StoreServiceTest {
protected:
    void SetUp() override {
        // Checked before the base SetUp, so no store process starts when the test is skipped.
        if (!qEnvironmentVariableIsSet("QUILLMARSH_KEYCHAIN_TEST"))
            GTEST_SKIP() << "run by keychain_session.sh";
        StoreServiceTest::SetUp();
    }
};

} // namespace

TEST_F(KeychainSession, ASignedInSessionSurvivesARestartUntilSignOut) {
    signUpAndIn("kay@example.com", "Kay");
    auto& auth = AuthenticationViewModel::shared();
    const QString token = auth.session()->token;
    // The keychain write lands some time after sign-in, so this polls until the token shows up.
    // After that the whole stored JSON must equal the session's own serialization.
    WAIT_FOR(storedSession().contains(token));
    EXPECT_EQ(QJsonDocument::fromJson(storedSession().toUtf8()).object(), auth.session()->toJson().toObject());

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUILLMARSH_STORE_SHARED", "1");
    environment.insert("QUILLMARSH_EXPECTED_LOCAL_ID", auth.session()->user.localId);
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    // The child inherits this process's environment, including the store URLs that SetUp put
    // there. QUILLMARSH_STORE_SHARED makes the child's StoreServiceTest reuse them instead of
    // starting its own service.
    second.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=KeychainSession.ASecondProcessRestoresTheStoredSession"});
    // If the child hangs for two minutes this assertion ends the test, and the sign-out below
    // never runs.
    ASSERT_TRUE(second.waitForFinished(120000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    auth.signOut();
    WAIT_FOR(!auth.session());
    WAIT_FOR(storedSession().isEmpty());
}

TEST_F(KeychainSession, ASecondProcessRestoresTheStoredSession) {
    const QString expected = qEnvironmentVariable("QUILLMARSH_EXPECTED_LOCAL_ID");
    // An empty value means the test was run directly rather than as the child, so it skips.
    if (expected.isEmpty())
        GTEST_SKIP() << "started by ASignedInSessionSurvivesARestartUntilSignOut";
    auto& auth = AuthenticationViewModel::shared();
    auth.restoreSession(); // SetUp started signed out; read what the first process stored
    WAIT_FOR(auth.session().has_value());
    EXPECT_EQ(auth.session()->user.localId, expected);
    EXPECT_EQ(auth.session()->user.disPlayName, "Kay");
    // The service takes the restored session: publishing works.
    StoreProgramClient transfer;
    ProgramViewModel document(Program{});
    // The upload carries the restored token, so an id in the store's format shows the service
    // accepted it.
    const auto [id, key] = await(transfer.upload(document));
    EXPECT_TRUE(StoreProgramClient::isStoreId(id));
}

TEST_F(KeychainSession, AnUnreadableEntryLeavesTheUserSignedOut) {
    // Allocated on the heap with the default self-deletion, unlike the stack job in storedSession.
    // The text is JSON but has no user, so restoring must refuse it.
    auto* job = new QKeychain::WritePasswordJob(AuthenticationViewModel::keychainService());
    job->setKey(QString::fromLatin1(AuthenticationViewModel::keychainKey));
    job->setTextData("{\"token\":\"no user\"}");
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, [&] { done = true; });
    job->start();
    WAIT_FOR(done);
    auto& auth = AuthenticationViewModel::shared();
    auth.restoreSession();
    // A failed restore emits nothing to wait on, so a fixed 200 ms gives the read time to finish.
    QTest::qWait(200);
    EXPECT_FALSE(auth.session());
    // Signing out removes the malformed entry, so the next test starts with an empty keychain.
    auth.signOut();
    WAIT_FOR(storedSession().isEmpty());
}
