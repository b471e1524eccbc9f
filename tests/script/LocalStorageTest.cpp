/*
 * Exercises the script-side local storage bridge and the SQLite wrapper under it. Each fixture
 * test runs a JavaScript program in an evaluator context named storage-snippet, collects the
 * answers the script pushes into out, and compares them as text, with errors as "E:" plus a
 * message and values as "V:" plus their text. Several tests also open the snippet's database file
 * with their own connection to check stored types, survival across a restart, and that script
 * reads neither block a writer nor keep the write-ahead log from being folded back. The last two
 * tests drive SqliteDatabase alone to check transaction rollback and locking.
 */
#include "ScriptTestSupport.h"
#include "support/TempCache.h"

#include "core/ProgramFolder.h"
#include "script/CommunicationInContextImplementation.h"
#include "script/SqliteDatabase.h"

#include <QDir>
#include <atomic>
#include <chrono>
#include <sqlite3.h>
#include <thread>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Each test gets its own TempCache and a fresh context; tests that replace or reset the context
// change what later run() calls evaluate in.
class LocalStorageTest : public ::testing::Test {
protected:
    TempCache cache;
    std::shared_ptr<EvaluatorContext> context = makeScriptContext("storage-snippet");

    QStringList run(const QString& program) {
        // The appended done(out) makes the outcome values exactly what the script collected; a
        // failed script is reported but its texts are still returned, so the caller's comparison
        // fails too.
        const ScriptOutcome outcome = runScript(context->javascriptEvaluator, scriptPrelude + program + "\nNativeCommunication.done(out);");
        EXPECT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
        return texts(outcome.values);
    }
    // Written out by hand, so it also checks that a plain name maps to <name>.program directly
    // under the cache path.
    QString databasePath() const { return cache.cachePath() + "/storage-snippet.program/db.sqlite3"; }
};

TEST_F(LocalStorageTest, SetGetRemoveFollowTheirAnswers) {
    // Before setUpLocalStorage every call fails. After it, the number key 7 is stored under "7",
    // remove ignores its second argument, undefined key and value become the text "undefined", a
    // lone surrogate is refused as a value, and keys with quotes, backslashes and newlines come
    // back unchanged in the error text.
    EXPECT_EQ(run(R"(
        NativeCommunication.getLocalStorage("k", rec);
        NativeCommunication.setLocalStorage("k", "v", rec);
        NativeCommunication.removeLocalStorage("k", "", rec);
        NativeCommunication.setUpLocalStorage(rec);
        NativeCommunication.getLocalStorage("k", rec);
        NativeCommunication.setLocalStorage("k", "v1", rec);
        NativeCommunication.setLocalStorage("k", "v2 \u00e9\u4e2d", rec);
        NativeCommunication.getLocalStorage("k", rec);
        NativeCommunication.setLocalStorage(7, "", rec);
        NativeCommunication.getLocalStorage("7", rec);
        NativeCommunication.removeLocalStorage("k", "not used", rec);
        NativeCommunication.removeLocalStorage("k", undefined, rec);
        NativeCommunication.getLocalStorage("k", rec);
        NativeCommunication.setLocalStorage("bad", "\uD800", rec);
        NativeCommunication.getLocalStorage("bad", rec);
        NativeCommunication.setLocalStorage("it's", "a\\b'c\n", rec);
        NativeCommunication.getLocalStorage(undefined, rec);
        NativeCommunication.setLocalStorage(undefined, undefined, rec);
        NativeCommunication.getLocalStorage("undefined", rec);
        NativeCommunication.getLocalStorage("a'b\\c\nd", rec);)"),
              (QStringList{"E:LocalStorage is not inited", "E:LocalStorage is not inited", "E:LocalStorage is not inited",
                           "ok", "E:key k not found", "ok", "ok", QString::fromUtf8("V:v2 \u00e9\u4e2d"), "ok", "V:", "ok",
                           "E:key k not found", "E:key k not found", "E:cannot parse value to data",
                           "E:key bad not found", "ok", "E:key undefined not found", "ok", "V:undefined",
                           "E:key a'b\\c\nd not found"}));
}

