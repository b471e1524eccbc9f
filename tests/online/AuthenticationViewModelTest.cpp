/*
 * Tests the shared AuthenticationViewModel against a ScriptedHttpPeer through the OnlineTest
 * fixture, with answer() scripting each request to receive one JSON body. Sign-in takes its
 * session from "data" whatever the code. A missing session fails as a QuillMarshAuthError of case
 * unknown, carrying the server message or "unknown", while decode failures pass through as
 * DecodingError. Sign-up succeeds only on code 200, sign-out is deferred, and the user and session
 * records round-trip through JSON.
 */
#include "core/JsonCoding.h"
#include "support/GtestWait.h"
#include "online/OnlineTestSupport.h"
#include "online/QuillMarshAuthError.h"
#include "support/LogCapture.h"
#include <QJsonDocument>

#include <QSignalSpy>

using namespace quillmarsh;
using namespace quillmarsh::test;
using Response = ScriptedHttpPeer::Response;

namespace {

const char* const kSession =
    R"({"token":"T1","user":{"localId":"L1","email":"ada@example.com","emailVerified":true}})";

class AuthenticationTest : public OnlineTest {
protected:
    AuthenticationViewModel& model = AuthenticationViewModel::shared();

    // The HTTP status is separate from the "code" field inside the body; the tests here keep the
    // status at 200 and vary only the body.
    void answer(const QByteArray& body, int status = 200) {
        peer->setScript([=](const auto&) { return Response::json(body, status); });
    }
};

} // namespace

// The three bodies differ in code and in an error message, yet each must yield the same session.
TEST_F(AuthenticationTest, SignInTakesTheSessionFromDataWhateverTheCode) {
    for (const QByteArray& body : {"{\"code\":200,\"data\":" + QByteArray(kSession) + "}",
                                   "{\"code\":500,\"data\":" + QByteArray(kSession) + "}",
                                   "{\"code\":400,\"error\":{\"message\":\"ignored\"},\"data\":" + QByteArray(kSession) + "}"}) {
        setSignedIn(std::nullopt);
        answer(body);
        // A fresh capture per iteration means the wait below sees only this sign-in's records.
        LogCapture capture;
        await(model.signIn("ada@example.com", "pw"));
        ASSERT_TRUE(model.session());
        EXPECT_EQ(model.session()->token, "T1");
        EXPECT_EQ(model.session()->user.localId, "L1");
        EXPECT_FALSE(model.isLoading());
        // No Secret Service here: the session lasts for this process and the console says so.
        WAIT_FOR(capture.contains("cannot store the session in the keychain"));
        // The last Authentication record, the keychain warning, must be flagged for the console.
        EXPECT_EQ(capture.records("Authentication").last().metadata.value("showInConsole"), "true");
    }
    // Only the final request is checked, because every iteration sends the same path and body.
    const auto request = peer->requests().last();
    EXPECT_EQ(request.path(), "/api/signInUsingEmail");
    EXPECT_EQ(QJsonDocument::fromJson(request.body).object(),
              (QJsonObject{{"email", "ada@example.com"}, {"password", "pw"}}));
}

TEST_F(AuthenticationTest, SignInWithoutASessionFails) {
    const std::pair<QByteArray, QString> cases[] = {
        {R"({"code":401,"error":{"message":"wrong password"}})", "wrong password"},
        {R"({"code":200})", "unknown"},
    };
    // A 401 body with a message yields that message, while a code-200 body without data falls back
    // to "unknown"; both are of case unknown.
    for (const auto& [body, message] : cases) {
        answer(body);
        // The spy is created per iteration, so its count covers just this sign-in.
        QSignalSpy loading(&model, &AuthenticationViewModel::isLoadingChanged);
        const auto error = failureOf<QuillMarshAuthError>(model.signIn("a", "b"));
        EXPECT_EQ(error.errorCase(), QuillMarshAuthError::Case::unknown);
        EXPECT_EQ(error.message(), message);
        EXPECT_FALSE(model.session());
        EXPECT_FALSE(model.isLoading());
        EXPECT_EQ(loading.count(), 2); // on, then off
    }
}

TEST_F(AuthenticationTest, SignInPassesRequestFailuresOnUnchanged) {
    // emailVerified is required: such a user does not decode.
    answer(R"({"code":200,"data":{"token":"T","user":{"localId":"L","email":"e"}}})");
    // The missing field makes decoding fail, and that error reaches the caller instead of an auth
    // error.
    failureOf<DecodingError>(model.signIn("a", "b"));
    EXPECT_FALSE(model.session());
    EXPECT_FALSE(model.isLoading());
}

TEST_F(AuthenticationTest, SignUpSucceedsOnCode200Only) {
    // Code 200 succeeds even though an error message is present, and signing up sets no session.
    answer(R"({"code":200,"error":{"message":"check your mail"}})");
    await(model.signUp("a@b.c", "Ada", "pw"));
    EXPECT_FALSE(model.session());
    EXPECT_EQ(QJsonDocument::fromJson(peer->requests().last().body).object(),
              (QJsonObject{{"email", "a@b.c"}, {"displayName", "Ada"}, {"password", "pw"}}));

    // A failure body without a message again reports "unknown".
    const std::pair<QByteArray, QString> cases[] = {
        {R"({"code":400})", "unknown"},
        {R"({"code":409,"error":{"message":"email exists"}})", "email exists"},
    };
    for (const auto& [body, message] : cases) {
        answer(body);
        const auto error = failureOf<QuillMarshAuthError>(model.signUp("a@b.c", "Ada", "pw"));
        EXPECT_EQ(error.message(), message);
        EXPECT_FALSE(model.isLoading());
    }
}

TEST_F(AuthenticationTest, SignOutTakesEffectOnALaterTurn) {
    setSignedIn("T");
    model.signOut();
    // Right after the call the session is still present; it clears only once the event loop runs.
    EXPECT_TRUE(model.session());
    WAIT_FOR(!model.session());
    EXPECT_FALSE(model.isLoading());
}

TEST(AuthSessionRecord, KeepsTheStoredKeysAndOmitsAbsentOnes) {
    const auto user = QuillMarshUser::fromJson(QJsonDocument::fromJson(
        R"({"localId":"L","email":"e","displayName":"not this key","emailVerified":false,"extra":1})").object());
    // Decoding reads the "disPlayName" key, so "displayName" is ignored, and the unknown "extra"
    // key is dropped too.
    EXPECT_FALSE(user.disPlayName);
    EXPECT_FALSE(user.photoUrl);
    // Absent optional fields are left out of the encoded object rather than written as null.
    EXPECT_EQ(user.toJson().toObject(), (QJsonObject{{"localId", "L"}, {"email", "e"}, {"emailVerified", false}}));

    const QuillMarshAuthSession full{"T", {"L", "e", QStringLiteral("Ada"), QStringLiteral("http://p"), true}};
    EXPECT_EQ(QuillMarshAuthSession::fromJson(full.toJson()), full);
    // Encoding writes the name under "disPlayName", the same key decoding reads, so the round trip
    // above holds.
    EXPECT_EQ(full.toJson().toObject().value("user").toObject().value("disPlayName"), "Ada");
}
