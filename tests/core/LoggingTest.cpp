#include "LogStoreTestSupport.h"
#include "core/ConsoleLogStore.h"
#include "core/Logger.h"
#include "core/StandardOutput.h"
#include "core/SystemLogHandler.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>
#include <syslog.h>
#include <thread>

using namespace quillmarsh;
using quillmarsh::test::emptyStore;
using quillmarsh::test::flushPosted;

namespace {

// Records what would go to syslog while alive.
class SyslogRecorder {
public:
    struct Line {
        int priority;
        QByteArray text;
    };
    SyslogRecorder() {
        m_previous = SystemLogHandler::setSyslogWriter([this](int priority, const QByteArray& text) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back({priority, text});
        });
    }
    ~SyslogRecorder() { SystemLogHandler::setSyslogWriter(std::move(m_previous)); }
    std::vector<Line> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    SystemLogHandler::SyslogWriter m_previous;
};

// The application's set-up: every logger gets a SystemLogHandler.
class ApplicationLogging : public ::testing::Test {
protected:
    void SetUp() override { m_previous = LoggingSystem::bootstrap(SystemLogHandler::factory()); }
    void TearDown() override { LoggingSystem::bootstrap(std::move(m_previous)); }
    SyslogRecorder syslog;

private:
    LogHandlerFactory m_previous;
};

} // namespace

TEST(LogLevel, NamesInAscendingOrder) {
    const QStringList names{"trace", "debug", "info", "notice", "warning", "error", "critical"};
    const QList<LogLevel> levels = allCases<LogLevel>();
    ASSERT_EQ(levels.size(), 7);
    for (int i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(toString(levels[i]), names[i]);
        EXPECT_EQ(fromString<LogLevel>(names[i]), levels[i]);
        if (i > 0) {
            EXPECT_LT(levels[i - 1], levels[i]);
        }
    }
    EXPECT_FALSE(fromString<LogLevel>("Info").has_value());
}

TEST(SystemLogHandler, SyslogPriorityTable) {
    const QList<int> expected{7, 7, 6, 5, 4, 3, 2};
    for (LogLevel level : allCases<LogLevel>())
        EXPECT_EQ(SystemLogHandler::syslogPriority(level), expected[int(level)]) << toString(level).toStdString();
}

TEST(SystemLogHandler, StartsAtInfoWithoutMetadata) {
    SystemLogHandler handler("Evaluator");
    EXPECT_EQ(handler.label(), "Evaluator");
    EXPECT_EQ(handler.logLevel(), LogLevel::info);
    EXPECT_TRUE(handler.metadata().isEmpty());
    EXPECT_FALSE(handler.prettyMetadata().has_value());
}

TEST(SystemLogHandler, PrettyMetadataFollowsEveryChange) {
    SystemLogHandler handler("Chat");
    handler.setMetadataValue("a", QString("1"));
    handler.setMetadataValue("b", QString("two words"));
    EXPECT_EQ(handler.metadataValue("a"), QString("1"));
    EXPECT_EQ(handler.prettyMetadata(), QString("a=1 b=two words"));
    handler.setMetadataValue("a", std::nullopt);
    EXPECT_FALSE(handler.metadataValue("a").has_value());
    EXPECT_EQ(handler.prettyMetadata(), QString("b=two words"));
    handler.setMetadata({});
    EXPECT_FALSE(handler.prettyMetadata().has_value()); // absent, not empty text
    EXPECT_FALSE(SystemLogHandler::prettify({}).has_value());
}

TEST(SystemLogHandler, LineFormat) {
    SystemLogHandler handler("Evaluator");
    EXPECT_EQ(handler.line("hello", {}), "Evaluator: hello; metadata:none");
    EXPECT_EQ(handler.line("hello", {{"showInConsole", "true"}}),
              "Evaluator: hello; metadata: showInConsole=true");
    handler.setMetadataValue("k", QString("1"));
    EXPECT_EQ(handler.line("hello", {}), "Evaluator: hello; metadata: k=1");
}

