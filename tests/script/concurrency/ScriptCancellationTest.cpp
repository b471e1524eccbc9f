#include "../ScriptTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"

#include "core/TableRecord.h"
#include "script/CommunicationInContextImplementation.h"
#include "script/PendingScriptRun.h"

#include <gtest/gtest.h>
#include <condition_variable>
#include <mutex>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Qt's glib dispatcher wakes a thread by writing to an eventfd that
// ThreadSanitizer cannot pair with its creation; Qt's own dispatcher keeps
// those hand-offs inside QtCore. Set before main() creates the application.
const bool qtDispatcher = qputenv("QT_NO_GLIB", "1");

std::shared_ptr<JavascriptEvaluator> evaluatorOf(const std::shared_ptr<EvaluatorContext>& context) {
    return std::static_pointer_cast<JavascriptEvaluator>(context->javascriptEvaluator);
}

QString outcomeText(const ScriptOutcome& outcome) {
    return outcome.ok() ? texts(outcome.values).join(",") : outcome.errorText();
}

TEST(ScriptCancellation, ResetFailsAWaitingRunWithUserCancel) {
    auto context = makeScriptContext();
    BackgroundRun waiting(context->javascriptEvaluator, "var leftover = 1; // never calls done");
    ASSERT_TRUE(pumpUntil([&] { return evaluatorOf(context)->isWaiting(); }));
    context->javascriptEvaluator->resetJavascriptContext();
    EXPECT_EQ(outcomeText(waiting.result()), R"(userCancel("user canceled"))");
    EXPECT_FALSE(evaluatorOf(context)->isWaiting());
    EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, "NativeCommunication.done([typeof leftover]);")),
              "undefined");
}

TEST(ScriptCancellation, CancelPendingAndTheRunsCancellationEndTheWait) {
    auto context = makeScriptContext();
    {
        BackgroundRun waiting(context->javascriptEvaluator, "1;");
        ASSERT_TRUE(pumpUntil([&] { return evaluatorOf(context)->isWaiting(); }));
        context->javascriptEvaluator->cancelPending(EvaluationError::userCancel("user canceled"));
        EXPECT_EQ(outcomeText(waiting.result()), R"(userCancel("user canceled"))");
    }
    auto token = std::make_shared<CancellationToken>();
    context->setCancellation(token);
    BackgroundRun waiting(context->javascriptEvaluator, "2;");
    ASSERT_TRUE(pumpUntil([&] { return evaluatorOf(context)->isWaiting(); }));
    token->cancel();
    EXPECT_EQ(outcomeText(waiting.result()), R"(userCancel("user canceled"))");
    // The cancelled run is no longer parked: a late done finds nothing.
    EXPECT_FALSE(evaluatorOf(context)->isWaiting());
}

TEST(ScriptCancellation, ResetStopsAScriptThatNeverReturns) {
    auto context = makeScriptContext();
    BackgroundRun busy(context->javascriptEvaluator, "while (true) {}");
    ASSERT_TRUE(pumpUntil([&] { return evaluatorOf(context)->isWaiting(); }));
    QTest::qWait(50);
    context->javascriptEvaluator->resetJavascriptContext();
    EXPECT_EQ(outcomeText(busy.result()), R"(userCancel("user canceled"))");
    EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, "NativeCommunication.done(['alive']);")), "alive");
}

TEST(ScriptCancellation, ResetStopsAScriptRunOftenEnoughToBeCompiledToMachineCode) {
    auto context = makeScriptContext();
    // One text in one context: its fourth run spins, by then as machine code.
    const QString spinner = "var runs = (typeof runs === 'number' ? runs : 0) + 1;"
                            "while (runs > 3) {}"
                            "NativeCommunication.done([String(runs)]);";
    for (int run = 1; run <= 3; ++run)
        EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, spinner)), QString::number(run));
    BackgroundRun busy(context->javascriptEvaluator, spinner);
    ASSERT_TRUE(pumpUntil([&] { return evaluatorOf(context)->isWaiting(); }));
    QTest::qWait(50);
    context->javascriptEvaluator->resetJavascriptContext();
    EXPECT_EQ(outcomeText(busy.result()), R"(userCancel("user canceled"))");
    EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, spinner)), "1");
}

// The table's answer reaches a context that the reset replaced: its
// callback never runs, so the stopped script calls done no more.
TEST(ScriptCancellation, AnAnswerToAReplacedContextRunsNothingOfIt) {
    LogCapture log;
    auto context = makeScriptContext();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> shown{false}, answered{false};
    context->showTable = [&](const TableRecord&) {
        shown = true;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        answered = true;
    };
    BackgroundRun waiting(context->javascriptEvaluator, R"(
        NativeTable.showTable('{"id":"t","title":"","columns":[],"rows":[]}', function() {
            NativeCommunication.done(["late"], function(e) { NativeLogger.log(e ? e.message : "completed"); });
        });)");
    ASSERT_TRUE(pumpUntil([&] { return shown.load(); }));
    context->javascriptEvaluator->resetJavascriptContext();
    EXPECT_EQ(outcomeText(waiting.result()), R"(userCancel("user canceled"))");
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(pumpUntil([&] { return answered.load(); }));
    EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, "NativeCommunication.done(['next']);")), "next");
    EXPECT_FALSE(log.contains("continuation in jsEvaluator is empty"));
    EXPECT_FALSE(log.contains("completed"));
}

