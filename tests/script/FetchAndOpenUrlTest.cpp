/*
 * Tests the script runtime's network and URL-opening calls against local peers. FetchTest serves
 * fixed routes from a QHttpServer on a free loopback port, and each check runs a script whose
 * `report` callback answers "V:" plus the body or "E:" plus an error text. EndlessPeer and
 * RawReplyPeer are bare QTcpServers that send what a real server would not: a body that never
 * ends, a cut transfer or a silent connection. Limits come from the QUILLMARSH_FETCH_MAX_BYTES and
 * QUILLMARSH_FETCH_TIMEOUT_MS variables, which each test sets and unsets around its fetches.
 * OpenUrlTest swaps in a recording URL opener and clears it in TearDown.
 */
#include "ScriptTestSupport.h"
#include "support/LogCapture.h"

#include "core/Evaluator.h"
#include "script/CommunicationInContextImplementation.h"

#include <QDir>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <array>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class FetchTest : public ::testing::Test {
protected:
    // One route per kind of answer: a UTF-8 text, an empty text, an error status with an HTML
    // body, and a binary image body.
    void SetUp() override {
        server.route("/text", [] { return QHttpServerResponse("text/plain", QByteArray("hello \xc3\xa9")); });
        server.route("/empty", [] { return QHttpServerResponse("text/plain", QByteArray()); });
        server.route("/missing", [] {
            return QHttpServerResponse("text/html", "<h1>gone</h1>", QHttpServerResponse::StatusCode::NotFound);
        });
        server.route("/picture", [] {
            return QHttpServerResponse("image/png", QByteArray("\x89PNG\r\n\x1a\n\xff\xfe\x00", 11));
        });
        // Port 0 lets the system pick a free port; listen returns 0 on failure, so the assert
        // stops the test before any fetch goes to a port nobody serves.
        port = server.listen(QHostAddress::LocalHost, 0);
        ASSERT_NE(port, 0);
    }
    QString url(const char* path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }
    QStringList fetch(const QString& target) {
        // The target is pasted in as a JavaScript expression, so callers pass it already quoted
        // (see quoted) or as a literal such as "''".
        const ScriptOutcome outcome = runScript(
            context->javascriptEvaluator,
            scriptPrelude + QStringLiteral("NativeCommunication.fetch(%1, report);").arg(target));
        EXPECT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
        return texts(outcome.values);
    }
    // Wraps the text in single quotes without escaping, so it only suits texts with no quote or
    // backslash, as the URLs here are.
    QString quoted(const QString& text) { return "'" + text + "'"; }

    QHttpServer server;
    quint16 port = 0;
    std::shared_ptr<EvaluatorContext> context = makeScriptContext();
};

// The status does not matter: the 404 page's body is a value like any other, and an empty body
// gives "V:" with nothing after it. Only the image body answers with an error.
TEST_F(FetchTest, AnyResponseWithATextBodyIsSuccess) {
    EXPECT_EQ(fetch(quoted(url("/text"))), QStringList{QString::fromUtf8("V:hello \u00e9")});
    EXPECT_EQ(fetch(quoted(url("/missing"))), QStringList{"V:<h1>gone</h1>"});
    EXPECT_EQ(fetch(quoted(url("/empty"))), QStringList{"V:"});
    EXPECT_EQ(fetch(quoted(url("/picture"))), QStringList{"E:response is empty"});
}