TEST_F(ApplicationLogging, CallMetadataOverridesHandlerMetadataButEntryKeepsCallPairs) {
    ConsoleLogStore* store = emptyStore();
    Logger logger("Global");
    logger.setMetadataValue("k", QString("1"));
    logger.info("merged", {{"k", "2"}, {"showInConsole", "true"}});

    ASSERT_EQ(syslog.lines().size(), 1u);
    const QByteArray line = syslog.lines()[0].text;
    EXPECT_EQ(line, "Global: merged; metadata: k=2 showInConsole=true");
    EXPECT_FALSE(line.contains("k=1"));

    flushPosted();
    ASSERT_EQ(store->store().size(), 1);
    const LogMetadata expected{{"k", "2"}, {"showInConsole", "true"}};
    EXPECT_EQ(store->store()[0].metadata, std::optional<LogMetadata>(expected));
}

TEST_F(ApplicationLogging, ShowInConsoleRoutesWhateverItsValue) {
    ConsoleLogStore* store = emptyStore();
    Logger logger("Evaluator");
    logger.warning("shown although false", {{"showInConsole", "false"}});
    logger.error("shown", {{"showInConsole", "true"}});
    logger.info("not shown", {});
    logger.info("not shown either", {{"other", "x"}});

    EXPECT_TRUE(store->store().isEmpty()) << "a push is not visible in the same turn";
    flushPosted();
    const QList<LogEntry> entries = store->store();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].label, "Evaluator");
    EXPECT_EQ(entries[0].level, LogLevel::warning);
    EXPECT_EQ(entries[0].message, "shown although false");
    EXPECT_EQ(entries[1].level, LogLevel::error);
    EXPECT_EQ(store->loggingCount(), 2);

    // Every record reaches the system log, console-marked or not.
    ASSERT_EQ(syslog.lines().size(), 4u);
    EXPECT_EQ(syslog.lines()[2].text, "Evaluator: not shown; metadata:none");
    EXPECT_EQ(syslog.lines()[0].priority, LOG_WARNING);
    EXPECT_EQ(syslog.lines()[1].priority, LOG_ERR);
}

TEST_F(ApplicationLogging, LevelsBelowInfoAreDiscardedUntilLowered) {
    ConsoleLogStore* store = emptyStore();
    Logger logger("Program");
    EXPECT_EQ(logger.logLevel(), LogLevel::info);
    logger.trace("t", {{"showInConsole", "true"}});
    logger.debug("d", {{"showInConsole", "true"}});
    flushPosted();
    EXPECT_TRUE(syslog.lines().empty());
    EXPECT_TRUE(store->store().isEmpty());

    logger.setLogLevel(LogLevel::trace);
    logger.trace("t");
    logger.debug("d");
    ASSERT_EQ(syslog.lines().size(), 2u);
    EXPECT_EQ(syslog.lines()[0].priority, 7);
    EXPECT_EQ(syslog.lines()[1].priority, 7);

    Logger other("Program"); // another logger's level is untouched
    other.debug("d");
    EXPECT_EQ(syslog.lines().size(), 2u);
}

TEST_F(ApplicationLogging, CopiedLoggerOwnsItsHandler) {
    Logger original("Chat");
    Logger copy(original);
    copy.setLogLevel(LogLevel::error);
    copy.setMetadataValue("x", QString("1"));
    EXPECT_EQ(original.logLevel(), LogLevel::info);
    EXPECT_TRUE(original.metadata().isEmpty());
    EXPECT_EQ(copy.metadata(), (LogMetadata{{"x", "1"}}));
}

