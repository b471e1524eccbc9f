#include "online/OnlineTestSupport.h"
#include "online/RequestRoutines.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <qt6keychain/keychain.h>

using namespace quillmarsh;
using namespace quillmarsh::test;
using Response = ScriptedHttpPeer::Response;

namespace {

// The keychain entry's text, or empty when there is none.
QString storedSession() {
    QKeychain::ReadPasswordJob job(AuthenticationViewModel::keychainService());
    job.setAutoDelete(false);
    job.setKey(QString::fromLatin1(AuthenticationViewModel::keychainKey));
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&] { done = true; });
    job.start();
    if (!QTest::qWaitFor([&] { return done; }, 30000))
        return {};
    return job.error() == QKeychain::NoError ? job.textData() : QString();
}

// These run under keychain_session.sh (a private, unlocked Secret Service);
// anywhere else they are skipped.
class KeychainSession : public OnlineTest {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet("QUILLMARSH_KEYCHAIN_TEST"))
            GTEST_SKIP() << "run by keychain_session.sh";
        OnlineTest::SetUp();
    }
};

} // namespace

TEST_F(KeychainSession, ASignedInSessionSurvivesARestartUntilSignOut) {
    peer->setScript([](const auto&) {
        return Response::json(R"({"code":200,"data":{"token":"kept token","user":{"localId":"L7","email":"k@example.com",)"
                              R"("disPlayName":"Kay","emailVerified":true}}})");
    });
    auto& auth = AuthenticationViewModel::shared();
    await(auth.signIn("k@example.com", "pw"));
    QTRY_VERIFY_WITH_TIMEOUT(storedSession().contains("kept token"), 30000);
    EXPECT_EQ(QJsonDocument::fromJson(storedSession().toUtf8()).object(), auth.session()->toJson().toObject());

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUILLMARSH_EXPECTED_TOKEN", "kept token");
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=KeychainSession.ASecondProcessRestoresTheStoredSession"});
    ASSERT_TRUE(second.waitForFinished(120000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    auth.signOut();
    QTRY_VERIFY(!auth.session());
    QTRY_VERIFY_WITH_TIMEOUT(storedSession().isEmpty(), 30000);
}

TEST_F(KeychainSession, ASecondProcessRestoresTheStoredSession) {
    const QString expected = qEnvironmentVariable("QUILLMARSH_EXPECTED_TOKEN");
    if (expected.isEmpty())
        GTEST_SKIP() << "started by ASignedInSessionSurvivesARestartUntilSignOut";
    auto& auth = AuthenticationViewModel::shared();
    auth.restoreSession(); // SetUp started signed out; read what the first process stored
    QTRY_VERIFY_WITH_TIMEOUT(auth.session().has_value(), 30000);
    EXPECT_EQ(auth.session()->token, expected);
    EXPECT_EQ(auth.session()->user.disPlayName, "Kay");
    // Its requests carry the restored token.
    await(RequestRoutines::getJSON<QuillMarshSignUpResponsePayload>(peer->baseUrl() + "/rest/user?localId=L7", "GET"));
    EXPECT_EQ(peer->requests().last().headers.value("authorization"), expected.toUtf8());
}

TEST_F(KeychainSession, AnUnreadableEntryLeavesTheUserSignedOut) {
    auto* job = new QKeychain::WritePasswordJob(AuthenticationViewModel::keychainService());
    job->setKey(QString::fromLatin1(AuthenticationViewModel::keychainKey));
    job->setTextData("{\"token\":\"no user\"}");
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, [&] { done = true; });
    job->start();
    QTRY_VERIFY(done);
    auto& auth = AuthenticationViewModel::shared();
    auth.restoreSession();
    QTest::qWait(200);
    EXPECT_FALSE(auth.session());
    auth.signOut();
    QTRY_VERIFY_WITH_TIMEOUT(storedSession().isEmpty(), 30000);
}