TEST_F(FetchTest, FailuresAnswerWithADescription) {
    EXPECT_EQ(fetch("''"), QStringList{"E:url is not in the right format"});
    EXPECT_EQ(fetch("'http://exa mple.com/'"), QStringList{"E:url is not in the right format"});
    EXPECT_EQ(fetch("'file:///etc/passwd'"), QStringList{"E:unsupported URL"});
    EXPECT_EQ(fetch(quoted(QStringLiteral("ftp://127.0.0.1:%1/text").arg(port))), QStringList{"E:unsupported URL"});

    // Takes a port the system just handed out and closes its listener, so the fetch meets a
    // refused connection. The wording of that error comes from the network stack, so only the "E:"
    // prefix is checked, along with the fact that it is not the empty-body answer.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 refusedPort = closed.serverPort();
    closed.close();
    const QStringList refused = fetch(quoted(QStringLiteral("http://127.0.0.1:%1/").arg(refusedPort)));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused[0].startsWith("E:") && refused[0] != "E:response is empty") << refused[0].toStdString();
}

// The expected order (script, script end, body) shows that the callback runs only after the
// script's own code has finished. The block ends only when done is called from inside that
// callback.
TEST_F(FetchTest, DoneFromTheFetchCallbackCompletesTheBlockLater) {
    const ScriptOutcome outcome = runScript(context->javascriptEvaluator, QStringLiteral(R"(
        var order = ["script"];
        NativeCommunication.fetch('%1', function(e, body) {
            order.push(body);
            NativeCommunication.done(order);
        });
        order.push("script end");)").arg(url("/text")));
    EXPECT_EQ(texts(outcome.values), (QStringList{"script", "script end", QString::fromUtf8("hello \u00e9")}));
}

// Answers every request with a chunked body that never ends, a chunk every few
// milliseconds, until the client closes the connection.
class EndlessPeer : public QObject {
public:
    // A socket may get several readyRead signals for one request. The "answering" property makes
    // only the first one start the reply; later ones are drained and dropped.
    EndlessPeer() {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, this, [this] { ++closed; });
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    if (socket->property("answering").toBool())
                        return;
                    socket->setProperty("answering", true);
                    ++requests;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n");
                    // The timer is a child of the socket, so it stops with the socket. Every 2 ms
                    // it writes one chunk whose hex size 1000 is the 4096 'x' bytes that follow,
                    // and no final chunk is ever sent.
                    auto* timer = new QTimer(socket);
                    connect(timer, &QTimer::timeout, socket, [socket] {
                        socket->write("1000\r\n" + QByteArray(4096, 'x') + "\r\n");
                    });
                    timer->start(2);
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()); }

    QTcpServer server;
    int requests = 0; // connections whose request has arrived
    // Counts disconnects. Tests wait for it to reach 1 to prove the client tore the transfer down
    // rather than leaving it running.
    int closed = 0;
};

// With the limit at 1000 bytes, a 1000-byte body fits exactly. A 1001-byte body is refused from
// the length it announces, and the endless stream is refused once it passes the limit, since its
// first 4096-byte chunk already does. All three are fetched before the variable is unset, so the
// later checks and tests see the default.
TEST_F(FetchTest, ABodyPastTheLimitIsRefusedWhetherAnnouncedOrNot) {
    server.route("/kilobyte", [] { return QHttpServerResponse("text/plain", QByteArray(1000, 'a')); });
    server.route("/more", [] { return QHttpServerResponse("text/plain", QByteArray(1001, 'a')); });
    EndlessPeer endless;
    qputenv("QUILLMARSH_FETCH_MAX_BYTES", "1000");
    const QStringList exact = fetch(quoted(url("/kilobyte")));
    const QStringList announced = fetch(quoted(url("/more")));
    const QStringList streamed = fetch(quoted(endless.url()));
    qunsetenv("QUILLMARSH_FETCH_MAX_BYTES");
    EXPECT_EQ(exact, QStringList{"V:" + QString(1000, 'a')});
    EXPECT_EQ(announced, QStringList{"E:the response is larger than 1000 bytes"});
    EXPECT_EQ(streamed, QStringList{"E:the response is larger than 1000 bytes"});
    EXPECT_TRUE(pumpUntil([&] { return endless.closed == 1; })) << "the refused transfer went on";
    // With the variable unset, the limit is 64 MiB (64 << 20 bytes).
    EXPECT_EQ(CommunicationInContextImplementation::fetchBodyLimit(), qint64(64) << 20);
}

