#include "ScriptTestSupport.h"
#include "support/GtestWait.h"
#include "support/TempCache.h"

#include "core/CallsInFlight.h"
#include "core/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>
#include <condition_variable>
#include <mutex>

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

// A call inside the engine that no interrupt reaches and that ends only when
// the test says so: a script's log line "hold" blocks in the log handler on
// the script thread until release(). Released and waited for as it goes, so no
// held thread outlives the test.
class HeldLogLine {
public:
    HeldLogLine() : m_state(std::make_shared<State>()) {
        m_previous = LoggingSystem::bootstrap([state = m_state](const QString&) -> std::unique_ptr<LogHandler> {
            return std::make_unique<Handler>(state);
        });
    }
    ~HeldLogLine() {
        release();
        LoggingSystem::bootstrap(std::move(m_previous));
        EXPECT_TRUE(QTest::qWaitFor([] { return threadIdsNamed("JavascriptVM").isEmpty(); }, 60000));
    }
    // Waits until `count` script threads are held in the line.
    bool held(int count) {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_state->holding >= count; });
    }
    void release() {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->released = true;
        }
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int holding = 0;
        bool released = false;
    };
    class Handler final : public LogHandler {
    public:
        explicit Handler(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::unique_ptr<LogHandler> clone() const override { return std::make_unique<Handler>(*this); }
        void log(LogLevel, const QString& message, const LogMetadata&) const override {
            if (message != QStringLiteral("hold"))
                return;
            std::unique_lock lock(m_state->mutex);
            ++m_state->holding;
            m_state->changed.notify_all();
            m_state->changed.wait(lock, [&] { return m_state->released; });
        }

    private:
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
    LogHandlerFactory m_previous;
};

// The block completes first; its engine then stays in the held log line.
const QString heldCall = QStringLiteral("var kept = 'old'; NativeCommunication.done(['holding']); NativeLogger.log('hold');");

// Runs one disabled test of this binary in a process of its own: a faulted
// engine keeps what it held for as long as its process lives, which leak
// checkers would report at that process's end.
QByteArray runInAProcessOfItsOwn(const QString& test, int expectedExitCode = 0) {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Under AddressSanitizer the engine's own copy into read-only memory is
    // checked, and reported, before it faults; here the fault is what is tested.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + " detect_leaks=0 replace_intrin=0");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_also_run_disabled_tests", "--gtest_filter=" + test});
    EXPECT_TRUE(child.waitForFinished(900000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), expectedExitCode) << output.toStdString();
    if (expectedExitCode == 0) {
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    }
    return output;
}

const QByteArray parkedLine =
    "quillmarsh: the script engine faulted on a script thread; the thread is parked for good and its run fails\n";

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
    // What they hold is bounded in the process: past the bound no document
    // runs scripts, a reopened one neither.
    const QString scriptsOff = QStringLiteral(
        R"(unknownError("the script engine failed 4 times; scripts are off until the application is restarted"))");
    EXPECT_EQ(runScript(runtime, "NativeCommunication.done(['more']);").errorText(), scriptsOff);
    auto reopened = makeScriptContext();
    EXPECT_EQ(runScript(reopened->javascriptEvaluator, "NativeCommunication.done(['more']);").errorText(), scriptsOff);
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
    const QByteArray output =
        runInAProcessOfItsOwn("ScriptEngineFault.DISABLED_AFaultOfTheEngineFailsItsRunAndTheDocumentRunsOn");
    // One line on standard error per parked thread.
    EXPECT_EQ(output.count(parkedLine), JavascriptEvaluator::faultBound) << output.toStdString();
}

TEST(ScriptEngineFault, AFaultedDocumentStopsAndClosesWithoutWaitingInAProcessOfItsOwn) {
    runInAProcessOfItsOwn("ScriptEngineFault.DISABLED_AFaultedDocumentStopsAndClosesWithoutWaiting");
}