TEST(ConsoleLogStore, KeepsTheLatest512AndCountsEveryPush) {
    ConsoleLogStore* store = emptyStore();
    EXPECT_EQ(store->maxCacheItem(), 512);
    QSignalSpy countSpy(store, &ConsoleLogStore::loggingCountChanged);
    for (int i = 1; i <= 513; ++i)
        store->pushMessage("Test", LogLevel::info, QString::number(i), std::nullopt);
    flushPosted();

    const QList<LogEntry> entries = store->store();
    ASSERT_EQ(entries.size(), 512);
    EXPECT_EQ(entries.first().message, "2"); // the first pushed is gone
    EXPECT_EQ(entries.last().message, "513");
    EXPECT_EQ(store->loggingCount(), 513);
    EXPECT_EQ(countSpy.count(), 513);

    store->clear();
    EXPECT_EQ(store->loggingCount(), 513) << "clear takes effect later";
    flushPosted();
    EXPECT_EQ(store->loggingCount(), 0);
    EXPECT_TRUE(store->store().isEmpty());

    store->pushMessage("Test", LogLevel::notice, "again", std::nullopt);
    flushPosted();
    EXPECT_EQ(store->loggingCount(), 1);
}

TEST(ConsoleLogStore, AMessageIsCutBeforeItIsKept) {
    ConsoleLogStore* store = emptyStore();
    const qsizetype limit = ConsoleLogStore::kMaxMessageCharacters;
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    struct Case {
        QString message;
        QString kept;
    } cases[] = {
        {QString(limit, u'a'), QString(limit, u'a')}, // up to the limit: whole
        {QString(limit + 1, u'b'), QString(limit, u'b') + "... (1 characters cut)"},
        {QString(8'000'000, u'c'), QString(limit, u'c') + "... (7991808 characters cut)"},
        // The pair that straddles the limit goes whole.
        {QString(limit - 1, u'd') + pair + "e", QString(limit - 1, u'd') + "... (3 characters cut)"},
    };
    for (const Case& c : cases)
        store->pushMessage("Script", LogLevel::info, c.message, std::nullopt);
    flushPosted();
    const QList<LogEntry> entries = store->store();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(entries[i].message, cases[i].kept) << i;
}

TEST(ConsoleLogStore, PrettifyIsLabelAndMessage) {
    LogEntry entry{"Evaluator", LogLevel::error, "boom", LogMetadata{{"showInConsole", "true"}}};
    EXPECT_EQ(ConsoleLogStore::prettify(entry), "Evaluator: boom");
}

TEST(SyslogText, RedactsCredentialMetadataValuesAnyCase) {
    SystemLogHandler handler("ConnectionManager");
    const QString line = handler.line("request", {{"Authorization", "Bearer abc.def ghi"}, {"X-Token", "s3cr3t"},
                                                  {"TICKET", "T-1"}, {"user", "ann"}});
    const QByteArray text = SystemLogHandler::syslogText(line);
    EXPECT_FALSE(text.contains("abc.def")) << text.constData();
    EXPECT_FALSE(text.contains("ghi")) << text.constData();
    EXPECT_FALSE(text.contains("s3cr3t")) << text.constData();
    EXPECT_FALSE(text.contains("T-1")) << text.constData();
    EXPECT_TRUE(text.contains("Authorization=<redacted>")) << text.constData();
    EXPECT_TRUE(text.contains("user=ann")) << text.constData();
}

TEST(SyslogText, RedactsHeaderLikeFragmentsInTheMessage) {
    const QByteArray text = SystemLogHandler::syslogText(
        "Net: sent authorization: Bearer XYZ123 to /a?token=abc&page=2 and \"ticket\": \"t-9\"; "
        "ACCESS_TOKEN=q1 done; metadata:none");
    for (const char* secret : {"XYZ123", "abc", "t-9", "q1"})
        EXPECT_FALSE(text.contains(secret)) << secret << " in " << text.constData();
    EXPECT_TRUE(text.contains("page=2")) << text.constData();
    EXPECT_TRUE(text.contains("done; metadata:none")) << text.constData();
    EXPECT_TRUE(text.startsWith("Net: sent authorization: <redacted>")) << text.constData();
}

