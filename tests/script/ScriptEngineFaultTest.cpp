#include "ScriptTestSupport.h"
#include "support/GtestWait.h"
#include "support/TempCache.h"

#include "core/MemoryInfo.h"
#include "script/ScriptProcess.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const QString engineFailed =
    QStringLiteral(R"(unknownError("the script engine failed on this script (a stack or memory fault) and was stopped"))");

JavascriptEvaluator& evaluatorOf(const std::shared_ptr<ScriptRuntime>& runtime) {
    return static_cast<JavascriptEvaluator&>(*runtime);
}

// Whether the process still runs (a zombie no longer does).
bool isRunning(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    return end >= 0 && line.mid(end + 2, 1) != "Z" && line.mid(end + 2, 1) != "X";
}

// Native recursion the engine does not bound runs off its stack. The run
// fails with the reason, the application and another document's scripts
// live on, and the next run of the same document gets a fresh engine.
TEST(ScriptEngineFault, EachFaultFailsItsRunWhileTheApplicationAndOtherDocumentsRunOn) {
    TempCache cache;
    const struct {
        const char* name;
        QString script;
    } cases[] = {
        {"an array nested 100,000 deep turned into text by join",
         "var a = []; for (var i = 0; i < 100000; ++i) a = [a]; NativeCommunication.done([String(a)]);"},
        {"a property read through 100,000 nested proxies",
         "var t = {x: 1}; for (var i = 0; i < 100000; ++i) t = new Proxy(t, {}); NativeCommunication.done([String(t.x)]);"},
        {"a regular expression of 100,000 nested groups",
         "var p = ''; for (var i = 0; i < 100000; ++i) p += '('; p += 'a'; for (var i = 0; i < 100000; ++i) p += ')';"
         "NativeCommunication.done([String(new RegExp(p).test('a'))]);"},
        {"a local-storage key nested 30,000 deep, after a write",
         "var a = []; for (var i = 0; i < 30000; ++i) a = [a];"
         "NativeCommunication.setUpLocalStorage(function (e) {"
         "  NativeCommunication.setLocalStorage('written', 'before', function (e) {"
         "    NativeCommunication.setLocalStorage(a, 'v', function (e) { NativeCommunication.done(['stored']); });"
         "  });"
         "});"},
    };
    auto other = makeScriptContext(QStringLiteral("other-document"));
    ASSERT_TRUE(runScript(other->javascriptEvaluator, "var mine = 'kept'; NativeCommunication.done([]);").ok());
    const qint64 otherProcess = evaluatorOf(other->javascriptEvaluator).processId();
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptOutcome failed = runScript(runtime, "var before = 'kept';" + c.script, 60000);
        EXPECT_EQ(failed.errorText(), engineFailed);
        // A fresh engine: what the faulted one held is gone with it.
        const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof before, 'next']);");
        ASSERT_TRUE(next.ok()) << next.errorText().toStdString();
        EXPECT_EQ(texts(next.values), (QStringList{"undefined", "next"}));
        // The other document keeps its engine and what its scripts set.
        const ScriptOutcome others = runScript(other->javascriptEvaluator, "NativeCommunication.done([mine]);");
        EXPECT_EQ(texts(others.values), QStringList{"kept"});
    }
    EXPECT_EQ(evaluatorOf(other->javascriptEvaluator).processId(), otherProcess);
    // What was stored before the fault is there.
    const ScriptOutcome stored = runScript(runtime, R"(NativeCommunication.setUpLocalStorage(function (e) {
        NativeCommunication.getLocalStorage('written', function (e, v) { NativeCommunication.done([e ? e.message : v]); });
    });)");
    EXPECT_EQ(texts(stored.values), QStringList{"before"});
}

