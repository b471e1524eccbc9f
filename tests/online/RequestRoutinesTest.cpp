/*
 * Drives RequestRoutines::getJSON and sendJSON against OnlineTest's scripted HTTP peer and checks
 * how replies are decoded, bounded, logged and failed. A reply is taken when its body is the
 * store's envelope of code, optional error and data, whatever the HTTP status. A body that is not
 * JSON, or has no envelope, becomes a network failure named by its status. LogCapture holds the
 * client's log lines, so tests can check what the received line prints, how it hides tokens and
 * where it cuts long replies. Other tests cover the authorization header while signed in and
 * signed out, bad URLs, timeouts, refused connections and the encoding of cover-image keys.
 */
#include "core/ClientKey.h"
#include "support/GtestWait.h"
#include "core/EvaluationError.h"
#include "core/JsonCoding.h"
#include "online/OnlineSettings.h"
#include "online/OnlineTestSupport.h"
#include "online/QuillMarshAuthSession.h"
#include "online/RequestRoutines.h"
#include "online/StorePayloads.h"
#include "support/LogCapture.h"
#include <QJsonDocument>
#include <QRegularExpression>

using namespace quillmarsh;
using namespace quillmarsh::test;
using Response = ScriptedHttpPeer::Response;

namespace {

class RequestRoutinesTest : public OnlineTest {
protected:
    // Asks for a single program row. Most tests only change the peer's script and reuse this call.
    QFuture<QuillMarshProgramResponsePayload> getPrograms() {
        return RequestRoutines::getJSON<QuillMarshProgramResponsePayload>(peer->baseUrl() + "/rest/program?limit=1",
                                                                          "GET");
    }
};

// One complete program row. Tests splice it into envelopes, and the size tests swap its "d"
// description for a long one.
const char* const kRow = R"({"programUuid":"u","programTitle":"t","programDescription":"d","programIcon":"i",)"
                         R"("programDownloadKey":"k","programAuthor":"a","createAt":"c","updateAt":"u"})";

} // namespace

TEST_F(RequestRoutinesTest, RefusesEveryBodyThatIsNotTheEnvelope) {
    // Each body is JSON but breaks the envelope in one way: not an object, a code that is missing,
    // null, a string or a fraction, an error with no message or a numeric one, data that is an
    // object, or a row missing its fields.
    const QByteArray bodies[] = {
        "[]",
        R"({"error":{"message":"no code"}})",
        R"({"code":null})",
        R"({"code":"200"})",
        R"({"code":200.5})",
        R"({"code":200,"error":{}})",
        R"({"code":200,"error":{"message":7}})",
        R"({"code":200,"data":{}})",
        R"({"code":200,"data":[{"programUuid":"u"}]})",
    };
    for (const QByteArray& body : bodies) {
        // Capturing body by reference holds because the future is awaited before the loop moves to
        // the next body.
        peer->setScript([&](const auto&) { return Response::json(body); });
        LogCapture capture;
        // failureOf also records a test failure if the call succeeds or fails with a different
        // error type.
        failureOf<DecodingError>(getPrograms());
        // The reply is printed before it is decoded.
        EXPECT_TRUE(capture.lines().contains("received: " + QString::fromUtf8(body))) << body.constData();
    }
}