TEST(SyslogText, RedactsPasswordsKeysSignaturesCookiesAndUrlSecrets) {
    struct Case {
        const char* line;
        const char* secret;
        const char* kept;
    };
    const Case cases[] = {
        {"login with password=hunter2 ok", "hunter2", "password=<redacted> ok"},
        {"call api_key=AK-77&x=1", "AK-77", "api_key=<redacted>&x=1"},
        {"\"apiKey\": \"k9\"", "k9", "\"apiKey\": \"<redacted>\""},
        {"GET /o?X-Amz-Signature=f00d&X-Amz-Date=1", "f00d", "X-Amz-Signature=<redacted>&X-Amz-Date=1"},
        {"Cookie: sid=s1; theme=dark", "s1", "Cookie: <redacted>"},
        {"got Set-Cookie: sid=s2; Path=/ \"end\"", "Path", "Set-Cookie: <redacted>\"end\""},
        {"fetch https://ann:pw55@example.com/a/b done", "pw55", "https://ann:<redacted>@example.com/a/b done"},
        {"fetch https://example.com/a?q=cats&sig=zz9#frag=f1", "zz9", "https://example.com/a?q=<redacted>&sig=<redacted>#frag=<redacted>"},
        {"open http://h/p?opaque", "opaque", "http://h/p?<redacted>"},
        {"see https://h/cb#access_token=at1", "at1", "#access_token=<redacted>"},
    };
    for (const Case& c : cases) {
        const QByteArray text = SystemLogHandler::syslogText(QString::fromUtf8(c.line));
        EXPECT_FALSE(text.contains(c.secret)) << c.line << " -> " << text.constData();
        EXPECT_TRUE(text.contains(c.kept)) << c.line << " -> " << text.constData();
    }
    // A URL without secrets stays whole.
    EXPECT_EQ(SystemLogHandler::syslogText("fetch https://example.com/a/b.zip"), "fetch https://example.com/a/b.zip");
}

TEST(SyslogText, RedactionOfAVeryLongLineEndsAndTheSyslogLineIsCut) {
    // A pattern with nested repetition took minutes on this text.
    QString line = QStringLiteral("xticketx").repeated(500000);
    line += QStringLiteral(" ticket=last");
    const QString redacted = SystemLogHandler::redactCredentials(line);
    EXPECT_TRUE(redacted.endsWith(QStringLiteral(" ticket=<redacted>")));
    EXPECT_EQ(redacted.size(), line.size() - 4 + 10);

    const QByteArray text = SystemLogHandler::syslogText(QStringLiteral("token=abc ") + line);
    EXPECT_TRUE(text.startsWith("token=<redacted> xticketx")) << text.left(40).constData();
    EXPECT_TRUE(text.endsWith(QStringLiteral("... (%1 characters cut)").arg(line.size() + 10 - SystemLogHandler::maximumSyslogCharacters).toUtf8()));
    EXPECT_LT(text.size(), SystemLogHandler::maximumSyslogCharacters + 64);
}

TEST(SyslogText, EscapesControlCharacters) {
    const QString line = QString("L: one\ntwo\r\tthree") + QChar(0x01) + QChar(0x7F) + "; metadata:none";
    const QByteArray text = SystemLogHandler::syslogText(line);
    EXPECT_EQ(text, "L: one\\ntwo\\r\\tthree\\u{1}\\u{7f}; metadata:none");
    for (char c : text)
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    // Non-ASCII text stays UTF-8.
    EXPECT_EQ(SystemLogHandler::syslogText(QString::fromUtf8("L: café")), QByteArray("L: café"));
}