// A stop that finds the engine busy in a call no interrupt reaches (one of
// its own long calls, a sort; here a native call held by the test) leaves it
// to finish: the next run starts at once on a fresh engine, and closing the
// document does not wait for either.
TEST(ScriptEngineLeft, AStoppedLongCallKeepsNeitherTheNextRunNorTheCloseWaiting) {
    WAIT_EQ(threadsNamed("JavascriptVM"), 0);
    HeldLogLine hold;
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    JavascriptEvaluator& evaluator = evaluatorOf(runtime);
    ASSERT_EQ(texts(runScript(runtime, heldCall).values), QStringList{"holding"});
    ASSERT_TRUE(hold.held(1));
    runtime->resetJavascriptContext();
    EXPECT_EQ(evaluator.leftRunning(), 1);

    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof kept, 'next']);");
    ASSERT_TRUE(next.ok()) << next.errorText().toStdString();
    EXPECT_EQ(texts(next.values), (QStringList{"undefined", "next"}));
    // The run completed while the stopped call still runs.
    EXPECT_EQ(evaluator.leftRunning(), 1);
    EXPECT_EQ(threadsNamed("JavascriptVM"), 2);

    // Busy again, and closed: the close returns with both threads still held.
    ASSERT_EQ(texts(runScript(runtime, heldCall).values), QStringList{"holding"});
    ASSERT_TRUE(hold.held(2));
    context->javascriptEvaluator.reset();
    context->evalJavascript = nullptr;
    runtime.reset();
    EXPECT_EQ(threadsNamed("JavascriptVM"), 2);
    // They end on their own once their calls return.
    hold.release();
    EXPECT_TRUE(QTest::qWaitFor([] { return threadsNamed("JavascriptVM") == 0; }, 60000));
}

// A stop of a script the interrupt reaches (a loop of its own) keeps its
// engine: only the context is fresh for the next run.
TEST(ScriptEngineLeft, AStoppedInterruptibleLoopKeepsItsEngine) {
    WAIT_EQ(threadsNamed("JavascriptVM"), 0);
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_EQ(texts(runScript(runtime, "var kept = 'old'; NativeCommunication.done(['looping']); for (;;) {}").values),
              QStringList{"looping"});
    const QSet<QString> looping = threadIdsNamed("JavascriptVM");
    ASSERT_EQ(looping.size(), 1);
    runtime->resetJavascriptContext();
    // The stop waits only a moment for the loop to give way: on a busy
    // machine the loop may not have been scheduled in it, and the engine is
    // left, as a stop must never wait longer.
    const int left = evaluatorOf(runtime).leftRunning();
    EXPECT_LE(left, 1);
    const ScriptOutcome next = runScript(runtime, "NativeCommunication.done([typeof kept, 'next']);");
    ASSERT_TRUE(next.ok()) << next.errorText().toStdString();
    EXPECT_EQ(texts(next.values), (QStringList{"undefined", "next"}));
    if (left == 0) {
        EXPECT_EQ(threadIdsNamed("JavascriptVM"), looping);
    }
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

// Its own suite, run alone by ctest: the child takes about 3.2 GB.
TEST(ScriptEngineLongStringSerial, AStringLongerThanTheEngineCountsFailsItsRunInAProcessOfItsOwn) {
    const qint64 available = memoryAvailable();
    if (available >= 0 && available < 6LL * 1024 * 1024 * 1024)
        GTEST_SKIP() << "the string takes about 3.2 GB and only " << available / (1024 * 1024)
                     << " MB are available";
    runInAProcessOfItsOwn("ScriptEngineFault.DISABLED_AStringLongerThanTheEngineCountsFailsItsRun");
}

// Run in a process of its own by the test below: a SIGSEGV sent to a script
// thread is not a fault of its engine and ends the process as it would anywhere.
TEST(ScriptEngineFault, DISABLED_ASegmentationSignalSentToAScriptThreadEndsTheProcess) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_TRUE(runScript(runtime, "NativeCommunication.done(['ready']);").ok());
    const QSet<QString> threads = threadIdsNamed("JavascriptVM");
    ASSERT_EQ(threads.size(), 1);
    syscall(SYS_tgkill, getpid(), threads.begin()->toInt(), SIGSEGV);
    QTest::qWait(5000);
    FAIL() << "the process went on after a SIGSEGV sent to a script thread";
}

TEST(ScriptEngineFault, ASegmentationSignalSentToAScriptThreadIsNotTakenForAFault) {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + " detect_leaks=0");
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=ScriptEngineFault.DISABLED_ASegmentationSignalSentToAScriptThreadEndsTheProcess"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    // Ended by the signal (or by a sanitizer's report of it), not parked.
    EXPECT_TRUE(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0) << output.toStdString();
    EXPECT_FALSE(output.contains(parkedLine)) << output.toStdString();
    EXPECT_FALSE(output.contains("FAILED")) << output.toStdString();
}

// Run in a process of its own by the test below: it ends the process.
TEST(ScriptEngineLeft, DISABLED_QuittingWithAnEngineLeftRunningEndsTheProcess) {
    // Never released: the process ends with the engine still held.
    static HeldLogLine* const hold = new HeldLogLine;
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    ASSERT_EQ(texts(runScript(runtime, heldCall).values), QStringList{"holding"});
    ASSERT_TRUE(hold->held(1));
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