// What a proxy answers in the store's place (nginx's page for a body past its
// limit, an empty 502) is no JSON: the failure names the HTTP status in words,
// on every call, whatever the status.
TEST_F(RequestRoutinesTest, AnAnswerThatIsNotJsonNamesItsStatusInWords) {
    // A proxy's HTML error page. It is not JSON, so only the status can describe the failure.
    const QByteArray nginx413 = "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
                                "<center><h1>413 Request Entity Too Large</h1></center>\r\n"
                                "<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
    struct Case {
        Response answer;
        QString message;
    };
    // The message uses the reason phrase the peer sends, or the standard phrase when none is sent.
    // With no phrase, 413 reads Content Too Large and 502 reads Bad Gateway, while 599 has no
    // standard phrase and shows only its number. A 200 status adds "without a store reply".
    const Case cases[] = {
        {{413, nginx413, "text/html", Response::Mode::complete, "Request Entity Too Large"},
         "the server answered 413 Request Entity Too Large"},
        {{502, "", "", Response::Mode::complete, "Bad Gateway"}, "the server answered 502 Bad Gateway"},
        // No phrase sent: the standard one.
        {{502, "", "", Response::Mode::complete, ""}, "the server answered 502 Bad Gateway"},
        {{413, nginx413, "text/html", Response::Mode::complete, ""}, "the server answered 413 Content Too Large"},
        {{504, "<html>timeout</html>", "text/html", Response::Mode::complete, "Gateway Time-out"},
         "the server answered 504 Gateway Time-out"},
        {{599, "", "", Response::Mode::complete, ""}, "the server answered 599"},
        // A success status without the store's reply (a portal page) says so.
        {{200, "<html><body>Sign in to the network</body></html>", "text/html", Response::Mode::complete, "OK"},
         "the server answered 200 OK without a store reply"},
        {{200, "", "application/json", Response::Mode::complete, "OK"},
         "the server answered 200 OK without a store reply"},
    };
    const QString signIn = peer->baseUrl() + "/api/signInUsingEmail";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        peer->setScript([&](const auto&) { return c.answer; });
        LogCapture capture;
        const auto listing = failureOf<EvaluationError>(getPrograms());
        EXPECT_EQ(listing.errorCase(), EvaluationError::Case::networkFailure);
        EXPECT_EQ(listing.message(), c.message);
        // The reply is still printed as it came.
        EXPECT_TRUE(capture.lines().contains("received: " + QString::fromUtf8(c.answer.body)));
        // A POST through sendJSON must fail with the same words as the GET above, so both routines
        // share this failure wording.
        const auto sent = failureOf<EvaluationError>(RequestRoutines::sendJSON<QuillMarshSignInResponsePayload>(
            signIn, "POST", std::optional(QuillMarshSignInPayload{"a@b.c", "pw"}), "application/json"));
        EXPECT_EQ(sent.message(), c.message);
    }
}

TEST_F(RequestRoutinesTest, ReadsOptionalMembersAndIgnoresUnknownOnes) {
    // A null error and null data read as absent, the unknown extra member is skipped, and a code
    // of 201 is not a failure in itself.
    peer->setScript([](const auto&) { return Response::json(R"({"code":201,"error":null,"data":null,"extra":[1]})"); });
    const auto empty = await(getPrograms());
    EXPECT_EQ(empty.code, 201);
    EXPECT_FALSE(empty.error);
    EXPECT_FALSE(empty.data);

    // The HTTP status carries no meaning: an error status with a good envelope is an answer.
    for (const int status : {400, 401, 404, 500, 503}) {
        // The body's envelope says 200 while the HTTP status is an error. The decoded reply must
        // follow the body.
        peer->setScript([=](const auto&) {
            return Response::json(QByteArray(R"({"code":200,"error":{"message":"m"},"data":[)") + kRow + "]}", status);
        });
        const auto reply = await(getPrograms());
        EXPECT_EQ(reply.code, 200) << status;
        EXPECT_EQ(reply.error->message, "m");
        ASSERT_EQ(reply.data->size(), 1);
        EXPECT_EQ(reply.data->first().programDownloadKey, "k");
    }
}

TEST_F(RequestRoutinesTest, AReplyCutOffMidBodyIsANetworkFailure) {
    // closeMidBody drops the connection inside an unfinished array. That counts as a network
    // failure, not a decoding error.
    peer->setScript([](const auto&) {
        return Response{200, R"({"code":200,"data":[)", "application/json", Response::Mode::closeMidBody};
    });
    EXPECT_EQ(failureOf<EvaluationError>(getPrograms()).errorCase(), EvaluationError::Case::networkFailure);
}

