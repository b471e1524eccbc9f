#include "StoreTestSupport.h"

#include "service/StoreDatabase.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <memory>
#include <vector>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const QString tooMany = QStringLiteral("too many sign-ins, try again later");

class StoreSignInTest : public StoreFixture {
protected:
    HttpReply signIn(const QString& email, const QString& password = QStringLiteral("correct horse"))
    {
        return postJson(QStringLiteral("/api/signInUsingEmail"), {{"email", email}, {"password", password}},
                        anonymous());
    }
    QByteArray request(const QByteArray& path, const QByteArray& body)
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Authorization: " + anonymous() + "\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    }
    QByteArray signInRequest(const QString& email)
    {
        return request("/api/signInUsingEmail", QJsonDocument(QJsonObject{{"email", email}, {"password", "correct horse"}})
                                                    .toJson(QJsonDocument::Compact));
    }
    std::unique_ptr<QTcpSocket> send(const QByteArray& request)
    {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, quint16(m_store->baseUrl().port()));
        EXPECT_TRUE(socket->waitForConnected(30000));
        socket->write(request);
        EXPECT_TRUE(socket->waitForBytesWritten(30000));
        return socket;
    }
    // The status line's code of the reply on `socket`.
    static int status(QTcpSocket& socket)
    {
        while (!socket.canReadLine() && socket.waitForReadyRead(120000)) {
        }
        return socket.readLine().split(' ').value(1).toInt();
    }
    qint64 sessions()
    {
        StoreDatabase database(DatabaseSettings::sqlite(m_options.dataDirectory));
        QSqlQuery query = database.run(QStringLiteral("SELECT COUNT(*) FROM sessions"));
        return query.next() ? query.value(0).toLongLong() : -1;
    }
};

TEST_P(StoreSignInTest, AttemptsPastTheLimitPerEmailOrPerAddressAreRefused)
{
    signedInUser(QStringLiteral("ada@example.org"));
    signedInUser(QStringLiteral("eve@example.org"));

    // Per e-mail address: wrong passwords count, and the right one is refused after them.
    m_options.extraArguments = {"--sign-in-attempts-per-email", "3", "--sign-in-window", "600"};
    restartStore();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(signIn("ada@example.org", "wrong password").errorMessage(), "Invalid email or password");
    const HttpReply refused = signIn(" ADA@example.org");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.code(), 429);
    EXPECT_EQ(refused.errorMessage(), tooMany);
    EXPECT_EQ(signIn("eve@example.org").code(), 200);

    // Per address: every attempt from it counts, whatever the account.
    m_options.extraArguments = {"--sign-in-attempts-per-address", "3"};
    restartStore();
    EXPECT_EQ(signIn("ada@example.org").code(), 200);
    EXPECT_EQ(signIn("eve@example.org").code(), 200);
    EXPECT_EQ(signIn("nobody@example.org").code(), 400);
    EXPECT_EQ(signIn("eve@example.org").errorMessage(), tooMany);
}

TEST_P(StoreSignInTest, SignInsAndSignUpsPastTheQueueAreRefusedNotKeptWaiting)
{
    // Unknown addresses: each sign-in check is a full hash at the process's cost, as is each sign-up.
    m_options.extraArguments = {"--hash-cost", "moderate", "--sign-in-concurrency", "1", "--sign-in-queue", "1"};
    restartStore();
    for (const QByteArray path : {"/api/signInUsingEmail", "/api/signUpUsingEmail"}) {
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 8; ++i) {
            const QByteArray body = QJsonDocument(QJsonObject{{"email", QStringLiteral("new%1@example.org").arg(i)},
                                                              {"displayName", "New"},
                                                              {"password", "correct horse"}})
                                        .toJson(QJsonDocument::Compact);
            sockets.push_back(send(request(path, body)));
        }
        int answered = 0;
        int refused = 0;
        for (const auto& socket : sockets) {
            const int code = status(*socket);
            answered += code == 400 || code == 200; // an unknown address, or a new account
            refused += code == 429;
        }
        EXPECT_GE(answered, 1) << path.toStdString();
        EXPECT_GE(refused, 1) << path.toStdString();
        EXPECT_EQ(answered + refused, 8) << path.toStdString();
    }
}

TEST_P(StoreSignInTest, SignInsOfCallersThatHaveGoneAreNotChecked)
{
    m_options.extraArguments = {"--hash-cost", "moderate", "--sign-in-concurrency", "1", "--sign-in-queue", "16"};
    restartStore();
    signedInUser(QStringLiteral("ada@example.org"));
    const qint64 before = sessions();

    // One sign-in holds the only check while six others are sent and dropped.
    const auto kept = send(signInRequest("ada@example.org"));
    for (int i = 0; i < 6; ++i)
        send(signInRequest("ada@example.org"))->abort();
    EXPECT_EQ(status(*kept), 200);
    EXPECT_EQ(signIn("ada@example.org").code(), 200);

    // The kept and the last sign-in made sessions; of the dropped ones at most
    // one was checked before its caller's hang-up was seen.
    EXPECT_LE(sessions() - before, 3);
    EXPECT_GE(sessions() - before, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreSignInTest, ::testing::Values(StoreEngine::sqlite), engineName);

} // namespace
