/*
 * Tests of accounts on the store: signing up and in by email, session tokens and their expiry,
 * signed-out tokens and their time window, what signed-out callers may do, and refusing a database
 * whose schema is newer than the build's. Each test runs once per database engine, on a fresh
 * store from StoreFixture. The helpers send their requests as an anonymous caller. sql() opens the
 * same database from the test process, so a test can change stored rows behind the running store.
 */
#include "StoreTestSupport.h"

#include "core/Program.h"
#include "service/StoreDatabase.h"

#include <QDateTime>
#include <QJsonArray>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class StoreAccountTest : public StoreFixture {
protected:
    HttpReply signUp(const QString& email, const QString& password)
    {
        // The display name is always "Ada". The reply is returned unchecked so that refusals can
        // be tested too.
        return postJson(QStringLiteral("/api/signUpUsingEmail"),
                        {{"email", email}, {"displayName", "Ada"}, {"password", password}}, anonymous());
    }
    HttpReply signIn(const QString& email, const QString& password)
    {
        return postJson(QStringLiteral("/api/signInUsingEmail"), {{"email", email}, {"password", password}},
                        anonymous());
    }
    // Runs a statement on the fixture's database from the test process.
    void sql(const QString& statement, const QVariantList& values = {})
    {
        // The fixture's database URL when it has one (the PostgreSQL run), else the SQLite
        // database in the data directory the store uses.
        StoreDatabase database(m_options.databaseUrl.isEmpty() ? DatabaseSettings::sqlite(m_options.dataDirectory)
                                                               : DatabaseSettings::fromUrl(m_options.databaseUrl));
        database.run(statement, values);
    }
};

TEST_P(StoreAccountTest, SignUpThenSignInAnswersTheSessionTheClientReads)
{
    EXPECT_EQ(signUp(QStringLiteral("ada@example.org"), QStringLiteral("long enough")).code(), 200);

    // The address differs in case from the sign-up. Sign-in still succeeds, and the session
    // reports the address in the form it was signed up with.
    const HttpReply reply = signIn(QStringLiteral("Ada@Example.org"), QStringLiteral("long enough"));
    ASSERT_EQ(reply.code(), 200) << reply.body.toStdString();
    const QJsonObject session = reply.data().toObject();
    const QByteArray token = session.value("token").toString().toLatin1();
    // The token is unpadded base64url of 32 bytes.
    EXPECT_EQ(QByteArray::fromBase64(token, QByteArray::Base64UrlEncoding).size(), 32);
    const QJsonObject user = session.value("user").toObject();
    EXPECT_EQ(user.value("email").toString(), "ada@example.org");
    EXPECT_EQ(user.value("disPlayName").toString(), "Ada");
    EXPECT_TRUE(user.value("emailVerified").isBool());
    EXPECT_FALSE(user.value("localId").toString().isEmpty());

    // The token is a session: the caller may publish.
    EXPECT_EQ(publish(token, QStringLiteral("Mine")).code(), 200);
    // Its public profile carries the display name.
    const HttpReply profile = get(QStringLiteral("/rest/user?localId=") + user.value("localId").toString());
    ASSERT_EQ(profile.data().toArray().size(), 1);
    EXPECT_EQ(profile.data().toArray().at(0).toObject().value("displayName").toString(), "Ada");
    EXPECT_TRUE(get(QStringLiteral("/rest/user?localId=nobody")).data().toArray().isEmpty());
}

TEST_P(StoreAccountTest, SignUpAndSignInRefusals)
{
    ASSERT_EQ(signUp(QStringLiteral("ada@example.org"), QStringLiteral("long enough")).code(), 200);

    struct Case {
        const char* what;
        HttpReply reply;
        QString message;
    };
    const Case cases[] = {
        {"same address again", signUp(QStringLiteral("ADA@example.org"), QStringLiteral("another one")),
         QStringLiteral("DOUBLE_SIGNING_UP")},
        {"7-character password", signUp(QStringLiteral("bob@example.org"), QStringLiteral("1234567")),
         QStringLiteral("WEAK_PASSWORD : the password needs at least 8 characters")},
        {"no address", signUp(QStringLiteral("not an address"), QStringLiteral("long enough")),
         QStringLiteral("INVALID_EMAIL")},
        {"wrong password", signIn(QStringLiteral("ada@example.org"), QStringLiteral("long enougH")),
         QStringLiteral("Invalid email or password")},
        {"unknown address", signIn(QStringLiteral("eve@example.org"), QStringLiteral("long enough")),
         QStringLiteral("Invalid email or password")},
    };
    for (const Case& c : cases) {
        EXPECT_NE(c.reply.code(), 200) << c.what;
        EXPECT_EQ(c.reply.errorMessage(), c.message) << c.what;
        // A refusal carries no data field, only the error.
        EXPECT_FALSE(c.reply.json.contains("data")) << c.what;
    }
    // An 8-character password is long enough.
    EXPECT_EQ(signUp(QStringLiteral("bob@example.org"), QStringLiteral("12345678")).code(), 200);
}