// A script process that ends for any other reason (here killed from outside)
// fails the run it served in the same words.
TEST(ScriptEngineFault, AScriptProcessThatEndsUnexpectedlyFailsItsRun) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_TRUE(runScript(runtime, "NativeCommunication.done([]);").ok());
    const qint64 pid = evaluatorOf(runtime).processId();
    ASSERT_GT(pid, 0);
    BackgroundRun waiting(runtime, "var leftover = 1; // never calls done");
    WAIT_FOR(evaluatorOf(runtime).isWaiting());
    ::kill(pid_t(pid), SIGKILL);
    EXPECT_EQ(waiting.result().errorText(), engineFailed);
    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof leftover]);");
    EXPECT_EQ(texts(next.values), QStringList{"undefined"});
    EXPECT_NE(evaluatorOf(runtime).processId(), pid);
}

// The engine sorts 2,000,000 numbers, a call of its own that no interrupt
// reaches. The block completes from within the sort (the sort turns one
// element into text), so that a stop that follows never comes before it.
const QString longSort = QStringLiteral(
    "var kept = 'old'; var a = []; for (var i = 0; i < 2000000; ++i) a.push(Math.random());"
    "var told = false;"
    "a.push({toString: function () {"
    "  if (!told) { told = true; NativeCommunication.done(['sorting']); }"
    "  return '0.5';"
    "}});"
    "a.sort();");

// For tests that judge whether a stop reached the script or was waited for:
// a grace no busy machine runs out.
struct LongStopGrace {
    LongStopGrace() { JavascriptEvaluator::setStopGrace(std::chrono::minutes(2)); }
    ~LongStopGrace() { JavascriptEvaluator::setStopGrace(std::chrono::milliseconds(100)); }
};

// A stop that the engine does not heed ends its process: the next run starts
// on a fresh one without waiting for the sort, and closing the document does
// not wait either. What ran tells: the sorting process is gone.
TEST(ScriptEngineStop, AStopDuringALongEngineCallNeitherKeepsTheNextRunNorTheCloseWaiting) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_EQ(texts(runScript(runtime, longSort).values), QStringList{"sorting"});
    const qint64 sorting = evaluatorOf(runtime).processId();
    runtime->resetJavascriptContext();
    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof kept, 'next']);");
    ASSERT_TRUE(next.ok()) << next.errorText().toStdString();
    EXPECT_EQ(texts(next.values), (QStringList{"undefined", "next"}));
    WAIT_EQ(isRunning(sorting), false);

    // Busy again, and closed.
    ASSERT_EQ(texts(runScript(runtime, longSort).values), QStringList{"sorting"});
    const qint64 closing = evaluatorOf(runtime).processId();
    context->javascriptEvaluator.reset();
    context->evalJavascript = nullptr;
    runtime.reset();
    WAIT_EQ(isRunning(closing), false);
}

// A stop returns without waiting for the engine, whatever its grace: the
// sorting process has not reported it when the stop returns. Left alone, the
// process is killed once the grace is over, and the next run starts on a
// fresh one.
TEST(ScriptEngineStop, AStopReturnsAtOnceAndItsGraceEndsTheProcessThatDoesNotGiveWay) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_EQ(texts(runScript(runtime, longSort).values), QStringList{"sorting"});
    const qint64 sorting = evaluatorOf(runtime).processId();
    {
        const LongStopGrace longGrace;
        runtime->resetJavascriptContext();
    }
    EXPECT_TRUE(evaluatorOf(runtime).isStopping());
    EXPECT_EQ(evaluatorOf(runtime).processId(), sorting);
    // A second stop with the usual grace: nothing but the grace ends the process.
    runtime->resetJavascriptContext();
    WAIT_EQ(isRunning(sorting), false);
    EXPECT_FALSE(evaluatorOf(runtime).isStopping());
    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof kept, 'next']);");
    ASSERT_TRUE(next.ok()) << next.errorText().toStdString();
    EXPECT_EQ(texts(next.values), (QStringList{"undefined", "next"}));
    EXPECT_NE(evaluatorOf(runtime).processId(), sorting);
}

