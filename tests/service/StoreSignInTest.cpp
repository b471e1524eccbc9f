#include "StoreTestSupport.h"

#include "service/StoreDatabase.h"

#include <QJsonDocument>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <functional>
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
    // `headers`: more header lines, each ending in CRLF.
    QByteArray request(const QByteArray& path, const QByteArray& body, const QByteArray& headers = {})
    {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Authorization: " + anonymous() + "\r\n" + headers + "Content-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body;
    }
    QByteArray signInRequest(const QString& email)
    {
        return request("/api/signInUsingEmail", QJsonDocument(QJsonObject{{"email", email}, {"password", "correct horse"}})
                                                    .toJson(QJsonDocument::Compact));
    }
    // `from`: the caller's address, one of 127.0.0.0/8.
    std::unique_ptr<QTcpSocket> send(const QByteArray& request, const QHostAddress& from = QHostAddress::LocalHost)
    {
        auto socket = std::make_unique<QTcpSocket>();
        EXPECT_TRUE(socket->bind(from));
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
    // The whole reply on `socket`, its envelope parsed.
    static HttpReply reply(QTcpSocket& socket)
    {
        HttpReply reply;
        reply.status = status(socket);
        QByteArray rest;
        qsizetype length = -1;
        while (length < 0 || rest.size() - rest.indexOf("\r\n\r\n") - 4 < length) {
            if (!socket.bytesAvailable() && !socket.waitForReadyRead(120000))
                break;
            rest += socket.readAll();
            const qsizetype end = rest.indexOf("\r\n\r\n");
            const qsizetype at = rest.toLower().indexOf("content-length:");
            if (end >= 0 && at >= 0 && at < end)
                length = rest.mid(at + 15, rest.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        }
        reply.body = rest.mid(rest.indexOf("\r\n\r\n") + 4);
        reply.json = QJsonDocument::fromJson(reply.body).object();
        return reply;
    }
    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
    HttpReply signInFrom(const char* from, const QString& email, const QString& password = QStringLiteral("correct horse"))
    {
        return reply(*send(request("/api/signInUsingEmail", json({{"email", email}, {"password", password}})),
                           QHostAddress(QLatin1String(from))));
    }
    QByteArray signUpRequest(const QString& email)
    {
        return request("/api/signUpUsingEmail",
                       json({{"email", email}, {"displayName", "New"}, {"password", "correct horse"}}));
    }
    HttpReply signUpFrom(const char* from, const QString& email)
    {
        return reply(*send(signUpRequest(email), QHostAddress(QLatin1String(from))));
    }
    // Of the sign-ups sent on `sockets`: how many made an account, and how many were refused as too many.
    static std::pair<int, int> signUpOutcomes(const std::vector<std::unique_ptr<QTcpSocket>>& sockets)
    {
        int created = 0;
        int refused = 0;
        for (const auto& socket : sockets) {
            const HttpReply up = reply(*socket);
            created += up.code() == 200;
            refused += up.errorMessage() == "too many sign-ups, try again later";
        }
        return {created, refused};
    }
    // Restarts with `options`, with a new account for `email` slowed by two
    // failed sign-ins from 127.0.0.5; answers a sign-in request guessing its password.
    QByteArray slowedAccount(const QStringList& options, const QString& email = QStringLiteral("ada@example.org"))
    {
        signedInUser(email);
        restartWith(QStringList{"--sign-in-attempts-per-email", "2", "--sign-in-window", "600"} + options);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(signInFrom("127.0.0.5", email, "wrong password").status, 400);
        return request("/api/signInUsingEmail", json({{"email", email}, {"password", "guess"}}));
    }
    qint64 sessions()
    {
        StoreDatabase database(DatabaseSettings::sqlite(m_options.dataDirectory));
        QSqlQuery query = database.run(QStringLiteral("SELECT COUNT(*) FROM sessions"));
        return query.next() ? query.value(0).toLongLong() : -1;
    }
};

TEST_P(StoreSignInTest, AttemptsPastTheLimitPerAddressAndEmailOrPerAddressAreRefused)
{
    signedInUser(QStringLiteral("ada@example.org"));
    signedInUser(QStringLiteral("eve@example.org"));

    // Per address and e-mail address: wrong passwords count, and the right one
    // from the same address is refused after them.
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
    m_options.extraArguments = {"--hash-cost", "moderate", "--sign-in-concurrency", "1", "--sign-in-queue", "1",
                                "--sign-up-concurrency", "1"};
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
    // The kept sign-in may queue behind a dropped one whose hang-up was not
    // seen yet: its wait outlasts a few checks on a starved processor.
    m_options.extraArguments = {"--hash-cost", "moderate", "--sign-in-concurrency", "1", "--sign-in-queue", "16",
                                "--sign-in-wait", "120"};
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

TEST_P(StoreSignInTest, WrongPasswordsFromElsewhereNeverLockTheOwnerOut)
{
    signedInUser(QStringLiteral("ada@example.org"));
    restartWith({"--sign-in-attempts-per-email", "3", "--sign-in-window", "600"});

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(signInFrom("127.0.0.2", "ada@example.org", "wrong password").errorMessage(),
                  "Invalid email or password");
    EXPECT_EQ(signInFrom("127.0.0.2", "ada@example.org", "wrong password").status, 429);
    EXPECT_EQ(signInFrom("127.0.0.2", "ada@example.org").errorMessage(), tooMany);

    // The owner, from another address, is only slowed.
    const HttpReply owner = signInFrom("127.0.0.3", "ada@example.org");
    EXPECT_EQ(owner.code(), 200) << owner.body.toStdString();
    EXPECT_EQ(signInFrom("127.0.0.3", "ada@example.org").code(), 200);
    // Yet another address may still try, and is checked.
    EXPECT_EQ(signInFrom("127.0.0.4", "ada@example.org", "wrong password").status, 400);
}

TEST_P(StoreSignInTest, AnAccountGuessedAtFromManyAddressesIsCheckedAtMostOncePerSlowdown)
{
    signedInUser(QStringLiteral("ada@example.org"));
    // A slowdown longer than a sign-in may wait: a second check within it is refused rather than waited for.
    restartWith({"--sign-in-attempts-per-email", "2", "--sign-in-slowdown", "600", "--sign-in-wait", "5"});

    EXPECT_EQ(signInFrom("127.0.0.2", "ada@example.org", "wrong password").status, 400);
    EXPECT_EQ(signInFrom("127.0.0.3", "ada@example.org", "wrong password").status, 400);
    // Each of these addresses is new to the account; only the first is checked.
    EXPECT_EQ(signInFrom("127.0.0.4", "ada@example.org", "wrong password").status, 400);
    for (const char* from : {"127.0.0.5", "127.0.0.6"})
        EXPECT_EQ(signInFrom(from, "ada@example.org", "wrong password").errorMessage(), tooMany) << from;
    // Other accounts are not slowed.
    signedInUser(QStringLiteral("eve@example.org"));
    EXPECT_EQ(signInFrom("127.0.0.5", "eve@example.org").code(), 200);
}

TEST_P(StoreSignInTest, SignInsWaitingForASlowedAccountHoldNoThreadOtherSignInsNeed)
{
    signedInUser(QStringLiteral("ada@example.org"));
    restartWith({"--sign-in-attempts-per-email", "1", "--sign-in-slowdown", "15", "--sign-in-wait", "30",
                 "--sign-in-window", "600"});

    // More guessed-at accounts than a pool of a thread per core would hold,
    // each with one caller waiting out its slowdown.
    std::vector<std::unique_ptr<QTcpSocket>> waiting;
    for (int i = 0; i < 12; ++i) {
        const QString email = QStringLiteral("guessed%1@example.org").arg(i);
        EXPECT_EQ(signInFrom("127.0.0.2", email, "wrong password").status, 400) << i;
        EXPECT_EQ(signInFrom("127.0.0.3", email, "wrong password").status, 400) << i;
        waiting.push_back(send(signInRequest(email), QHostAddress("127.0.0.4")));
    }

    EXPECT_EQ(signInFrom("127.0.0.5", "ada@example.org").code(), 200);
    // Answered while every waiting caller is still waiting, not behind them.
    for (const auto& socket : waiting)
        EXPECT_FALSE(socket->waitForReadyRead(0) || socket->bytesAvailable() > 0);
    for (const auto& socket : waiting)
        EXPECT_EQ(status(*socket), 400);
}

TEST_P(StoreSignInTest, SignUpsPastTheLimitPerAddressAreRefused)
{
    restartWith({"--sign-ups-per-address", "3", "--sign-up-window", "600"});

    EXPECT_EQ(signUpFrom("127.0.0.2", "a@example.org").code(), 200);
    EXPECT_EQ(signUpFrom("127.0.0.2", "b@example.org").code(), 200);
    // A refused sign-up counts too: whether an address is registered is not for asking without end.
    EXPECT_EQ(signUpFrom("127.0.0.2", "b@example.org").errorMessage(), "DOUBLE_SIGNING_UP");
    const HttpReply refused = signUpFrom("127.0.0.2", "c@example.org");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.code(), 429);
    EXPECT_EQ(refused.errorMessage(), "too many sign-ups, try again later");

    EXPECT_EQ(signUpFrom("127.0.0.3", "c@example.org").code(), 200);
    // Sign-ins from the refused address are counted apart.
    EXPECT_EQ(signInFrom("127.0.0.2", "a@example.org").code(), 200);
}

TEST_P(StoreSignInTest, ASignInIsCheckedWhileSignUpsHoldEveryHashOfTheirOwn)
{
    signedInUser(QStringLiteral("ada@example.org"));
    // One check and one waiting place for sign-ins: a sign-up that took either would refuse the sign-in.
    restartWith({"--hash-cost", "interactive", "--sign-up-concurrency", "1", "--sign-in-concurrency", "1",
                 "--sign-in-queue", "1", "--sign-ups-per-address", "1000"});

    std::vector<std::unique_ptr<QTcpSocket>> signUps;
    for (int i = 0; i < 8; ++i)
        signUps.push_back(send(signUpRequest(QStringLiteral("flood%1@example.org").arg(i)), QHostAddress("127.0.0.2")));
    const auto signIn = send(signInRequest("ada@example.org"), QHostAddress("127.0.0.3"));

    const HttpReply signedIn = reply(*signIn);
    EXPECT_EQ(signedIn.code(), 200) << signedIn.body.toStdString();
    const auto [created, refused] = signUpOutcomes(signUps);
    // The sign-ups' only hash and only waiting place were taken: the others were refused.
    EXPECT_GE(created, 1);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(created + refused, 8);
}

TEST_P(StoreSignInTest, SignInsAndSignUpsCountPerClientBehindATrustedProxyAndPerIPv6Slash48)
{
    signedInUser(QStringLiteral("ada@example.org"));
    // 127.0.0.1 to 127.0.0.3 are proxies; 127.0.0.5 is a client that forges the header.
    restartWith({"--sign-in-attempts-per-address", "2", "--sign-ups-per-address", "1", "--trusted-proxy", "127.0.0.0/30",
                 "--trusted-proxy", "::1"});
    const QByteArray signIn = json({{"email", "ada@example.org"}, {"password", "correct horse"}});
    auto signInVia = [&](const char* peer, const QByteArray& forwardedFor) {
        return reply(*send(request("/api/signInUsingEmail", signIn, "X-Forwarded-For: " + forwardedFor + "\r\n"),
                           QHostAddress(QLatin1String(peer))))
            .status;
    };
    // Every address of one /48 counts as one client, whatever its /64: a
    // client given a /48 cannot multiply its allowance by taking more /64s.
    EXPECT_EQ(signInVia("127.0.0.1", "2001:db8:1:2::1"), 200);
    EXPECT_EQ(signInVia("127.0.0.1", "2001:db8:1:3::2"), 200);
    EXPECT_EQ(signInVia("127.0.0.1", "2001:db8:1:ffff:ffff::9"), 429);
    // Another /48 through the same proxy is another client; the address the
    // last proxy was reached from counts, not what the client put before it.
    EXPECT_EQ(signInVia("127.0.0.1", "2001:db8:2:3::1"), 200);
    EXPECT_EQ(signInVia("127.0.0.2", "198.51.100.7, 2001:db8:2:3::2, 127.0.0.3"), 200);
    EXPECT_EQ(signInVia("127.0.0.1", "2001:db8:2:3::1, 2001:db8:1:3::5"), 429);
    // A client that is no proxy is itself, whatever its header says.
    EXPECT_EQ(signInVia("127.0.0.5", "2001:db8:9::1"), 200);
    EXPECT_EQ(signInVia("127.0.0.5", "2001:db8:a::1"), 200);
    EXPECT_EQ(signInVia("127.0.0.5", "2001:db8:b::1"), 429);

    auto signUpVia = [&](const QString& email, const QByteArray& forwardedFor) {
        return reply(*send(request("/api/signUpUsingEmail",
                                   json({{"email", email}, {"displayName", "New"}, {"password", "correct horse"}}),
                                   "X-Forwarded-For: " + forwardedFor + "\r\n")))
            .errorMessage();
    };
    EXPECT_EQ(signUpVia("a@example.org", "2001:db8:1:4::1"), QString());
    for (const char* client : {"2001:db8:1:4::2", "2001:db8:1:5::1"})
        EXPECT_EQ(signUpVia("b@example.org", client), "too many sign-ups, try again later") << client;
    EXPECT_EQ(signUpVia("b@example.org", "2001:db8:3:5::1"), QString());
}

TEST_P(StoreSignInTest, AClientHoldsAtMostOneWaitingPlaceForASlowedAccount)
{
    const QByteArray guess = slowedAccount({"--sign-in-slowdown", "10", "--sign-in-wait", "30"});
    // Checked at once: the account was not checked within the slowdown.
    EXPECT_EQ(signInFrom("127.0.0.6", "ada@example.org", "wrong password").status, 400);

    // Two from one client: one waits for the next check, the other is refused at once.
    std::unique_ptr<QTcpSocket> guesses[] = {send(guess, QHostAddress("127.0.0.2")), send(guess, QHostAddress("127.0.0.2"))};
    QTcpSocket* refused = nullptr;
    for (int round = 0; round < 3000 && !refused; ++round)
        for (const auto& socket : guesses)
            if (!refused && (socket->bytesAvailable() > 0 || socket->waitForReadyRead(10)))
                refused = socket.get();
    ASSERT_NE(refused, nullptr);
    QTcpSocket& waiting = *(refused == guesses[0].get() ? guesses[1] : guesses[0]);
    const HttpReply refusal = reply(*refused);
    EXPECT_EQ(refusal.status, 429);
    EXPECT_EQ(refusal.errorMessage(), tooMany);
    EXPECT_FALSE(waiting.bytesAvailable() > 0) << "the place it waits for is ten seconds away";
    EXPECT_EQ(status(waiting), 400);
}

TEST_P(StoreSignInTest, CallersThatHangUpHoldNoPlaceBeforeTheOwnerOfASlowedAccount)
{
    // Sixteen callers ahead of the owner, each holding its place, would put its check sixteen seconds away.
    const QByteArray guess = slowedAccount({"--sign-in-slowdown", "1", "--sign-in-wait", "60"});
    // Each from an address of its own, and gone as soon as its request is sent.
    for (int i = 0; i < 16; ++i)
        send(guess, QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + i)))->close();

    const auto owner = send(signInRequest("ada@example.org"), QHostAddress("127.0.0.3"));
    // A bound only a queue of the gone callers' places would pass: the owner
    // is checked within a slowdown or two.
    EXPECT_TRUE(owner->waitForReadyRead(8000)) << "the owner's check waits for callers that have gone";
    const HttpReply signedIn = reply(*owner);
    EXPECT_EQ(signedIn.code(), 200) << signedIn.body.toStdString();
}