TEST_P(StoreAccountTest, UnknownAndExpiredSessionsAreRejected)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    EXPECT_EQ(get(QStringLiteral("/rest/program"), token).code(), 200);

    // 43 characters is the length of a 32-byte token in unpadded base64url (32 × 4 / 3 = 42.67,
    // rounded up). So this has a real token's shape but matches no session.
    const HttpReply unknown = get(QStringLiteral("/rest/program"), QByteArray(43, 'A'));
    EXPECT_EQ(unknown.code(), 4010001);
    EXPECT_FALSE(unknown.errorMessage().isEmpty());

    sql(QStringLiteral("UPDATE sessions SET expires_at = ?"), {QDateTime::currentMSecsSinceEpoch() - 1});
    const HttpReply expired = get(QStringLiteral("/rest/program"), token);
    EXPECT_EQ(expired.code(), 4010001);
    EXPECT_FALSE(expired.errorMessage().isEmpty());
}

TEST_P(StoreAccountTest, SignedOutTokensMustBeAuthenticAndFresh)
{
    const double now = double(QDateTime::currentMSecsSinceEpoch());
    const QByteArray fresh = signedOutToken(clientKey, now);
    QList<QByteArray> parts = fresh.split('.');
    // Swaps the middle character of one dot-separated part between 'A' and 'B', so the part always
    // changes while staying base64url.
    auto tampered = [&](int part) {
        QList<QByteArray> copy = parts;
        QByteArray& text = copy[part];
        text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
        return copy.join('.');
    };
    // A header with other algorithm fields, swapped in for the first part while the rest of the
    // fresh token is kept.
    const QByteArray otherHeader =
        QByteArray(R"({"alg":"dir","enc":"A256GCM"})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);

    struct Case {
        const char* what;
        QByteArray token;
        bool accepted;
    };
    // The time cases straddle the window: 30 s ahead and 4 minutes old pass, 2 minutes ahead and 6
    // minutes old fail. The other cases each change one thing about a fresh token: key, header, a
    // part's bytes, the plaintext, or the number of parts.
    const Case cases[] = {
        {"fresh", fresh, true},
        {"30 s ahead", signedOutToken(clientKey, now + 30000), true},
        {"4 minutes old", signedOutToken(clientKey, now - 4 * 60000), true},
        {"6 minutes old", signedOutToken(clientKey, now - 6 * 60000), false},
        {"2 minutes ahead", signedOutToken(clientKey, now + 2 * 60000), false},
        {"other key", signedOutToken(QByteArray(32, 'x'), now), false},
        {"tampered iv", tampered(2), false},
        {"tampered ciphertext", tampered(3), false},
        {"tampered tag", tampered(4), false},
        {"other header", otherHeader + fresh.mid(fresh.indexOf('.')), false},
        {"plaintext not a time", makeJwe(clientKey, "yesterday"), false},
        {"four parts", parts.mid(0, 4).join('.'), false},
        {"empty", QByteArray(""), false},
    };
    for (const Case& c : cases) {
        // Listing programs is a read that a signed-out caller may make, so only the token decides
        // the code.
        const HttpReply reply = get(QStringLiteral("/rest/program?limit=1"), c.token);
        EXPECT_EQ(reply.code(), c.accepted ? 200 : 4010001) << c.what << ": " << reply.body.toStdString();
    }
}

TEST_P(StoreAccountTest, SignedOutCallersMayReadButNotWrite)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // The download key of the published program, used by the signed-out download below.
    const QString key = publish(token, QStringLiteral("Readable")).data().toObject().value("programDownloadKey").toString();

    EXPECT_EQ(get(QStringLiteral("/rest/program")).code(), 200);
    EXPECT_EQ(get(QStringLiteral("/rest/programRecommendation")).code(), 200);
    EXPECT_EQ(get(QStringLiteral("/rest/programBinary?downloadKey=") + key).code(), 200);

    Program program;
    // Both writes are sent without a session and meet the same refusal code that unknown sessions
    // get.
    const HttpReply upload = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), anonymous(),
                                         program.toData(), "application/octet-stream");
    EXPECT_EQ(upload.code(), 4010001);
    const HttpReply create = postJson(QStringLiteral("/rest/program"),
                                      {{"programTitle", "t"}, {"programDescription", "d"}, {"programIcon", "i"},
                                       {"programDownloadKey", key}},
                                      anonymous());
    EXPECT_EQ(create.code(), 4010001);
}

TEST_P(StoreAccountTest, ADatabaseOfANewerSchemaIsRefusedAtStart)
{
    // Stops the fixture's store first, so that it is not running while its schema version is
    // rewritten.
    m_store.reset();
    // One past the version this build knows.
    sql(QStringLiteral("UPDATE schema_version SET version = ?"), {StoreDatabase::schemaVersion + 1});

    StoreProcess refused(m_options);
    // A store that refused to start has no base URL, and its error text explains why.
    EXPECT_TRUE(refused.baseUrl().isEmpty());
    EXPECT_TRUE(refused.errorText().contains("newer")) << refused.errorText().toStdString();
}

// Each TEST_P runs once with SQLite and once with PostgreSQL. engineName names the instances.
INSTANTIATE_TEST_SUITE_P(Engines, StoreAccountTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);

} // namespace
