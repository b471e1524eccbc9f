#include "ScriptTestSupport.h"
#include "support/LogCapture.h"

#include "core/Evaluator.h"
#include "script/CommunicationInContextImplementation.h"

#include <QHttpServer>
#include <QHttpServerResponse>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <mutex>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("/text", [] { return QHttpServerResponse("text/plain", QByteArray("hello \xc3\xa9")); });
        server.route("/empty", [] { return QHttpServerResponse("text/plain", QByteArray()); });
        server.route("/missing", [] {
            return QHttpServerResponse("text/html", "<h1>gone</h1>", QHttpServerResponse::StatusCode::NotFound);
        });
        server.route("/picture", [] {
            return QHttpServerResponse("image/png", QByteArray("\x89PNG\r\n\x1a\n\xff\xfe\x00", 11));
        });
        port = server.listen(QHostAddress::LocalHost, 0);
        ASSERT_NE(port, 0);
    }
    QString url(const char* path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }
    QStringList fetch(const QString& target) {
        const ScriptOutcome outcome = runScript(
            context->javascriptEvaluator,
            scriptPrelude + QStringLiteral("NativeCommunication.fetch(%1, report);").arg(target));
        EXPECT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
        return texts(outcome.values);
    }
    QString quoted(const QString& text) { return "'" + text + "'"; }

    QHttpServer server;
    quint16 port = 0;
    std::shared_ptr<EvaluatorContext> context = makeScriptContext();
};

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

    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 refusedPort = closed.serverPort();
    closed.close();
    const QStringList refused = fetch(quoted(QStringLiteral("http://127.0.0.1:%1/").arg(refusedPort)));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused[0].startsWith("E:") && refused[0] != "E:response is empty") << refused[0].toStdString();
}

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

TEST_F(FetchTest, AScriptStillRunningAfterAStopShowsNoErrorInTheConsole) {
    LogCapture capture;
    QTcpServer silent; // takes the request and never answers until told
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    BackgroundRun run(context->javascriptEvaluator,
                      QStringLiteral("NativeCommunication.fetch('http://127.0.0.1:%1/', function () {"
                                     "  NativeCommunication.done([], function () {});"
                                     "});")
                          .arg(silent.serverPort()));
    ASSERT_TRUE(pumpUntil([&] { return silent.hasPendingConnections(); }));
    QTcpSocket* request = silent.nextPendingConnection();
    context->javascriptEvaluator->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
    EXPECT_EQ(run.result().errorText(), QStringLiteral("userCancel(\"user canceled\")"));

    // The answer comes after the stop; the script's callback still calls done.
    request->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    request->flush();
    const QString stray = QStringLiteral("continuation in jsEvaluator is empty");
    ASSERT_TRUE(pumpUntil([&] { return capture.contains(stray); }));
    for (const auto& record : capture.records())
        if (record.message == stray) {
            EXPECT_FALSE(record.metadata.contains(QStringLiteral("showInConsole")));
            EXPECT_NE(record.level, LogLevel::error);
        }
}

class OpenUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        CommunicationInContextImplementation::setUrlOpener([this](const QUrl& url) {
            std::lock_guard lock(mutex);
            opened << url;
            onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
            return url.scheme() != "unknown-scheme";
        });
    }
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
    EXPECT_EQ(openedUrls(), (QList<QUrl>{QUrl("https://example.com/a?b=1"), QUrl("unknown-scheme://x")}));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(onGuiThread);
}

TEST_F(OpenUrlTest, LocalPathsNeverReachTheDesktopOpener) {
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
    block.type = ASTType::evalURLSchemaOpenerFunctionCallExpression;
    block.url = QStringLiteral("/etc/hostname");
    block.params = {TypeAnnotion(DataType::string)};
    Evaluator evaluator(context);
    std::optional<EvaluationError> error;
    std::atomic<bool> finished{false};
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
    runScript(context->javascriptEvaluator, R"(
        NativeCommunication.openUrlSchema("https://example.com/", "no function");
        NativeCommunication.openUrlSchema("https://example.com/");
        NativeCommunication.done();)");
    QTest::qWait(100);
    EXPECT_TRUE(openedUrls().isEmpty());
}

} // namespace