// Runs the same scenario twice, once stopping the run with cancelPending and once with
// resetJavascriptContext. Both must report the same userCancel error and close the peer's
// connection.
TEST_F(FetchTest, AStopOrAResetEndsTheTransfersOfTheStoppedRun) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "stop");
        LogCapture capture;
        EndlessPeer endless;
        BackgroundRun run(context->javascriptEvaluator,
                          QStringLiteral("NativeCommunication.fetch('%1', function (e) {"
                                         "  NativeLogger.log('answered');"
                                         "  NativeCommunication.done([]);"
                                         "});")
                              .arg(endless.url()));
        // Not just connected: a connection stopped before its request is sent
        // may be kept open by the client for a later request.
        ASSERT_TRUE(pumpUntil([&] { return endless.requests == 1; }));
        if (reset)
            context->javascriptEvaluator->resetJavascriptContext();
        else
            context->javascriptEvaluator->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
        // A reset reports the same userCancel text as the explicit cancel, so both loop passes
        // expect one string.
        EXPECT_EQ(run.result().errorText(), QStringLiteral("userCancel(\"user canceled\")"));
        EXPECT_TRUE(pumpUntil([&] { return endless.closed == 1; })) << "the transfer went on after the stop";
        // Nobody is told: the run that asked is over.
        QTest::qWait(20);
        // A callback that fires late would log "answered". The wait just before gives it time to
        // show up, and the next run proves the runtime is free again.
        EXPECT_FALSE(capture.contains("answered"));
        EXPECT_EQ(texts(runScript(context->javascriptEvaluator, "NativeCommunication.done(['next']);").values),
                  QStringList{"next"});
    }
}

// Answers every request with the given bytes as they stand, then hangs up or
// stays silent with the connection open.
class RawReplyPeer : public QObject {
public:
    enum class After { hangUp, staySilent };
    // The reply is written once per connection, guarded by the "answered" property. hangUp closes
    // the socket after it; disconnectFromHost lets pending bytes go out before closing.
    RawReplyPeer(QByteArray reply, After after) {
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this, reply, after] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket, reply, after] {
                    socket->readAll();
                    if (socket->property("answered").toBool())
                        return;
                    socket->setProperty("answered", true);
                    socket->write(reply);
                    if (after == After::hangUp)
                        socket->disconnectFromHost();
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort()); }

    QTcpServer server;
};

