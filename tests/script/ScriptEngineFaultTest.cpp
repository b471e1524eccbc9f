#include "ScriptTestSupport.h"
#include "support/GtestWait.h"
#include "support/TempCache.h"

#include "core/CallsInFlight.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const QString engineFailed =
    QStringLiteral(R"(unknownError("the script engine failed on this script (a stack or memory fault) and was stopped"))");

QSet<QString> threadIdsNamed(const QString& name) {
    QSet<QString> ids;
    for (const QFileInfo& task : QDir("/proc/self/task").entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(task.filePath() + "/comm");
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            ids << task.fileName();
    }
    return ids;
}

int threadsNamed(const QString& name) {
    return int(threadIdsNamed(name).size());
}

// The processor time a thread of this process has used, in clock ticks.
qint64 processorTicks(const QString& threadId) {
    QFile stat("/proc/self/task/" + threadId + "/stat");
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // After the name in parentheses: state is field 3, user and system time 14 and 15.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// Waits until the thread has worked a fifth of a second more: past a done()
// whose only remaining work is a sort, it is sorting.
bool isWorking(const QString& threadId) {
    const qint64 start = processorTicks(threadId);
    return QTest::qWaitFor([&] { return processorTicks(threadId) >= start + 20; }, 600000);
}

// Runs one disabled test of this binary in a process of its own: a faulted
// engine keeps what it held for as long as its process lives, which leak
// checkers would report at that process's end.
void runInAProcessOfItsOwn(const QString& test, int expectedExitCode = 0) {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Under AddressSanitizer the engine's own copy into read-only memory is
    // checked, and reported, before it faults; here the fault is what is tested.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + " detect_leaks=0 replace_intrin=0");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
    ASSERT_TRUE(child.waitForFinished(900000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), expectedExitCode) << output.toStdString();
    if (expectedExitCode == 0) {
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    }
}

JavascriptEvaluator& evaluatorOf(const std::shared_ptr<ScriptRuntime>& runtime) {
    return static_cast<JavascriptEvaluator&>(*runtime);
}

// Native recursion the engine does not bound runs off the script thread's
// stack. The run fails with the reason, the process lives on, and the next
// run of the same document gets a fresh engine.
TEST(ScriptEngineFault, DISABLED_AFaultOfTheEngineFailsItsRunAndTheDocumentRunsOn) {
    TempCache cache;
    const struct {
        const char* name;
        QString script;
    } cases[] = {
        {"an array nested 100,000 deep turned into text",
         "var a = []; for (var i = 0; i < 100000; ++i) a = [a]; NativeCommunication.done([String(a)]);"},
        {"a property read through 100,000 nested proxies",
         "var t = {x: 1}; for (var i = 0; i < 100000; ++i) t = new Proxy(t, {}); NativeCommunication.done([String(t.x)]);"},
        {"a regular expression of 100,000 nested groups",
         "var p = ''; for (var i = 0; i < 100000; ++i) p += '('; p += 'a'; for (var i = 0; i < 100000; ++i) p += ')';"
         "NativeCommunication.done([String(new RegExp(p).test('a'))]);"},
        {"a local-storage key nested 100,000 deep",
         "var a = []; for (var i = 0; i < 100000; ++i) a = [a];"
         "NativeCommunication.setUpLocalStorage(function (e) {"
         "  NativeCommunication.setLocalStorage(a, 'v', function (e) { NativeCommunication.done(['stored']); });"
         "});"},
    };
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    int faults = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptOutcome failed = runScript(runtime, "var before = 'kept';" + c.script, 60000);
        EXPECT_EQ(failed.errorText(), engineFailed);
        EXPECT_EQ(evaluatorOf(runtime).faulted(), ++faults);
        if (faults == JavascriptEvaluator::faultBound)
            break;
        // A fresh engine: what the faulted one held is gone with it.
        const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof before, 'next']);");
        ASSERT_TRUE(next.ok()) << next.errorText().toStdString();
        EXPECT_EQ(texts(next.values), (QStringList{"undefined", "next"}));
    }
    // Each faulted engine's thread stays parked; none of them runs scripts.
    EXPECT_GE(threadsNamed("ScriptFaulted"), faults);
    ASSERT_EQ(faults, JavascriptEvaluator::faultBound);
    // What they hold is bounded per document: past the bound it runs no scripts.
    EXPECT_EQ(runScript(runtime, "NativeCommunication.done(['more']);").errorText(),
              QStringLiteral(R"(unknownError("the script engine failed 4 times on this document's scripts; reopen the document to run them again"))"));
}

// A document whose script thread faulted can still be stopped and closed.
TEST(ScriptEngineFault, DISABLED_AFaultedDocumentStopsAndClosesWithoutWaiting) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    const ScriptOutcome failed = runScript(
        runtime, "var t = {x: 1}; for (var i = 0; i < 100000; ++i) t = new Proxy(t, {}); t.x;", 60000);
    EXPECT_EQ(failed.errorText(), engineFailed);
    runtime->resetJavascriptContext();
    runtime->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
    context->javascriptEvaluator.reset();
    context->evalJavascript = nullptr;
    runtime.reset(); // must not wait for the parked thread
    SUCCEED();
}