// The bridge keeps the built-ins it started with: a script that replaces
// them still gets its answers.
TEST_F(LocalStorageTest, AnswersReachCallbacksAfterTheScriptReplacedApplyAndCall) {
    // Gives getContextValue a variable to find; its answer is JSON whose type field reads
    // "string".
    context->variablePool.set("name", TypeAnnotion(DataType::string), Value("Ada"));
    // The expected list holds only the bridge's answers, so neither replaced function was called
    // on the way to a callback.
    EXPECT_EQ(run(R"(
        Function.prototype.apply = function() { out.push("apply"); };
        Function.prototype.call = function() { out.push("call"); };
        NativeCommunication.setUpLocalStorage(rec);
        NativeCommunication.setLocalStorage("k", "v", rec);
        NativeCommunication.getLocalStorage("k", rec);
        NativeCommunication.removeLocalStorage("k", "", rec);
        NativeCommunication.getLocalStorage("k", rec);
        NativeCommunication.getContextValue("name", function(e, v) { rec(e, JSON.parse(v).type); });
        NativeCommunication.getContextValue("missing", rec);)"),
              (QStringList{"ok", "ok", "V:v", "ok", "E:key k not found", "V:string",
                           "E:variableName missing deos not exist in context"}));
}

TEST_F(LocalStorageTest, ValuesSurviveARestartInTheSnippetsDatabaseFile) {
    run(R"(NativeCommunication.setUpLocalStorage(rec); NativeCommunication.setLocalStorage("name", "Ada", rec);)");
    context.reset(); // the evaluator and its script thread go away with it
    ASSERT_TRUE(QFileInfo::exists(databasePath()));

    {
        // The script's connection is gone by now; the stored value must have the blob type, not
        // text.
        auto db = SqliteDatabase::open(databasePath());
        auto query = db->prepare("SELECT value, typeof(value) FROM key_value WHERE key = ?");
        query.bind(1, QStringLiteral("name"));
        ASSERT_TRUE(query.step());
        EXPECT_EQ(query.columnBlob(0), "Ada");
        EXPECT_EQ(query.columnText(1), "blob");
        // Bytes that are not UTF-8 read back as null.
        db->prepare("INSERT INTO key_value (key, value) VALUES (?, ?)").bind(1, QStringLiteral("raw")).bind(2, QByteArray("\xff\xfe")).run();
    }

    // A fresh context has no connection until the script sets it up again; a second setUp is
    // accepted, and the non-UTF-8 row answers null instead of an error.
    context = makeScriptContext("storage-snippet");
    EXPECT_EQ(run(R"(
        NativeCommunication.getLocalStorage("name", rec);
        NativeCommunication.setUpLocalStorage(rec);
        NativeCommunication.setUpLocalStorage(rec);
        NativeCommunication.getLocalStorage("name", rec);
        NativeCommunication.getLocalStorage("raw", rec);)"),
              (QStringList{"E:LocalStorage is not inited", "ok", "ok", "V:Ada", "null"}));

    // A reset starts again without a connection.
    context->javascriptEvaluator->resetJavascriptContext();
    // After the reset the same context needs setUpLocalStorage again.
    EXPECT_EQ(run(R"(NativeCommunication.getLocalStorage("name", rec);)"), QStringList{"E:LocalStorage is not inited"});
}