TEST_F(ApplicationLogging, ConsoleKeepsTheUnredactedRecord) {
    ConsoleLogStore* store = emptyStore();
    Logger("Chat").info("token=abc\nnext", {{"showInConsole", "true"}, {"token", "abc"}});
    ASSERT_EQ(syslog.lines().size(), 1u);
    EXPECT_FALSE(syslog.lines()[0].text.contains("abc"));
    EXPECT_FALSE(syslog.lines()[0].text.contains('\n'));
    flushPosted();
    ASSERT_EQ(store->store().size(), 1);
    EXPECT_EQ(store->store()[0].message, "token=abc\nnext");
    EXPECT_EQ(store->store()[0].metadata->value("token"), "abc");
}

TEST(LogCapture, RecordsEveryLoggerAndRestoresThePreviousFactory) {
    Logger early("Evaluator"); // made before the capture: picks it up at its next record
    early.info("before");
    {
        test::LogCapture capture;
        early.info("hello", {{"showInConsole", "true"}});
        Logger("Chat").debug("discarded at info");
        Logger("Chat").error("bad");
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records[0].label, "Evaluator");
        EXPECT_EQ(records[0].level, LogLevel::info);
        EXPECT_EQ(records[0].message, "hello");
        EXPECT_EQ(records[0].metadata.value("showInConsole"), "true");
        EXPECT_EQ(capture.records("Chat").size(), 1);
        EXPECT_TRUE(capture.contains("bad"));
        {
            test::LogCapture inner(LogLevel::trace);
            early.trace("inner");
            EXPECT_EQ(inner.records().size(), 1);
        }
        early.info("outer again");
        EXPECT_TRUE(capture.contains("outer again"));
        EXPECT_FALSE(capture.contains("inner"));
        capture.clear();
        EXPECT_TRUE(capture.records().isEmpty());
    }
    SyslogRecorder syslog;
    LogHandlerFactory previous = LoggingSystem::bootstrap(SystemLogHandler::factory());
    early.notice("after");
    LoggingSystem::bootstrap(std::move(previous));
    ASSERT_EQ(syslog.lines().size(), 1u);
    EXPECT_EQ(syslog.lines()[0].text, "Evaluator: after; metadata:none");
}

TEST(StandardOutput, LinesAreCapturable) {
    test::LogCapture capture;
    StandardOutput::printLine("ModelInfo(supportsEncoder: false)");
    std::thread([] { StandardOutput::printLine("from a worker"); }).join();
    EXPECT_EQ(capture.lines(), (QStringList{"ModelInfo(supportsEncoder: false)", "from a worker"}));
}

TEST(LoggingSystem, DefaultHandlerIsAtInfo) {
    LogHandlerFactory previous = LoggingSystem::bootstrap({});
    Logger logger("Global");
    EXPECT_EQ(logger.logLevel(), LogLevel::info);
    logger.debug("not printed");
    LoggingSystem::bootstrap(std::move(previous));
}

TEST_F(ApplicationLogging, RedactionTakesTheValueOnlyAndLeavesTheMetadataPart) {
    struct Case {
        QString message;
        LogMetadata metadata;
        QByteArray line;
    };
    const QList<Case> cases{
        {"sent Cookie: sid=s1; theme=dark", {{"showInConsole", "true"}},
         "Net: sent Cookie: <redacted>; metadata: showInConsole=true"},
        {"GET https://h/p?q=cats&sig=zz9", {{"showInConsole", "true"}},
         "Net: GET https://h/p?q=<redacted>&sig=<redacted>; metadata: showInConsole=true"},
        {"no secret here", {{"header", "Cookie: a=b"}, {"url", "https://h/?k=v"}, {"z", "kept"}},
         "Net: no secret here; metadata: header=Cookie: <redacted> url=https://h/?k=<redacted> z=kept"},
    };
    for (const Case& c : cases) {
        const size_t before = syslog.lines().size();
        Logger("Net").info(c.message, c.metadata);
        ASSERT_EQ(syslog.lines().size(), before + 1);
        EXPECT_EQ(syslog.lines().back().text, c.line);
    }
}