TEST_P(StoreSignInTest, AClientThatSignedInToASlowedAccountGoesBeforeNewClientsGuessingAtIt)
{
    const QByteArray guess = slowedAccount({"--sign-in-slowdown", "1", "--sign-in-wait", "10"});
    ASSERT_EQ(signInFrom("127.0.0.3", "ada@example.org").code(), 200);
    // Sixteen keys that never failed for the account, each with a guess
    // waiting: in order of arrival they would put the owner's check past the wait.
    std::vector<std::unique_ptr<QTcpSocket>> guesses;
    for (int i = 0; i < 16; ++i)
        guesses.push_back(send(guess, QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + i))));
    bool checked = false;
    for (int round = 0; round < 1000 && !checked; ++round)
        for (const auto& socket : guesses)
            checked = checked || socket->bytesAvailable() > 0 || socket->waitForReadyRead(10);
    ASSERT_TRUE(checked);

    const auto owner = send(signInRequest("ada@example.org"), QHostAddress("127.0.0.3"));
    EXPECT_TRUE(owner->waitForReadyRead(5000)) << "the owner waits behind the new keys";
    const HttpReply signedIn = reply(*owner);
    EXPECT_EQ(signedIn.code(), 200) << signedIn.body.toStdString();
}

// Callers each keeping one wrong-password sign-in waiting: each sends its next
// guess as soon as the last is answered. `send` makes caller `caller`'s
// request, the `sent`th of all.
class Guessers {
public:
    Guessers(std::function<std::unique_ptr<QTcpSocket>(int caller, int sent)> send, int callers)
        : m_send(std::move(send))
    {
        for (int i = 0; i < callers; ++i)
            m_keys.push_back({i, nullptr, 0});
    }
    // Sends the guesses that are due, and reads the answers that came.
    void pump(const std::function<int(QTcpSocket&)>& status)
    {
        for (Key& key : m_keys) {
            if (key.socket && (key.socket->bytesAvailable() > 0 || key.socket->waitForReadyRead(1))) {
                const int code = status(*key.socket);
                checked += code == 400;
                refused += code == 429;
                // A refused guesser tries again a moment later rather than at once.
                key.dueMs = m_clock.elapsed() + (code == 429 ? 300 : 0);
                key.socket.reset();
            }
            if (!key.socket && m_clock.elapsed() >= key.dueMs)
                key.socket = m_send(key.caller, m_sent++);
        }
    }
    // Pumps until `done`.
    void pumpUntil(const std::function<int(QTcpSocket&)>& status, const std::function<bool()>& done)
    {
        while (!done())
            pump(status);
    }