TEST_F(LocalStorageTest, TheStorageFolderStaysInsideTheCacheFolder) {
    const QString root = QDir::cleanPath(cache.cachePath());
    // A name made of letters, digits, dot, underscore and dash is kept as it is.
    EXPECT_EQ(ProgramFolder::path("A1.b_c-d"), root + "/A1.b_c-d.program");
    for (const QString& unsafe : {QStringLiteral("../escape"), QStringLiteral("/abs"), QStringLiteral(".."),
                                  QStringLiteral("a/b"), QString(), QStringLiteral("\u00e9")}) {
        // Each of these names, the empty and non-ASCII ones included, becomes a 64-character name
        // plus the 8 characters of ".program", placed directly under the root so none can climb
        // out or nest.
        const QString folder = ProgramFolder::path(unsafe);
        EXPECT_EQ(QFileInfo(folder).dir().path(), root) << unsafe.toStdString();
        EXPECT_EQ(QFileInfo(folder).fileName().size(), 64 + 8) << folder.toStdString();
    }

    context = makeScriptContext("../escape");
    EXPECT_EQ(run("NativeCommunication.setUpLocalStorage(rec);"), QStringList{"ok"});
    // Set-up succeeded for "../escape", yet nothing was created beside the cache folder.
    EXPECT_FALSE(QFileInfo::exists(root + "/../escape.program"));
}

TEST_F(LocalStorageTest, AnUnusableFolderIsReportedToTheScript) {
    // A file where the snippet folder should be.
    QFile blocker(cache.cachePath() + "/storage-snippet.program");
    // Making the parent first lets the empty file take the folder's name, so creating the folder
    // must fail.
    ASSERT_TRUE(QDir().mkpath(cache.cachePath()));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QStringList answers = run("NativeCommunication.setUpLocalStorage(rec); NativeCommunication.getLocalStorage('k', rec);");
    ASSERT_EQ(answers.size(), 2);
    EXPECT_TRUE(answers[0].startsWith("E:")) << answers[0].toStdString();
    // A failed set-up leaves storage uninitialised rather than half open.
    EXPECT_EQ(answers[1], "E:LocalStorage is not inited");
}