TEST_F(RequestRoutinesTest, EachKindOfReplyIsRefusedPastItsBoundAsItArrives) {
    // A feed page of rows with long descriptions, of about `bytes`.
    const auto listing = [](qsizetype bytes) {
        // Each row gets a 60000-byte description, about 60 KB in all. The loop adds rows while one
        // more still fits under bytes, so a 7 MiB page (7 << 20) holds about 120 rows.
        const QByteArray row = QByteArray(kRow).replace(R"("d")", '"' + QByteArray(60000, 'd') + '"');
        QByteArray body = R"({"code":200,"data":[)" + row;
        while (body.size() + row.size() < bytes)
            body += ',' + row;
        return body + "]}";
    };
    const QByteArray record = R"({"code":200,"data":[)" + QByteArray(kRow) + "]}";
    struct Case {
        const char* name;
        Response answer;
        qint64 bound;
        QString failure; // empty: taken
    };
    // Going by the expected messages, a listing may reach 8 MiB and a record 1 MiB. A 9 MiB page
    // streamed until close must be cut off while it arrives. A small body whose last field
    // announces 1 GiB, from a peer that then stalls, can only be refused on that announcement. A 2
    // MiB page is past the record bound.
    const Case cases[] = {
        {"a page the store sends", Response::json(listing(7 << 20)), ReplyBytes::listing, ""},
        {"a page past the bound", Response{200, listing(9 << 20), "application/json", Response::Mode::untilClose},
         ReplyBytes::listing, "the reply is larger than 8 MiB"},
        {"a page announced past the bound", Response{200, record, "application/json", Response::Mode::stallAfterBody,
                                                     "Scripted", qint64(1) << 30},
         ReplyBytes::listing, "the reply is larger than 8 MiB"},
        {"a record", Response::json(record), ReplyBytes::record, ""},
        {"a record past its bound", Response::json(listing(2 << 20)), ReplyBytes::record,
         "the reply is larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->setScript([&](const auto&) { return c.answer; });
        LogCapture capture;
        const auto reply = RequestRoutines::getJSON<QuillMarshProgramResponsePayload>(
            peer->baseUrl() + "/rest/program?limit=1", "GET", c.bound);
        // An empty failure text marks a reply that must be taken and must decode with rows.
        if (c.failure.isEmpty()) {
            EXPECT_FALSE(await(reply).data->isEmpty());
            continue;
        }
        const EvaluationError error = failureOf<EvaluationError>(reply);
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::networkFailure);
        EXPECT_EQ(error.message(), c.failure);
        // A refused reply is never printed, so no received line may appear.
        EXPECT_EQ(capture.lines().filter(QRegularExpression("^received:")), QStringList());
    }
}