// A table-driven CRC over the bytes. The table of 256 entries is built once, on the first call;
// each byte is then folded in, low bits first, starting from and ending with an all-ones XOR.
// gzipped puts the result in its trailer.
quint32 crc32(const QByteArray& data) {
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xffffffffu;
    for (const char byte : data)
        crc = table[(crc ^ quint8(byte)) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

// The bytes in gzip format: qCompress's zlib stream without its own framing.
QByteArray gzipped(const QByteArray& data) {
    // qCompress output is Qt's 4-byte length prefix, then the zlib stream with its 2-byte header
    // and 4-byte checksum. The mid call keeps only the raw deflate data between them.
    const QByteArray zlib = qCompress(data, 9);
    QByteArray out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out += zlib.mid(4 + 2, zlib.size() - 4 - 2 - 4);
    // The trailer is the CRC and the input size, each as a 32-bit little-endian word. A size above
    // 4 GiB would keep only its low 32 bits.
    for (const quint32 word : {crc32(data), quint32(data.size())})
        for (int shift = 0; shift < 32; shift += 8)
            out += char((word >> shift) & 0xff);
    return out;
}

// `extra` must be whole header lines, each ending in CRLF. For example, replyHead(500, 4) + "oops"
// is a complete response with a 4-byte body.
QByteArray replyHead(int status, qint64 length, const QByteArray& extra = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + " Reason\r\nContent-Type: text/plain\r\nContent-Length: " +
           QByteArray::number(length) + "\r\n" + extra + "\r\n";
}

// A body shorter than its announced length, or a chunked body with no final chunk, fails when the
// peer hangs up, whatever the status. The same short body with the peer silent fails only on
// time-out. A complete body is the answer even under status 500.
TEST_F(FetchTest, ATransferThatBreaksAfterItsHeadersAnswersTheFailure) {
    const QByteArray half(50000, 'a');
    const struct {
        const char* name;
        QByteArray reply;
        RawReplyPeer::After after;
        QString answer;
    } cases[] = {
        {"closed early", replyHead(200, 100000) + half, RawReplyPeer::After::hangUp, "E:Connection closed"},
        {"error page closed early", replyHead(404, 100000) + half, RawReplyPeer::After::hangUp,
         "E:Connection closed"},
        {"chunked body closed early",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc350\r\n" + half + "\r\n",
         RawReplyPeer::After::hangUp, "E:Connection closed"},
        {"silent after half the body", replyHead(200, 100000) + half, RawReplyPeer::After::staySilent,
         "E:The request timed out."},
        // A whole body, of any status, is still the answer.
        {"whole error page", replyHead(500, 4) + "oops", RawReplyPeer::After::staySilent, "V:oops"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawReplyPeer peer(c.reply, c.after);
        // Only the transfer meant to time out gets a short time-out: a busy
        // machine must not turn the others into time-outs.
        const bool timesOut = c.answer.contains(QLatin1String("timed out"));
        if (timesOut)
            qputenv("QUILLMARSH_FETCH_TIMEOUT_MS", "300");
        // Joining with '|' puts every answer into the message, so an extra callback call shows up
        // as a mismatch.
        EXPECT_EQ(fetch(quoted(peer.url())).join('|').toStdString(), c.answer.toStdString());
        qunsetenv("QUILLMARSH_FETCH_TIMEOUT_MS");
    }
    // With the variable unset, the time-out is 60000 ms.
    EXPECT_EQ(CommunicationInContextImplementation::fetchTimeoutMilliseconds(), 60000);
}

// Letters in no pattern, so that part of their gzip stream inflates to part of them.
QByteArray scrambledText(int size) {
    // The generator's state advances once per character, and bits 16 and up choose a letter from a
    // to z. The letters compress poorly, so half of the stream still inflates to part of the text.
    QByteArray text(size, 'a');
    quint32 state = 1;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        c = char('a' + (state >> 16) % 26);
    }
    return text;
}

TEST_F(FetchTest, ABodyAnswersOnlyOnceItsContentCodingIsUndoneWhole) {
    // The body limit for this test is set through QUILLMARSH_FETCH_MAX_BYTES at 335, so the limit
    // applies to the decoded body and not to the bytes on the wire.
    constexpr int limit = 200000;
    const QByteArray hello = gzipped("hello");
    // Dropping qCompress's 4-byte length prefix leaves a zlib stream. The next line strips its
    // 2-byte header and 4-byte checksum as well, for the raw-deflate case.
    const QByteArray deflated = qCompress("hello").mid(4); // zlib format
    const QByteArray bareDeflated = deflated.mid(2).chopped(4); // no zlib header nor checksum
    // 4 MiB of zero bytes shrink to a small gzip body, but inflate far past the 200000-byte limit.
    const QByteArray bomb = gzipped(QByteArray(4 << 20, '\0'));
    const QByteArray text = gzipped(scrambledText(102400));
    // The reply announces the length of the cut bytes, so the transfer itself completes and only
    // inflating the data fails.
    const QByteArray cut = text.first(text.size() / 2);
    const QByteArray full = gzipped(QByteArray(limit, 'a'));
    const QByteArray past = gzipped(QByteArray(limit + 1, 'a'));
    // Content-Length is set to the encoded size, so the transfer is complete and every failure
    // comes from decoding.
    const auto encoded = [](int status, const QByteArray& body, const QByteArray& coding = "gzip") {
        return replyHead(status, body.size(), "Content-Encoding: " + coding + "\r\n") + body;
    };
    struct Case {
        std::string name;
        QByteArray reply;
        QString answer;
    };
    std::vector<Case> cases{
        {"gzip", encoded(200, hello), "V:hello"},
        {"deflate", encoded(200, deflated, "deflate"), "V:hello"},
        {"deflate without zlib's wrapping", encoded(200, bareDeflated, "deflate"), "V:hello"},
        {"gzip error page", encoded(404, hello), "V:hello"},
        {"inflates to the limit", encoded(200, full), "V:" + QString(limit, 'a')},
        {"inflates one byte past the limit", encoded(200, past),
         QStringLiteral("E:the response is larger than %1 bytes").arg(limit)},
        {"gzip bomb", encoded(200, bomb), QStringLiteral("E:the response is larger than %1 bytes").arg(limit)},
        {"gzip bomb as an error page", encoded(404, bomb),
         QStringLiteral("E:the response is larger than %1 bytes").arg(limit)},
        // The transfer is whole (the length it announced came); the stream is not.
        {"gzip stream cut in the middle", encoded(200, cut), "E:Decompression failed"},
        {"coding never asked for", encoded(200, "hello", "br"), "E:unsupported content encoding br"},
    };
    // Whatever error Qt reports for the status, the body decides.
    for (const int status : {200, 404, 413, 422, 451, 500})
        cases.push_back({"not gzip, status " + std::to_string(status), encoded(status, "plain words"),
                         "E:Decompression failed"});

    qputenv("QUILLMARSH_FETCH_MAX_BYTES", QByteArray::number(limit));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawReplyPeer peer(c.reply, RawReplyPeer::After::staySilent);
        const QString answer = fetch(quoted(peer.url())).join('|');
        EXPECT_TRUE(answer == c.answer) << answer.left(100).toStdString() << " (" << answer.size()
                                        << " characters), expected " << c.answer.left(100).toStdString();
    }
    qunsetenv("QUILLMARSH_FETCH_MAX_BYTES");
}

class OpenUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The opener records each URL under the mutex, since it may be called off the test thread.
        // It clears onGuiThread once any call happens off the application thread, and it reports
        // failure for the scheme "unknown-scheme" to mimic a desktop that cannot handle the URL.
        CommunicationInContextImplementation::setUrlOpener([this](const QUrl& url) {
            std::lock_guard lock(mutex);
            opened << url;
            onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
            return url.scheme() != "unknown-scheme";
        });
    }
    // An empty opener replaces the lambda, so no later test calls into this destroyed fixture.
    void TearDown() override { CommunicationInContextImplementation::setUrlOpener({}); }
    QList<QUrl> openedUrls() {
        std::lock_guard lock(mutex);
        return opened;
    }

    std::mutex mutex;
    QList<QUrl> opened;
    bool onGuiThread = true;
    std::shared_ptr<EvaluatorContext> context = makeScriptContext();
};