// A run that waits for the last stop's reset ends at once when it is itself
// stopped (a close stops it so too): the process has still not reported that
// reset when the run has ended.
TEST(ScriptEngineStop, ARunWaitingForTheLastStopEndsAtOnceWhenItIsStoppedToo) {
    const struct {
        const char* name;
        std::function<void(EvaluatorContext&, CancellationToken&)> stop;
    } cases[] = {
        {"its cancellation", [](EvaluatorContext&, CancellationToken& token) { token.cancel(); }},
        {"its pending run cancelled",
         [](EvaluatorContext& context, CancellationToken&) {
             context.javascriptEvaluator->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
         }},
        {"another stop", [](EvaluatorContext& context, CancellationToken&) {
             context.javascriptEvaluator->resetJavascriptContext();
         }},
    };
    const LongStopGrace longGrace;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = makeScriptContext();
        auto runtime = context->javascriptEvaluator;
        ASSERT_EQ(texts(runScript(runtime, longSort).values), QStringList{"sorting"});
        const qint64 sorting = evaluatorOf(runtime).processId();
        runtime->resetJavascriptContext();
        const auto token = std::make_shared<CancellationToken>();
        context->setCancellation(token);
        BackgroundRun next(runtime, "NativeCommunication.done(['next']);");
        WAIT_FOR(evaluatorOf(runtime).isWaiting());
        c.stop(*context, *token);
        const ScriptOutcome stopped = next.result(60000);
        EXPECT_EQ(stopped.errorText().toStdString(), R"(userCancel("user canceled"))");
        EXPECT_TRUE(evaluatorOf(runtime).isStopping());
        EXPECT_EQ(evaluatorOf(runtime).processId(), sorting);
    }
}

// A stop of a script the interrupt reaches (a loop of its own) keeps its
// process: only the context is fresh for the next run.
TEST(ScriptEngineStop, AStoppedInterruptibleLoopKeepsItsProcess) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_EQ(texts(runScript(runtime, "var kept = 'old'; NativeCommunication.done(['looping']); for (;;) {}").values),
              QStringList{"looping"});
    const qint64 looping = evaluatorOf(runtime).processId();
    // The interrupt is what keeps the process, however long the machine takes to deliver it.
    const LongStopGrace longGrace;
    runtime->resetJavascriptContext();
    EXPECT_EQ(evaluatorOf(runtime).processId(), looping);
    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof kept, 'next']);");
    ASSERT_TRUE(next.ok()) << next.errorText().toStdString();
    EXPECT_EQ(texts(next.values), (QStringList{"undefined", "next"}));
    EXPECT_EQ(evaluatorOf(runtime).processId(), looping);
}

// Run in a process of its own by the test below: it ends its process with a
// script process busy, as quitting the application does.
TEST(ScriptEngineStop, DISABLED_QuittingWithAScriptBusyEndsTheProcess) {
    static auto context = makeScriptContext();
    ASSERT_EQ(texts(runScript(context->javascriptEvaluator, longSort).values), QStringList{"sorting"});
    std::printf("script process %lld\n", evaluatorOf(context->javascriptEvaluator).processId());
    std::fflush(stdout);
    std::_Exit(3);
}

TEST(ScriptEngineStop, QuittingNeverWaitsForABusyScriptProcessNorLeavesItRunning) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=ScriptEngineStop.DISABLED_QuittingWithAScriptBusyEndsTheProcess"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAllStandardOutput();
    EXPECT_EQ(child.exitCode(), 3) << output.toStdString();
    const qsizetype at = output.indexOf("script process ");
    ASSERT_GE(at, 0) << output.toStdString();
    const qint64 pid = output.mid(at + 15).split('\n').value(0).trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    // Its application gone, it ends even in the middle of its sort.
    WAIT_EQ(isRunning(pid), false);
}

// Bound to a small figure for the test: a script that goes past it fails
// its run saying it used too much memory, and the next run starts afresh.
struct SmallMemoryBound {
    static constexpr quint64 bytes = quint64(256) << 20;
    SmallMemoryBound() : previous(ScriptProcess::memoryBound()) { ScriptProcess::setMemoryBound(bytes); }
    ~SmallMemoryBound() { ScriptProcess::setMemoryBound(previous); }
    quint64 previous;
};