TEST(ScriptCancellation, DestroyingTheEvaluatorStopsABusyScriptAndDropsLateAnswers) {
    auto context = makeScriptContext();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> answered{false};
    context->showTable = [&](const TableRecord&) {
        {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        }
        answered = true;
    };
    // done resumes the run while the script thread stays busy for good.
    EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, R"(
        NativeTable.showTable('{"id":"t","title":"","columns":[],"rows":[]}', function() { NativeLogger.log("late"); });
        NativeCommunication.done(["returned"]);
        while (true) {})")),
              "returned");
    LogCapture log;
    context.reset(); // the last owner: joins the script thread
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(pumpUntil([&] { return answered.load(); }));
    QTest::qWait(50);
    EXPECT_FALSE(log.contains("late"));
}

// A callback that would keep the process busy for good never runs once its
// context was replaced: the next run needs no second stop.
TEST(ScriptCancellation, ABusyCallbackOfAReplacedContextNeverRuns) {
    LogCapture log;
    auto context = makeScriptContext();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> answered{false};
    context->showTable = [&](const TableRecord&) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        answered = true;
    };
    EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, R"(
        NativeTable.showTable('{"id":"t","title":"","columns":[],"rows":[]}', function() {
            NativeLogger.log("looping");
            while (true) {}
        });
        NativeCommunication.done(["returned"]);)")),
              "returned");
    context->javascriptEvaluator->resetJavascriptContext(); // the table's answer now runs in a replaced context
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(pumpUntil([&] { return answered.load(); }));
    EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, "NativeCommunication.done(['alive']);")), "alive");
    EXPECT_FALSE(log.contains("looping"));
}

TEST(ScriptCancellation, ManyRunsReadTheVariablePoolWhileItChanges) {
    auto context = makeScriptContext();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            context->variablePool.set("x", TypeAnnotion(DataType::number), Value(i));
            if (i % 7 == 0)
                context->variablePool.remove("x");
        }
    });
    int completed = 0;
    for (int i = 0; i < 200; ++i) {
        const ScriptOutcome outcome = runScript(context->javascriptEvaluator, R"(
            NativeCommunication.getContextValue("x", function(e, v) {
                NativeCommunication.done(e ? [e.message] : [{"type": "Ref", "value": "x"}, v]);
            });)");
        // A removed variable is a legitimate answer; anything else must complete.
        if (outcome.ok() || outcome.error->message().contains("cannot find var x"))
            ++completed;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(completed, 200);
}

TEST(ScriptCancellation, ANewRunReplacesAForgottenOne) {
    auto context = makeScriptContext();
    BackgroundRun first(context->javascriptEvaluator, "1;");
    ASSERT_TRUE(pumpUntil([&] { return evaluatorOf(context)->isWaiting(); }));
    BackgroundRun second(context->javascriptEvaluator, "NativeCommunication.done(['second']);");
    const ScriptOutcome firstOutcome = first.result();
    ASSERT_FALSE(firstOutcome.ok());
    EXPECT_EQ(firstOutcome.error->errorCase(), EvaluationError::Case::unknownError);
    EXPECT_EQ(outcomeText(second.result()), "second");
}

TEST(ScriptCancellation, AnAnswerToAStoppedScriptNeverCompletesTheNextRun) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
        std::atomic<bool> shown{false}, answered{false};
    };
    // A stop alone, and a stop with the reset that follows a stopped run.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "stop and reset" : "stop");
        LogCapture log;
        auto context = makeScriptContext();
        auto runtime = context->javascriptEvaluator;
        auto gate = std::make_shared<Gate>();
        context->showTable = [gate](const TableRecord&) {
            gate->shown = true;
            std::unique_lock lock(gate->mutex);
            gate->released.wait(lock, [&] { return gate->open; });
            gate->answered = true;
        };
        {
            BackgroundRun stopped(runtime, R"(
                NativeTable.showTable('{"id":"t","title":"","columns":[],"rows":[]}', function() {
                    NativeCommunication.done(["stale"]);
                });)");
            ASSERT_TRUE(pumpUntil([&] { return gate->shown.load(); }));
            runtime->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
            EXPECT_EQ(outcomeText(stopped.result()), R"(userCancel("user canceled"))");
        }
        if (reset)
            runtime->resetJavascriptContext();
        BackgroundRun next(runtime, "var waits = true;");
        ASSERT_TRUE(pumpUntil([&] { return evaluatorOf(context)->isWaiting(); }));
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->released.notify_all();
        // Stopped alone, the script's done reaches the application and finds
        // no run of its own; after a reset its callback does not even run.
        const QString stray = QStringLiteral("continuation in jsEvaluator is empty");
        if (reset)
            ASSERT_TRUE(pumpUntil([&] { return gate->answered.load(); }));
        else
            ASSERT_TRUE(pumpUntil([&] { return next.finished() || log.contains(stray); }));
        EXPECT_FALSE(next.finished());
        // A script still running after its run was stopped is no error to show.
        for (const auto& record : log.records())
            if (record.message == stray) {
                EXPECT_FALSE(record.metadata.contains(QStringLiteral("showInConsole")));
                EXPECT_NE(record.level, LogLevel::error);
            }
        runtime->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
        EXPECT_EQ(outcomeText(next.result()), R"(userCancel("user canceled"))");
        EXPECT_EQ(outcomeText(runScript(runtime, "NativeCommunication.done(['own']);")), "own");
    }
}