TEST_F(OpenUrlTest, OpensOnTheGuiThreadAndReportsTheOutcome) {
    // Each open is started from the callback of the previous one, so the four answers arrive in a
    // fixed order.
    const ScriptOutcome outcome = runScript(context->javascriptEvaluator, scriptPrelude + R"(
        NativeCommunication.openUrlSchema("https://example.com/a?b=1", function(e) {
            rec(e);
            NativeCommunication.openUrlSchema("unknown-scheme://x", function(e) {
                rec(e);
                NativeCommunication.openUrlSchema("file:///etc/passwd", function(e) {
                    rec(e);
                    NativeCommunication.openUrlSchema("", function(e) { rec(e); NativeCommunication.done(out); });
                });
            });
        });)");
    EXPECT_EQ(texts(outcome.values), (QStringList{"ok", "E:cannot open url", "E:cannot open url",
                                                  "E:url is not in the right format"}));
    // The file URL is refused before it reaches the opener; only the two non-local URLs were
    // recorded. The unknown scheme reached the opener and failed there.
    EXPECT_EQ(openedUrls(), (QList<QUrl>{QUrl("https://example.com/a?b=1"), QUrl("unknown-scheme://x")}));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(onGuiThread);
}

TEST_F(OpenUrlTest, LocalPathsNeverReachTheDesktopOpener) {
    // Absolute, relative, network-path, bare and upper-case file forms each fail with "cannot open
    // url", and none of them is recorded as opened.
    const ScriptOutcome outcome = runScript(context->javascriptEvaluator, scriptPrelude + R"(
        var urls = ["/etc/passwd", "../../../../../etc/passwd", "//localhost/etc/passwd", "etc/passwd",
                    "FILE:///etc/passwd", "file:relative"];
        (function next(i) {
            if (i === urls.length)
                return NativeCommunication.done(out);
            NativeCommunication.openUrlSchema(urls[i], function(e) { rec(e); next(i + 1); });
        })(0);)");
    EXPECT_EQ(texts(outcome.values), QStringList(6, QStringLiteral("E:cannot open url")));

    // The block that opens a URL goes the same way.
    Expression block;
    // A block of the URL-opener type with one string parameter and a local path as its URL.
    block.type = ASTType::evalURLSchemaOpenerFunctionCallExpression;
    block.url = QStringLiteral("/etc/hostname");
    block.params = {TypeAnnotion(DataType::string)};
    Evaluator evaluator(context);
    std::optional<EvaluationError> error;
    std::atomic<bool> finished{false};
    // evaluate is called on a worker thread while this thread pumps events through pumpUntil for
    // up to 30000 ms. The thrown EvaluationError is kept so the main thread can check it after the
    // join.
    std::thread worker([&] {
        try {
            evaluator.evaluate(block, {Value("x")});
        } catch (const EvaluationError& e) {
            error = e;
        }
        finished = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return finished.load(); }, 30000));
    worker.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), QStringLiteral("cannot open url"));
    EXPECT_TRUE(openedUrls().isEmpty());
}