TEST(ScriptEngineMemory, AScriptPastItsMemoryBoundFailsSayingSo) {
    if (ScriptProcess::memoryBound() == 0)
        GTEST_SKIP() << "no memory bound under the sanitizers";
    const SmallMemoryBound bound;
    const QString usedTooMuch =
        QStringLiteral("unknownError(\"%1\")").arg(ScriptProcess::usedTooMuchMemory(SmallMemoryBound::bytes));
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"typed arrays kept in a global", "var b = []; while (1) b.push(new Uint8Array(32 << 20).fill(7));"},
        {"arrays of numbers kept in a global", "var b = []; while (1) b.push(new Array(1000).fill(b.length + 0.5));"},
        {"a text doubled until it is flattened", "var s = 'xy'; while (1) { s = s + s; s.indexOf('z'); }"},
    };
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runScript(runtime, c.script, 120000).errorText(), usedTooMuch);
        const ScriptOutcome next = runScript(runtime, "NativeCommunication.done(['next']);");
        EXPECT_EQ(texts(next.values), QStringList{"next"});
    }
}

// The memory gauge, and the refusal of runs that reads it, count what a
// document's script holds with what the application holds, until the
// document is closed.
TEST(ScriptEngineMemory, TheGaugeCountsTheScriptProcessesOfOpenDocuments) {
    const auto used = [] { return MemoryInfo::shared().getMemoryUsage().first; };
    constexpr quint64 held = quint64(160) << 20;
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_TRUE(runScript(runtime, "NativeCommunication.done([]);").ok());
    const qint64 pid = evaluatorOf(runtime).processId();
    const quint64 before = used();
    // Filling 160 MiB takes the unoptimised, sanitized engine many seconds on
    // a busy machine: the time-out only catches a hang.
    ASSERT_TRUE(runScript(runtime, "var kept = []; for (var i = 0; i < 5; ++i) kept.push(new Uint8Array(32 << 20).fill(7));"
                                   "NativeCommunication.done([]);",
                          600000)
                    .ok());
    const quint64 holding = used();
    EXPECT_GE(holding, before + held - (quint64(8) << 20));
    context->javascriptEvaluator.reset();
    context->evalJavascript = nullptr;
    runtime.reset();
    WAIT_EQ(isRunning(pid), false);
    WAIT_FOR(used() + held / 2 < holding);
}

// The memory the machine can still give, in bytes; -1 when unknown.
qint64 memoryAvailable() {
    QFile meminfo("/proc/meminfo");
    if (!meminfo.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : meminfo.readAll().split('\n'))
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Its own suite, run alone by ctest: the script process takes up to its
// memory bound, about 3.2 GB where it has none (under the sanitizers).
TEST(ScriptEngineLongStringSerial, AStringLongerThanTheEngineCountsFailsItsRun) {
    const qint64 available = memoryAvailable();
    if (available >= 0 && available < 6LL * 1024 * 1024 * 1024)
        GTEST_SKIP() << "the string takes about 3.2 GB and only " << available / (1024 * 1024)
                     << " MB are available";
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    // 2^31 characters: the engine's length reads negative and its copy writes
    // past its buffer; under the memory bound the copy fails first.
    const ScriptOutcome failed = runScript(
        runtime, "var s = 'x'; for (var i = 0; i < 31; ++i) s = s + s;"
                 "NativeCommunication.done([String(s.length), s.charAt(5)]);",
        600000);
    const quint64 bound = ScriptProcess::memoryBound();
    EXPECT_EQ(failed.errorText(), bound ? QStringLiteral("unknownError(\"%1\")").arg(ScriptProcess::usedTooMuchMemory(bound))
                                        : engineFailed);
    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done(['next']);");
    EXPECT_EQ(texts(next.values), QStringList{"next"});
}

} // namespace