TEST(ScriptEngineFault, AFaultOfTheEngineFailsItsRunAndTheDocumentRunsOnInAProcessOfItsOwn) {
    runInAProcessOfItsOwn("ScriptEngineFault.DISABLED_AFaultOfTheEngineFailsItsRunAndTheDocumentRunsOn");
}

TEST(ScriptEngineFault, AFaultedDocumentStopsAndClosesWithoutWaitingInAProcessOfItsOwn) {
    runInAProcessOfItsOwn("ScriptEngineFault.DISABLED_AFaultedDocumentStopsAndClosesWithoutWaiting");
}

// A stop that finds the engine busy in one of its own long calls (a sort that
// no interrupt reaches) leaves it to finish: the next run starts at once on a
// fresh engine, and closing the document does not wait for either.
TEST(ScriptEngineLeft, AStoppedLongCallKeepsNeitherTheNextRunNorTheCloseWaiting) {
    WAIT_EQ(threadsNamed("JavascriptVM"), 0);
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    JavascriptEvaluator& evaluator = evaluatorOf(runtime);
    // The block completes first; the sort then keeps its engine busy for seconds.
    const QString longSort = QStringLiteral(
        "var kept = 'old'; var a = []; for (var i = 0; i < 100000; ++i) a.push(Math.random());"
        "NativeCommunication.done(['sorting']); a.sort();");
    ASSERT_EQ(texts(runScript(runtime, longSort).values), QStringList{"sorting"});
    const QSet<QString> first = threadIdsNamed("JavascriptVM");
    ASSERT_EQ(first.size(), 1);
    ASSERT_TRUE(isWorking(*first.begin()));
    runtime->resetJavascriptContext();
    EXPECT_EQ(evaluator.leftRunning(), 1);

    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof kept, 'next']);");
    ASSERT_TRUE(next.ok()) << next.errorText().toStdString();
    EXPECT_EQ(texts(next.values), (QStringList{"undefined", "next"}));
    // The run completed while the stopped sort still runs.
    EXPECT_EQ(evaluator.leftRunning(), 1);
    EXPECT_EQ(threadsNamed("JavascriptVM"), 2);

    // Busy again, and closed: the close returns with both threads still at work.
    ASSERT_EQ(texts(runScript(runtime, longSort).values), QStringList{"sorting"});
    const QSet<QString> second = threadIdsNamed("JavascriptVM") - first;
    ASSERT_EQ(second.size(), 1);
    ASSERT_TRUE(isWorking(*second.begin()));
    context->javascriptEvaluator.reset();
    context->evalJavascript = nullptr;
    runtime.reset();
    EXPECT_EQ(threadsNamed("JavascriptVM"), 2);
    // They end on their own once their sorts return.
    EXPECT_TRUE(QTest::qWaitFor([] { return threadsNamed("JavascriptVM") == 0; }, 600000));
}

// The faulted engine keeps the gigabytes its string took.
TEST(ScriptEngineFault, DISABLED_AStringLongerThanTheEngineCountsFailsItsRun) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    // 2^31 characters: the engine's length reads negative and its copy writes
    // into read-only memory.
    const ScriptOutcome failed = runScript(
        runtime, "var s = 'x'; for (var i = 0; i < 31; ++i) s = s + s;"
                 "NativeCommunication.done([String(s.length), s.charAt(5)]);",
        600000);
    EXPECT_EQ(failed.errorText(), engineFailed);
    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done(['next']);");
    EXPECT_EQ(texts(next.values), QStringList{"next"});
}

TEST(ScriptEngineFault, AStringLongerThanTheEngineCountsFailsItsRunInAProcessOfItsOwn) {
    runInAProcessOfItsOwn("ScriptEngineFault.DISABLED_AStringLongerThanTheEngineCountsFailsItsRun");
}

// Run in a process of its own by the test below: it ends the process.
TEST(ScriptEngineLeft, DISABLED_QuittingWithAnEngineLeftRunningEndsTheProcess) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_EQ(texts(runScript(runtime, "var a = []; for (var i = 0; i < 100000; ++i) a.push(Math.random());"
                                       "NativeCommunication.done(['sorting']); a.sort();")
                        .values),
              QStringList{"sorting"});
    const QSet<QString> sorting = threadIdsNamed("JavascriptVM");
    ASSERT_EQ(sorting.size(), 1);
    ASSERT_TRUE(isWorking(*sorting.begin()));
    runtime->resetJavascriptContext();
    ASSERT_EQ(evaluatorOf(runtime).leftRunning(), 1);
    // As the application's main does once its windows are gone.
    CallsInFlight::endProcessIfRunning(3);
    FAIL() << "the process went on with a script engine left running";
}

TEST(ScriptEngineLeft, QuittingDoesNotWaitForAnEngineLeftRunning) {
    runInAProcessOfItsOwn("ScriptEngineLeft.DISABLED_QuittingWithAnEngineLeftRunningEndsTheProcess", 3);
}

} // namespace