TEST_F(OpenUrlTest, UrlOpenerBlocksOpenTheirUrlWithAndWithoutInputs) {
    Expression plain;
    plain.type = ASTType::evalURLSchemaOpenerFunctionCallExpression;
    plain.url = QStringLiteral("x://plain");
    Expression script;
    script.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    script.returnType = {TypeAnnotion(DataType::string)};
    script.code = QByteArray(R"(NativeCommunication.done(["abc"], function () {});)");
    Expression filled;
    filled.type = ASTType::evalURLSchemaOpenerFunctionCallExpression;
    filled.params = {TypeAnnotion(DataType::string)};
    filled.returnType = filled.params;
    filled.url = QStringLiteral("x://search?q=${input[0]}");
    Program program;
    program.statements = {plain, script, filled};

    Evaluator evaluator(context);
    const ScriptOutcome outcome = evaluateProgram(evaluator, program);
    EXPECT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
    EXPECT_EQ(openedUrls(), (QList<QUrl>{QUrl("x://plain"), QUrl("x://search?q=abc")}));
}

TEST_F(OpenUrlTest, WithoutACallbackNothingIsOpened) {
    // A callback that is not a function, or no callback at all, opens nothing. The 100 ms wait
    // gives any queued open time to happen before the check.
    runScript(context->javascriptEvaluator, R"(
        NativeCommunication.openUrlSchema("https://example.com/", "no function");
        NativeCommunication.openUrlSchema("https://example.com/");
        NativeCommunication.done();)");
    QTest::qWait(100);
    EXPECT_TRUE(openedUrls().isEmpty());
}

} // namespace