    int checked = 0;
    int refused = 0;

private:
    struct Key {
        int caller;
        std::unique_ptr<QTcpSocket> socket;
        qint64 dueMs;
    };
    std::function<std::unique_ptr<QTcpSocket>(int, int)> m_send;
    std::vector<Key> m_keys;
    int m_sent = 0;
    QElapsedTimer m_clock = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
};

TEST_P(StoreSignInTest, ClientKeysGuessingAtAnAccountKeepItsOwnerWaitingAtMostAboutOneSlowdown)
{
    signedInUser(QStringLiteral("ada@example.org"));
    struct Case {
        int keys;
        QStringList options;
    };
    // Ten keys ahead of the owner in order of arrival would put its check past
    // the wait; with a short queue they would hold every waiting place.
    for (const Case& c : {Case{10, {}}, Case{30, {}}, Case{10, {"--sign-in-queue", "4"}}}) {
        SCOPED_TRACE(c.keys);
        SCOPED_TRACE(c.options.join(' ').toStdString());
        // Each key's first wrong password is checked before the account is slowed.
        const QString attempts = QString::number(c.keys);
        restartWith(QStringList{"--sign-in-attempts-per-email", attempts, "--sign-in-attempts-per-address", "1000",
                                "--sign-in-window", "600", "--sign-in-slowdown", "1", "--sign-in-wait", "10"}
                    + c.options);
        const QByteArray guess = request("/api/signInUsingEmail", json({{"email", "ada@example.org"}, {"password", "guess"}}));
        Guessers guessers(
            [&](int caller, int) { return send(guess, QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + caller))); },
            c.keys);
        for (int i = 0; i < c.keys; ++i)
            ASSERT_EQ(signInFrom(qPrintable(QStringLiteral("127.0.0.%1").arg(10 + i)), "ada@example.org", "guess").status,
                      400);

        QElapsedTimer flood;
        flood.start();
        // Every key has a guess waiting, and some have been checked again.
        guessers.pumpUntil(&status, [&] { return guessers.checked >= 2; });
        int ownerChecks = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            QElapsedTimer waited;
            waited.start();
            const auto owner = send(signInRequest("ada@example.org"), QHostAddress("127.0.0.3"));
            guessers.pumpUntil(&status, [&] { return owner->bytesAvailable() > 0 || owner->waitForReadyRead(5); });
            const HttpReply signedIn = reply(*owner);
            EXPECT_EQ(signedIn.code(), 200)
                << attempt << ", after " << waited.elapsed() << " ms: " << signedIn.body.toStdString();
            ownerChecks += signedIn.code() == 200;
            // A slowdown is a second; ten keys ahead of it would be ten.
            EXPECT_LT(waited.elapsed(), 5000) << attempt;
        }
        // One check a second for the account, whoever asks.
        EXPECT_LE(guessers.checked + ownerChecks, flood.elapsed() / 1000 + 1);
    }
}