TEST_F(RequestRoutinesTest, ALongReplyIsPrintedInPartWithItsTokenStillHidden) {
    // 600 bytes of token is enough to straddle the printing cut near 4096 bytes. The 3800 bytes of
    // padding put its start near byte 3830.
    const QByteArray secret(600, 'S');
    // The second body pads with é, two bytes each in UTF-8, so the byte cut can land in the middle
    // of a character.
    const QByteArray bodies[] = {
        // The token crosses the end of what is printed.
        R"({"code":200,"pad":")" + QByteArray(3800, 'x') + R"(","token":")" + secret + R"("})",
        // The cut falls inside a two-byte character.
        R"({"code":200,"pad":")" + QString(2100, QChar(0xE9)).toUtf8() + R"("})",
    };
    for (const QByteArray& body : bodies) {
        peer->setScript([&](const auto&) { return Response::json(body); });
        LogCapture capture;
        await(getPrograms());
        const QStringList printed = capture.lines().filter(QRegularExpression("^received:"));
        ASSERT_EQ(printed.size(), 1);
        const QString line = printed.first();
        EXPECT_TRUE(line.startsWith(R"(received: {"code":200,"pad":")")) << line.left(40).toStdString();
        // The printed part ends with an ellipsis and the full byte count. The size check allows
        // 4096 bytes plus room for that suffix.
        EXPECT_TRUE(line.endsWith(QStringLiteral("… (%1 bytes in all)").arg(body.size()))) << line.right(40).toStdString();
        EXPECT_LE(line.toUtf8().size(), 4096 + 40);
        // Even when the line is cut short, the token value must be hidden, not partly shown.
        EXPECT_FALSE(line.contains("SSSS"));
        // No replacement character means the cut backed off to a whole character instead of
        // splitting an é.
        EXPECT_FALSE(line.contains(QChar::ReplacementCharacter));
    }
}

TEST_F(RequestRoutinesTest, ARejectedSessionSignsOutAndStillAnswersTheReply) {
    setSignedIn("old-token");
    // 4010001 is the rejected-session code. The reply still reaches the caller, while the sign-out
    // happens later.
    peer->setScript([](const auto&) { return Response::json(R"({"code":4010001,"error":{"message":"expired"}})"); });
    const auto reply = await(getPrograms());
    EXPECT_EQ(reply.code, 4010001);
    EXPECT_EQ(reply.errorMessage(), "expired");
    WAIT_FOR(!AuthenticationViewModel::shared().session());
    // Signing out this way must not leave the view model stuck in loading.
    EXPECT_FALSE(AuthenticationViewModel::shared().isLoading());
}

TEST_F(RequestRoutinesTest, SendsTheSessionTokenExactlyWhileSignedIn) {
    // A token with a space and dots checks that the header value is sent as it is, with no scheme
    // prefix.
    setSignedIn("tok en.looks.like.a.jwe");
    await(getPrograms());
    ASSERT_EQ(peer->requests().size(), 1);
    EXPECT_EQ(peer->requests()[0].headers.value("authorization"), "tok en.looks.like.a.jwe");
}

TEST_F(RequestRoutinesTest, SendsAFreshSignedOutRequestTokenAndPrintsOnlyItsLength) {
    LogCapture capture;
    await(getPrograms());
    await(getPrograms());
    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 2);
    const QByteArray first = requests[0].headers.value("authorization");
    const QByteArray second = requests[1].headers.value("authorization");
    // Every signed-out request makes a new token, so two calls differ. Both must still decrypt
    // under the client key with the independent cjose library.
    EXPECT_NE(first, second);
    EXPECT_FALSE(decryptWithCjose(first, ClientKey::fromSettings()).isEmpty());
    EXPECT_FALSE(decryptWithCjose(second, ClientKey::fromSettings()).isEmpty());
    const QStringList lines = capture.lines();
    // Only the token's length is logged. The loop below makes sure no line contains the token
    // itself.
    EXPECT_TRUE(lines.contains(QStringLiteral("generated jwe: %1 characters").arg(first.size())));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QString::fromLatin1(first))) << line.toStdString();
}

TEST_F(RequestRoutinesTest, AnUnparsableUrlFailsBeforeAnythingIsMadeOrSent) {
    // A string with no scheme, a host with a space in it and a bare path each fail as
    // invalidExpression, before any log line or request.
    for (const QString& url : {QStringLiteral("not a url"), QStringLiteral("http://exa mple.com/rest"),
                               QStringLiteral("/rest/program")}) {
        LogCapture capture;
        const auto error =
            failureOf<EvaluationError>(RequestRoutines::getJSON<QuillMarshProgramResponsePayload>(url, "GET"));
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::invalidExpression);
        EXPECT_EQ(error.message(), "url is not valid");
        EXPECT_TRUE(capture.lines().isEmpty()) << url.toStdString();
    }
    EXPECT_TRUE(peer->requests().isEmpty());
}