TEST(ScriptCancellation, AStopRacingTheFirstScriptEitherStopsItOrLetsItRun) {
    for (int i = 0; i < 40; ++i) {
        auto context = makeScriptContext();
        BackgroundRun first(context->javascriptEvaluator, "NativeCommunication.done(['ran']);");
        // The script thread starts inside the run: stop while it may be starting.
        context->javascriptEvaluator->resetJavascriptContext();
        const QString outcome = outcomeText(first.result());
        EXPECT_TRUE(outcome == "ran" || outcome == R"(userCancel("user canceled"))") << outcome.toStdString();
        // Either way the next script runs in a fresh context.
        EXPECT_EQ(outcomeText(runScript(context->javascriptEvaluator, "NativeCommunication.done(['next']);")), "next");
    }
}

// Scripts that ask again from the callback of what they asked: each answer
// would start the next request. Stopped, nothing of them runs again: not
// their URL opening, their storage writes nor their log lines, while the
// next run hands requests to the same process and stores the same key.
TEST(ScriptCancellation, NothingOfAStoppedRunRunsAgainWhateverItAskedForInCallbacks) {
    TempCache cache;
    std::atomic<int> stoppedOpens{0};
    CommunicationInContextImplementation::setUrlOpener([&](const QUrl& url) {
        if (url.host() == QLatin1String("stopped"))
            ++stoppedOpens;
        return true;
    });
    LogCapture log;
    const auto stoppedLines = [&] {
        int count = 0;
        for (const auto& record : log.records(QStringLiteral("JavascriptVM")))
            count += record.message.startsWith(QLatin1String("stopped ")) ? 1 : 0;
        return count;
    };
    const struct {
        const char* name;
        const char* ask; // asks again through `again`
        std::function<int()> count;
    } cases[] = {
        {"a URL opened from its own callback", "NativeCommunication.openUrlSchema('https://stopped/' + n, again);",
         [&] { return stoppedOpens.load(); }},
        {"a fetch refused at once, retried from its failure",
         "NativeLogger.log('stopped ' + n); NativeCommunication.fetch('ftp://stopped/', again);", stoppedLines},
    };
    // The next run asks the application a few times in a row, stores the
    // key the stopped script writes and reads it back.
    const QString next = QStringLiteral(R"(
        NativeCommunication.setUpLocalStorage(function () {
            NativeCommunication.setLocalStorage('shared', 'next run', function () {
                var left = 20;
                function ask() {
                    if (left-- > 0)
                        return NativeCommunication.openUrlSchema('https://next/' + left, ask);
                    NativeCommunication.getLocalStorage('shared', function (e, v) { NativeCommunication.done([v]); });
                }
                ask();
            });
        });)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = makeScriptContext(QStringLiteral("stopped-callbacks"));
        auto runtime = context->javascriptEvaluator;
        const QString loop = QStringLiteral(R"(
            var n = 0;
            function again() {
                ++n;
                if (n % 5 == 0)
                    NativeCommunication.setLocalStorage('shared', 'stopped run ' + n);
                %1
            }
            NativeCommunication.setUpLocalStorage(function () {
                NativeCommunication.done(['asking']);
                again();
            });)")
                                 .arg(QString::fromLatin1(c.ask));
        ASSERT_EQ(outcomeText(runScript(runtime, loop)), "asking");
        ASSERT_TRUE(pumpUntil([&] { return c.count() >= 10; }));
        runtime->resetJavascriptContext();
        EXPECT_EQ(outcomeText(runScript(runtime, next)), "next run");
        // All the stopped run did before the stop was served has been told by
        // now; another run finds that it did nothing since.
        const int told = c.count();
        EXPECT_EQ(outcomeText(runScript(runtime, next)), "next run");
        EXPECT_EQ(c.count(), told);
        // A second stop finds nothing of it either.
        runtime->resetJavascriptContext();
        EXPECT_EQ(outcomeText(runScript(runtime, next)), "next run");
        EXPECT_EQ(c.count(), told);
    }
    CommunicationInContextImplementation::setUrlOpener({});
}

} // namespace