// A client's sign-in request as its proxy 127.0.0.1 forwards it.
QByteArray forwarded(const QByteArray& request, const QString& client)
{
    const qsizetype end = request.indexOf("\r\n") + 2;
    return request.left(end) + "X-Forwarded-For: " + client.toLatin1() + "\r\n" + request.mid(end);
}

// The /64s of 2001:db8:1::/48, the guessing network, one after another.
QString guessingKey(int sent, int keys)
{
    return QStringLiteral("2001:db8:1:%1::1").arg(sent % keys, 0, 16);
}

TEST_P(StoreSignInTest, ANetworkHoldingTheSignInQueueGivesWayToCallersFromElsewhere)
{
    signedInUser(QStringLiteral("ada@example.org"));
    struct Case {
        const char* owner; // forwarded by the proxy; empty: directly from 127.0.0.3
        int floodKeys;
    };
    // The flood's /64s are all of one /48: the owner from another /48 or an
    // IPv4 address gets a place from the network, and from another /64 of
    // that /48 a place from the key holding most of it.
    for (const Case& c : {Case{"2001:db8:2:1::7", 256}, Case{"", 256}, Case{"2001:db8:1:ffff::7", 1}}) {
        SCOPED_TRACE(c.owner);
        // A waiting place is not a place in line: the wait is long so that the
        // owner's turn for the check, whichever waiter gets the next, comes within it.
        restartWith({"--hash-cost", "interactive", "--sign-in-concurrency", "1", "--sign-in-queue", "4",
                     "--sign-in-wait", "60", "--sign-in-attempts-per-address", "1000000", "--trusted-proxy",
                     "127.0.0.1"});
        // Wrong passwords for e-mail addresses without an account, each new, so
        // none is slowed: more waiting than the queue holds.
        Guessers flood(
            [&](int, int sent) {
                const QByteArray guess = json({{"email", QStringLiteral("guess%1@example.org").arg(sent)},
                                               {"password", "guess"}});
                return send(forwarded(request("/api/signInUsingEmail", guess), guessingKey(sent, c.floodKeys)));
            },
            12);
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The queue is full: the store has just refused one of the flood's sign-ins.
            const int refused = flood.refused;
            flood.pumpUntil(&status, [&] { return flood.refused > refused; });
            const auto owner = *c.owner ? send(forwarded(signInRequest("ada@example.org"), QLatin1String(c.owner)))
                                        : send(signInRequest("ada@example.org"), QHostAddress("127.0.0.3"));
            flood.pumpUntil(&status, [&] { return owner->bytesAvailable() > 0 || owner->waitForReadyRead(5); });
            const HttpReply signedIn = reply(*owner);
            EXPECT_EQ(signedIn.code(), 200) << attempt << ": " << signedIn.body.toStdString();
        }
        EXPECT_GT(flood.checked, 0) << "the flood's own sign-ins are still checked";
    }
}