// Gets close together share a read transaction. It must keep no other
// connection from writing, and must not hide what was written for long.
TEST_F(LocalStorageTest, AScriptReadingInALoopNeitherBlocksAWriterNorMissesItsWrite) {
    // stop lets the writer end if the script finishes before the ready key appears, so join cannot
    // hang.
    std::atomic<bool> stop = false;
    QString writerFailure;
    std::thread writer([&] {
        try {
            std::unique_ptr<SqliteDatabase> db;
            for (;;) {
                if (stop)
                    return;
                try {
                    // The file and the table exist only once the script has run set-up, so the
                    // writer polls for both.
                    if (!db && QFileInfo::exists(databasePath())) {
                        db = SqliteDatabase::open(databasePath());
                        sqlite3_busy_timeout(db->handle(), 0); // a write held back by a reader fails at once
                    }
                    // ready is written after k, so finding it means k already holds old.
                    if (db && db->prepare("SELECT 1 FROM key_value WHERE key = 'ready'").step())
                        break;
                } catch (const SqliteError&) {
                    // the table is not there yet
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the script is inside its loop by now
            // With a zero busy timeout this throws if a script read still holds the database, and
            // the message ends up in writerFailure.
            db->prepare("UPDATE key_value SET value = CAST('new' AS BLOB) WHERE key = 'k'").run();
        } catch (const SqliteError& e) {
            writerFailure = e.message();
        }
    });
    // The loop reads until the answer changes or 8 seconds pass; an answer still old at the end
    // means a shared read hid the write.
    const QStringList answers = run(R"(
        NativeCommunication.setUpLocalStorage(rec);
        NativeCommunication.setLocalStorage("k", "old", rec);
        NativeCommunication.setLocalStorage("ready", "", rec);
        var seen, until = Date.now() + 8000;
        do {
            NativeCommunication.getLocalStorage("k", function(e, v) { seen = e ? "E:" + e.message : v; });
        } while (seen === "old" && Date.now() < until);
        out.push(seen);)");
    stop = true;
    // Reading writerFailure is only done after join, once the thread has finished writing it.
    writer.join();
    EXPECT_EQ(writerFailure, QString());
    EXPECT_EQ(answers, (QStringList{"ok", "ok", "ok", "new"}));
}

// A read transaction left open would keep the write-ahead log from ever
// being folded back into the database file.
TEST_F(LocalStorageTest, NoReadIsLeftOpenOnceTheScriptsTurnEnds) {
    EXPECT_EQ(run(R"(
        NativeCommunication.setUpLocalStorage(rec);
        NativeCommunication.setLocalStorage("k", "v", rec);
        NativeCommunication.getLocalStorage("k", rec);)"),
              (QStringList{"ok", "ok", "V:v"}));
    auto db = SqliteDatabase::open(databasePath());
    sqlite3_busy_timeout(db->handle(), 0);
    bool folded = false;
    // Retrying up to 500 times at 10 ms gives the script thread about five seconds to close any
    // read it left open.
    for (int attempt = 0; attempt < 500 && !folded; ++attempt) {
        auto checkpoint = db->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint.step());
        // wal_checkpoint answers busy, log frames and checkpointed frames; under TRUNCATE, busy 0
        // with log 0 means the whole log was folded in and emptied.
        folded = checkpoint.columnInt64(0) == 0 && checkpoint.columnInt64(1) == 0;
        if (!folded)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(folded);
}

TEST(SqliteDatabase, FailedTransactionIsRolledBack) {
    TempCache cache;
    ASSERT_TRUE(QDir().mkpath(cache.root() + "/x"));
    auto db = SqliteDatabase::open(cache.root() + "/x/t.sqlite3");
    db->execute("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL)");
    // The second insert breaks the primary key, so the transaction throws SqliteError and the
    // first insert is undone as well, leaving count at 0.
    EXPECT_THROW(db->transaction([&] {
        db->prepare("INSERT INTO t (k) VALUES (?)").bind(1, QStringLiteral("a")).run();
        db->prepare("INSERT INTO t (k) VALUES (?)").bind(1, QStringLiteral("a")).run();
    }),
                 SqliteError);
    auto count = db->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.columnInt64(0), 0);
    // prepare itself throws for SQL naming a missing table, before any step.
    EXPECT_THROW(db->prepare("SELECT nonsense FROM nowhere"), SqliteError);
}

// Under WAL a transaction that read first, then writes, fails outright when
// another connection wrote in between; a chat message saved that way was lost.
TEST(SqliteDatabase, AWriteInBetweenNeitherFailsNorIsLostInAReadThenWriteTransaction) {
    TempCache cache;
    ASSERT_TRUE(QDir().mkpath(cache.root() + "/x"));
    const QString path = cache.root() + "/x/t.sqlite3";
    auto first = SqliteDatabase::open(path);
    // Both connections share the file, and the test's point depends on write-ahead logging being
    // on.
    ASSERT_TRUE(first->useWriteAheadLog());
    first->execute("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL, n INTEGER NOT NULL)");
    first->execute("INSERT INTO t VALUES ('a', 0)");
    auto second = SqliteDatabase::open(path);
    // A zero busy timeout makes the second connection's write fail at once instead of waiting.
    sqlite3_busy_timeout(second->handle(), 0);
    bool secondWrote = false;
    // Traced: the read gives 0, the second connection's +10 is refused because the transaction
    // already holds the write lock, then first writes 0 + 1 = 1 and commits without error.
    first->transaction([&] {
        auto read = first->prepare("SELECT n FROM t WHERE k = 'a'");
        ASSERT_TRUE(read.step());
        const qint64 n = read.columnInt64(0);
        // Ends the select before the writes inside the same transaction.
        read.reset();
        try {
            second->execute("UPDATE t SET n = n + 10 WHERE k = 'a'");
            secondWrote = true;
        } catch (const SqliteError&) {
            // held off by the transaction's write lock
        }
        first->prepare("UPDATE t SET n = ? WHERE k = 'a'").bind(1, n + 1).run();
    });
    EXPECT_FALSE(secondWrote);
    auto after = first->prepare("SELECT n FROM t WHERE k = 'a'");
    ASSERT_TRUE(after.step());
    // A value of 1, not 11 or 10, shows the refused write left no trace and the read-then-write
    // was not lost.
    EXPECT_EQ(after.columnInt64(0), 1);
}

} // namespace