TEST_F(RequestRoutinesTest, SendJsonSendsTheContentTypeWithOrWithoutABody) {
    LogCapture capture;
    const QString url = peer->baseUrl() + "/api/signInUsingEmail";
    // An absent payload still sends the content type, with an empty body. The second payload's
    // password keeps its spaces exactly.
    await(RequestRoutines::sendJSON<QuillMarshSignUpResponsePayload>(url, "POST",
                                                                     std::optional<QuillMarshSignInPayload>(),
                                                                     "application/json"));
    await(RequestRoutines::sendJSON<QuillMarshSignUpResponsePayload>(
        url, "POST", std::optional(QuillMarshSignInPayload{"a@b.c", " pass "}), "application/json"));
    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].body.isEmpty());
    EXPECT_EQ(requests[0].headers.value("content-type"), "application/json");
    EXPECT_EQ(requests[1].headers.value("content-type"), "application/json");
    EXPECT_EQ(QJsonDocument::fromJson(requests[1].body).object(),
              (QJsonObject{{"email", "a@b.c"}, {"password", " pass "}}));
    EXPECT_TRUE(capture.lines().contains(R"(received:  {"code":200})"));
}

TEST_F(RequestRoutinesTest, TheReceivedLineHidesEveryToken) {
    peer->setScript([](const auto&) {
        // token appears with spaces around its colon and an escaped quote in its value, again
        // nested under user, and once as a plain value under x. Only the values of token keys may
        // be replaced.
        return Response::json(R"({"code":200,"data":{"token" : "s3cr\"et","user":{"token":"inner"}},"x":"token"})");
    });
    LogCapture capture;
    // data here is an object, not a list, so decoding fails. The failure is swallowed because only
    // the log is checked, and the second captured line is the received one.
    await(getPrograms().then([](auto) {}).onFailed([](const DecodingError&) {}));
    ASSERT_EQ(capture.lines().size(), 2);
    const QString line = capture.lines()[1];
    EXPECT_EQ(line, R"(received: {"code":200,"data":{"token" : "<redacted>","user":{"token":"<redacted>"}},"x":"token"})");
}

TEST_F(RequestRoutinesTest, ASilentServerTimesOut) {
    // The default is 6 seconds. It is shortened for this test and restored before the expectations
    // run.
    EXPECT_EQ(OnlineSettings::jsonTimeoutMs(), 6000);
    OnlineSettings::setJsonTimeoutMs(300);
    peer->setScript([](const auto&) { return Response::silent(); });
    LogCapture capture;
    const auto error = failureOf<EvaluationError>(getPrograms());
    OnlineSettings::setJsonTimeoutMs(OnlineSettings::defaultJsonTimeoutMs);
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::networkFailure);
    EXPECT_EQ(error.message(), "The request timed out.");
    for (const QString& line : capture.lines())
        EXPECT_FALSE(line.startsWith("received:"));
}

TEST_F(RequestRoutinesTest, ARefusedConnectionIsANetworkFailure) {
    const QString url = peer->baseUrl() + "/rest/program";
    // Destroying the peer closes its port, so the request meets a refused connection.
    peer.reset();
    const auto error =
        failureOf<EvaluationError>(RequestRoutines::getJSON<QuillMarshProgramResponsePayload>(url, "GET"));
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::networkFailure);
}

TEST(OnlineSettings, ACoverKeyIsEncodedBeforeItJoinsTheImageBase) {
    qputenv("QUILLMARSH_IMAGE_URL", "http://img.example/images/");
    // The whole key is percent-encoded, including slash, dots, question mark and hash. It
    // therefore cannot climb the path, add a query or fragment, or leave the image base.
    const QUrl url = OnlineSettings::coverImageUrl("a b/../c?d#e");
    qunsetenv("QUILLMARSH_IMAGE_URL");
    EXPECT_EQ(url.toString(QUrl::FullyEncoded), "http://img.example/images/a%20b%2F..%2Fc%3Fd%23e");
    EXPECT_EQ(url.host(), "img.example");
}