TEST_P(StoreSignInTest, AnOwnerFromANewKeyGoesBeforeNewKeysGuessingAtItsAccount)
{
    struct Case {
        const char* owner; // forwarded by the proxy; empty: directly from 127.0.0.3
        QStringList options;
        // The guesses come from ten IPv4 addresses, one each, rather than
        // from new /64s of one /48.
        bool fromAddresses = false;
    };
    int cases = 0;
    // Ten guesses ahead of the owner in order of arrival would put its check
    // past the wait; with a short queue they would hold every waiting place.
    for (const Case& c : {Case{"2001:db8:2:1::7", {}}, Case{"", {}}, Case{"2001:db8:2:1::7", {"--sign-in-queue", "4"}},
                          Case{"", {}, true}, Case{"2001:db8:2:1::7", {}, true}}) {
        SCOPED_TRACE(c.owner);
        SCOPED_TRACE(c.options.join(' ').toStdString());
        SCOPED_TRACE(c.fromAddresses);
        // Slowed by two failed sign-ins from 127.0.0.5; the guessing network never failed for it before.
        const QString email = QStringLiteral("owner%1@example.org").arg(++cases);
        const QByteArray guess = slowedAccount(QStringList{"--sign-in-slowdown", "1", "--sign-in-wait", "10",
                                                           "--sign-in-attempts-per-address", "1000000",
                                                           "--trusted-proxy", "127.0.0.1"}
                                                   + c.options,
                                               email);
        // Ten callers each keeping a guess waiting: each guess from a /64 never
        // used before, or each caller from an address of its own.
        Guessers guessers(
            [&](int caller, int sent) {
                return c.fromAddresses ? send(guess, QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + caller)))
                                       : send(forwarded(guess, guessingKey(sent, 256)));
            },
            10);
        guessers.pumpUntil(&status, [&] { return guessers.checked >= 2; });

        QElapsedTimer waited;
        waited.start();
        const auto owner = *c.owner ? send(forwarded(signInRequest(email), QLatin1String(c.owner)))
                                    : send(signInRequest(email), QHostAddress("127.0.0.3"));
        const int checkedBefore = guessers.checked;
        guessers.pumpUntil(&status, [&] { return owner->bytesAvailable() > 0 || owner->waitForReadyRead(5); });
        const HttpReply signedIn = reply(*owner);
        EXPECT_EQ(signedIn.code(), 200) << signedIn.body.toStdString();
        // Checked next: at most the guess checked as it came was answered
        // meanwhile (and one more read late), not the ten waiting.
        EXPECT_LE(guessers.checked - checkedBefore, 2) << "after " << waited.elapsed() << " ms";
    }
}

TEST_P(StoreSignInTest, AnAccountGuessedAtFromManySlash64sIsCheckedOncePerSlowdown)
{
    // A slowdown longer than a sign-in may wait: a second check within it is refused rather than waited for.
    const QByteArray guess = slowedAccount({"--sign-in-slowdown", "600", "--sign-in-wait", "5",
                                            "--sign-in-attempts-per-address", "1000000", "--trusted-proxy",
                                            "127.0.0.1"});
    int checked = 0;
    int refused = 0;
    for (int i = 0; i < 256; ++i) {
        const HttpReply answer = reply(*send(forwarded(guess, guessingKey(i, 256))));
        checked += answer.status == 400;
        refused += answer.errorMessage() == tooMany;
    }
    // Each /64 is new to the account, and its network too: only the first is checked.
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(refused, 255);
    EXPECT_EQ(reply(*send(forwarded(guess, QStringLiteral("2001:db8:2::1")))).errorMessage(), tooMany);
}

TEST_P(StoreSignInTest, AnotherUsersSignInIsAnsweredWhileOneAddressFloodsSignUps)
{
    signedInUser(QStringLiteral("ada@example.org"));
    restartWith({"--hash-cost", "interactive", "--sign-in-wait", "120"});
    constexpr int flood = 200;
    std::vector<std::unique_ptr<QTcpSocket>> signUps;
    for (int i = 0; i < flood; ++i)
        signUps.push_back(send(signUpRequest(QStringLiteral("flood%1@example.org").arg(i)), QHostAddress("127.0.0.2")));
    const auto signIn = send(signInRequest("ada@example.org"), QHostAddress("127.0.0.3"));
    const HttpReply signedIn = reply(*signIn);
    EXPECT_EQ(signedIn.code(), 200) << signedIn.body.toStdString();
    const auto [created, refused] = signUpOutcomes(signUps);
    EXPECT_EQ(created, 10);
    EXPECT_EQ(refused, flood - 10);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreSignInTest, ::testing::Values(StoreEngine::sqlite), engineName);

} // namespace
