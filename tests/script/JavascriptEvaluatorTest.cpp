/*
 * Tests the JavaScript runtime reached through an EvaluatorContext's javascriptEvaluator. Each
 * test runs a script, mostly after scriptPrelude, which supplies the rec, report and out helpers
 * the scripts use. NativeCommunication.done hands an array back to the application, and these
 * tests show how its values convert, which results are refused, and how errors and console logs
 * come back. Other tests cover how compiled scripts, globals and the script process live across
 * runs and resets, what getContextValue answers, and how NativeForm/NativeTable call the context's
 * showForm and showTable handlers, including on failure.
 */
#include "ScriptTestSupport.h"
#include "support/GtestWait.h"
#include "support/LogCapture.h"

#include "core/FormRecord.h"
#include "core/TableRecord.h"
#include "script/ScriptProcess.h"
#include "script/ScriptWire.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Each test gets a fresh context. The log capture collects records by label, and consoleMessages
// keeps only those marked showInConsole.
class JavascriptEvaluatorTest : public ::testing::Test {
protected:
    std::shared_ptr<EvaluatorContext> context = makeScriptContext();
    std::shared_ptr<ScriptRuntime> runtime = context->javascriptEvaluator;
    LogCapture log;

    ScriptOutcome run(const QString& program) { return runScript(runtime, scriptPrelude + program); }
    QStringList run_texts(const QString& program) {
        const ScriptOutcome outcome = run(program);
        EXPECT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
        return texts(outcome.values);
    }
    QStringList consoleMessages(const QString& label) const {
        QStringList out;
        for (const auto& r : log.records(label))
            if (r.metadata.value("showInConsole") == "true")
                out << r.message;
        return out;
    }
};

// Numbers stay numbers, and true arrives as the number 1. A nested array becomes a list, while
// null and a plain object arrive as their JSON text.
TEST_F(JavascriptEvaluatorTest, DoneConvertsTheScriptsArray) {
    const ScriptOutcome outcome = run(R"(NativeCommunication.done([1.5, "a", true, [2, "b"], null, {"k": 1}]);)");
    ASSERT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
    ASSERT_EQ(outcome.values.size(), 6);
    EXPECT_EQ(outcome.values[0].number(), 1.5);
    EXPECT_EQ(outcome.values[1].text(), "a");
    EXPECT_EQ(outcome.values[2].number(), 1.0);
    ASSERT_TRUE(outcome.values[3].isList());
    EXPECT_EQ(outcome.values[3].list()[1].text(), "b");
    EXPECT_EQ(outcome.values[4].text(), "null");
    EXPECT_EQ(outcome.values[5].text(), R"({"k":1})");
}

TEST_F(JavascriptEvaluatorTest, DoneKeepsLoneSurrogatesAndPairs) {
    const ScriptOutcome outcome =
        run(R"(NativeCommunication.done(["\uD800x", "x\uDC00", "\uD83D\uDE00", ["\uDBFF"], {"k": "\uD800"}]);)");
    ASSERT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
    ASSERT_EQ(outcome.values.size(), 5);
    // Lone high and low surrogates survive on their own, inside lists and inside object JSON; the
    // pair arrives as one emoji.
    EXPECT_EQ(outcome.values[0].text(), QString(QChar(0xD800)) + "x");
    EXPECT_EQ(outcome.values[1].text(), "x" + QString(QChar(0xDC00)));
    EXPECT_EQ(outcome.values[2].text(), QString::fromUtf8("\xF0\x9F\x98\x80"));
    EXPECT_EQ(outcome.values[3].list()[0].text(), QString(QChar(0xDBFF)));
    EXPECT_EQ(outcome.values[4].text(), R"({"k":")" + QString(QChar(0xD800)) + R"("})");
    // Strings alone take another way across.
    const ScriptOutcome texts = run(R"(NativeCommunication.done(["\uD800x", "x\uDC00", "\uD83D\uDE00", ""]);)");
    ASSERT_TRUE(texts.ok()) << texts.errorText().toStdString();
    // Qualified because the local ScriptOutcome named `texts` hides the helper.
    EXPECT_EQ(quillmarsh::test::texts(texts.values),
              (QStringList{QString(QChar(0xD800)) + "x", "x" + QString(QChar(0xDC00)),
                           QString::fromUtf8("\xF0\x9F\x98\x80"), ""}));
}

TEST_F(JavascriptEvaluatorTest, AStringArrayCrossesAsItWasChecked) {
    // Elements read through getters or a proxy are read once: what is checked crosses.
    const struct {
        const char* setup;
        QStringList expected;
    } cases[] = {
        {"var reads = 0; var result = ['a', 'b'];"
         "Object.defineProperty(result, 1, {get: function() { return ++reads > 1 ? 7 : 'b'; }});",
         {"a", "b"}},
        {"var reads = 0; var result = new Proxy(['a', 'b'], {get: function(t, k) {"
         "  if (k === '0') return ++reads > 1 ? [] : 'x'; return t[k]; }});",
         {"x", "b"}},
        {"var result = ['a', 'b']; result.length = 3;", {"a", "b", "undefined"}},
    };
    for (const auto& c : cases) {
        const ScriptOutcome outcome = run(QString::fromLatin1(c.setup) + "NativeCommunication.done(result);");
        ASSERT_TRUE(outcome.ok()) << c.setup << outcome.errorText().toStdString();
        EXPECT_EQ(texts(outcome.values), c.expected) << c.setup;
    }
}

// One run's strings must never reach another run's result.
TEST_F(JavascriptEvaluatorTest, SuccessiveStringResultsCrossWhole) {
    // Results of different lengths, including empty, 70 elements and one holding a number, follow
    // one another. A string left over from an earlier, longer result would show up as an extra
    // element.
    const struct {
        const char* result;
        QStringList expected;
    } cases[] = {
        {"['a', 'b', 'c']", {"a", "b", "c"}},
        {"['x']", {"x"}},
        {"[]", {}},
        {"['p', 1]", {"p", "1"}},
        {"['q']", {"q"}},
        {"Array(70).fill('l')", QStringList(70, "l")},
        {"['y', 'z']", {"y", "z"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_texts(QStringLiteral("NativeCommunication.done(%1);").arg(c.result)), c.expected) << c.result;
}

// -0 equals 0, so its sign is checked with signbit. NaN never equals itself, so it is checked with
// isnan.
TEST_F(JavascriptEvaluatorTest, DoneKeepsNumbersThatJsonCannotSpell) {
    const ScriptOutcome outcome = run(R"(NativeCommunication.done([NaN, -Infinity, [Infinity, -0], 1e300]);)");
    ASSERT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
    ASSERT_EQ(outcome.values.size(), 4);
    EXPECT_TRUE(std::isnan(outcome.values[0].number()));
    EXPECT_EQ(outcome.values[1].number(), -qInf());
    EXPECT_EQ(outcome.values[2].list()[0].number(), qInf());
    EXPECT_TRUE(std::signbit(outcome.values[2].list()[1].number()));
    EXPECT_EQ(outcome.values[3].number(), 1e300);
}

TEST_F(JavascriptEvaluatorTest, SelfContainingDeepAndHugeResultsFailTheBlockWithTheReason) {
    // The cycle checks cover direct and indirect self-reference. The count limit counts visits,
    // not distinct arrays: b with its 600000 slots appears twice, giving 1,200,000 values, more
    // than 1048576.
    const struct {
        const char* script;
        const char* reason;
    } cases[] = {
        {"var a = []; a.push(a); var result = [a];", "the output contains itself"},
        {"var a = [1]; var result = [a, [2, [3, a]]]; a.push(result);", "the output contains itself"},
        {"var a = []; for (var i = 0; i < 60000; ++i) a = [a]; var result = a;",
         "the output is nested deeper than 128 levels"},
        {"var a = 'x'; for (var i = 0; i < 129; ++i) a = [a]; var result = a;",
         "the output is nested deeper than 128 levels"},
        {"var result = []; result.length = 4294967295;", "the output holds more than 1048576 values"},
        {"var b = []; b.length = 600000; var result = [b, b];", "the output holds more than 1048576 values"},
    };
    for (const auto& c : cases) {
        log.clear();
        const ScriptOutcome outcome = run(QString::fromLatin1(c.script) +
                                          "NativeCommunication.done(result, function(e) { NativeLogger.log(e.message); });");
        // The block fails with mismatchInput carrying the reason, and the script's callback is
        // told first, so the same reason is also on the console.
        EXPECT_EQ(outcome.errorText(), QStringLiteral("mismatchInput(\"%1\")").arg(c.reason)) << c.script;
        EXPECT_EQ(consoleMessages("JavascriptVM"), QStringList{c.reason}) << c.script;
    }
    // Just inside the limits, and the script thread is free for the next block.
    const ScriptOutcome deep = run("var a = 'x'; for (var i = 0; i < 128; ++i) a = [a]; NativeCommunication.done(a);");
    ASSERT_TRUE(deep.ok()) << deep.errorText().toStdString();
    Value inner = deep.values.value(0);
    for (int level = 0; level < 127; ++level)
        inner = inner.list().value(0);
    EXPECT_EQ(inner.text(), "x");
}

TEST_F(JavascriptEvaluatorTest, UndefinedAndEmptyArrayGiveNoOutputs) {
    // Calling done with no argument, with undefined (the extra 5 is ignored), or with an empty
    // array gives no outputs.
    for (const char* program : {"NativeCommunication.done();", "NativeCommunication.done(undefined, 5);",
                                "NativeCommunication.done([]);"}) {
        const ScriptOutcome outcome = run(QString::fromLatin1(program));
        EXPECT_TRUE(outcome.ok()) << program;
        EXPECT_TRUE(outcome.values.isEmpty()) << program;
    }
}

TEST_F(JavascriptEvaluatorTest, ReferencesAreReplacedByTheVariablesValue) {
    // `input` is an array of string arrays holding one list. The whole stored value replaces the
    // first reference, so values[0] is a list whose first element is the list in1, in2.
    context->variablePool.set("input", TypeAnnotion(DataType::array, {TypeAnnotion(DataType::string)}),
                              ValueList{Value(ValueList{"in1", "in2"})});
    const ScriptOutcome outcome = run(R"(NativeCommunication.done([
        {"type": "Ref", "value": "input"},
        {"type": "Other", "value": "input"},
        {"type": "Ref", "value": "input", "n": 1},
        {"type": "Ref"}]);)");
    ASSERT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
    ASSERT_EQ(outcome.values.size(), 4);
    ASSERT_TRUE(outcome.values[0].isList());
    EXPECT_EQ(texts(outcome.values[0].list()[0].list()), (QStringList{"in1", "in2"}));
    // Not references: passed on as their JSON text.
    EXPECT_EQ(outcome.values[1].text(), R"({"type":"Other","value":"input"})");
    EXPECT_EQ(outcome.values[2].text(), R"({"type":"Ref","value":"input","n":1})");
    EXPECT_EQ(outcome.values[3].text(), R"({"type":"Ref"})");
}

TEST_F(JavascriptEvaluatorTest, RefusedResultsFailTheRunAndAnswerTheScriptFirst) {
    struct Case {
        const char* result;
        const char* runError;
        const char* scriptError;
    };
    // For each refused result, the run's error (runError) and the message passed to the script's
    // callback (scriptError) are checked separately, as the two texts given here.
    const Case cases[] = {
        {R"([{"type": "Ref", "value": "nope"}])", R"(mismatchInput("cannot find var nope in context"))",
         "cannot find var nope in context"},
        {"null", R"(mismatchInput("the return not an array or undefined"))", "the input is not an array or undefined"},
        {"'text'", R"(mismatchInput("the return not an array or undefined"))", "the input is not an array or undefined"},
        {"{}", R"(mismatchInput("the return not an array or undefined"))", "the input is not an array or undefined"},
    };
    for (const Case& c : cases) {
        log.clear();
        const ScriptOutcome outcome = run(QStringLiteral("NativeCommunication.done(%1, function(e) { NativeLogger.log(e.message); });")
                                              .arg(QString::fromLatin1(c.result)));
        EXPECT_EQ(outcome.errorText().toStdString(), c.runError);
        EXPECT_EQ(consoleMessages("JavascriptVM"), QStringList{c.scriptError});
    }
}

TEST_F(JavascriptEvaluatorTest, SecondDoneFindsNoContinuation) {
    const ScriptOutcome outcome = run(R"(
        NativeCommunication.done(["first"]);
        NativeCommunication.done(["second"], function(e) { NativeLogger.log(e.message); });)");
    EXPECT_EQ(texts(outcome.values), QStringList{"first"});
    // The run ends at the first done; the script goes on to the second after that.
    WAIT_EQ(consoleMessages("JavascriptVM"), QStringList{"continuation in jsEvaluator is empty"});
    // The late done is also recorded once at error level under CommunicationInContext, besides the
    // console message.
    const auto records = log.records("CommunicationInContext");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message, "continuation in jsEvaluator is empty");
}

TEST_F(JavascriptEvaluatorTest, ThrowsAndSyntaxErrorsFailTheBlockAtOnce) {
    const ScriptOutcome thrown = run("\n\nthrow new Error('boom');");
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error->errorCase(), EvaluationError::Case::unknownError);
    EXPECT_TRUE(thrown.error->message().contains("Error: boom")) << thrown.errorText().toStdString();
    // The program begins just after the prelude's newline count. The two leading newlines put the
    // throw on the third line, so the reported line is prelude newlines + 3.
    EXPECT_TRUE(thrown.error->message().contains(QStringLiteral("line %1").arg(scriptPrelude.count('\n') + 3)))
        << thrown.errorText().toStdString();

    const ScriptOutcome syntax = run("var = ;");
    ASSERT_FALSE(syntax.ok());
    EXPECT_TRUE(syntax.error->message().contains("SyntaxError")) << syntax.errorText().toStdString();
    // One console message per failure, and the runtime is no longer waiting once both have ended.
    EXPECT_EQ(consoleMessages("JavascriptVM").size(), 2);
    EXPECT_FALSE(std::static_pointer_cast<JavascriptEvaluator>(runtime)->isWaiting());
}

// A text run again is not compiled again: each run must still behave as a
// fresh global script (declarations on the global object, throws with their
// line, syntax errors), and a reset must forget what the old context compiled.
TEST_F(JavascriptEvaluatorTest, ARepeatedScriptBehavesAsAtItsFirstRun) {
    // count grows by one each run only if `var` lands on the global object again. seen() answering
    // "sloppy" shows the script is not run in strict mode. Each of the five rounds also throws and
    // has a syntax error, and the reset brings count back to 1.
    const QString counter = "var count = (typeof count === 'number' ? count : 0) + 1;"
                            "function seen() { return this === undefined ? 'strict' : 'sloppy'; }"
                            "NativeCommunication.done([String(count), seen(), typeof this.count]);";
    const QString line = QString::number(scriptPrelude.count('\n') + 3);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(run_texts(counter), (QStringList{QString::number(i), "sloppy", "number"}));
        const ScriptOutcome thrown = run("\n\nthrow new Error('boom ' + count);");
        // The reported line is the same on every round, so the line comes from the original text
        // each time.
        EXPECT_EQ(thrown.errorText(), QStringLiteral(R"x(unknownError("Error: boom %1 (line %2)"))x").arg(i).arg(line));
        const ScriptOutcome syntax = run("var = ;");
        EXPECT_TRUE(syntax.errorText().contains("SyntaxError")) << syntax.errorText().toStdString();
    }
    runtime->resetJavascriptContext();
    EXPECT_EQ(run_texts(counter), (QStringList{"1", "sloppy", "number"}));
}

TEST_F(JavascriptEvaluatorTest, GlobalsSurviveBlocksUntilAReset) {
    EXPECT_EQ(run_texts("var kept = 'here'; NativeCommunication.done();"), QStringList{});
    EXPECT_EQ(run_texts("NativeCommunication.done([typeof kept]);"), QStringList{"string"});
    runtime->resetJavascriptContext();
    EXPECT_EQ(run_texts("NativeCommunication.done([typeof kept]);"), QStringList{"undefined"});
}

TEST(JavascriptEvaluatorStart, TheScriptProcessStartsWithTheFirstScriptAndEndsWithTheEvaluator) {
    auto context = makeScriptContext();
    auto runtime = context->javascriptEvaluator;
    auto& evaluator = static_cast<JavascriptEvaluator&>(*runtime);
    // The process count is a running total, so the test compares against the value read here and
    // not against zero.
    const quint64 started = ScriptProcess::startedCount();
    // Stopping a document that never ran a script starts nothing.
    runtime->resetJavascriptContext();
    runtime->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
    EXPECT_EQ(evaluator.processId(), 0);
    EXPECT_EQ(ScriptProcess::startedCount(), started);

    const ScriptOutcome outcome = runScript(runtime, "var g = 1; NativeCommunication.done(['ran']);");
    ASSERT_TRUE(outcome.ok()) << outcome.errorText().toStdString();
    EXPECT_EQ(texts(outcome.values), QStringList{"ran"});
    const qint64 pid = evaluator.processId();
    ASSERT_GT(pid, 0);
    // A reset keeps the process warm however busy the machine is; the context is fresh.
    JavascriptEvaluator::setStopGrace(std::chrono::minutes(2));
    runtime->resetJavascriptContext();
    // Restored right after the reset, so the rest of the test and later tests use a 100 ms grace.
    JavascriptEvaluator::setStopGrace(std::chrono::milliseconds(100));
    EXPECT_EQ(texts(runScript(runtime, "NativeCommunication.done([typeof g]);").values), QStringList{"undefined"});
    EXPECT_EQ(evaluator.processId(), pid);
    // The reset kept the same process: one start for the whole test.
    EXPECT_EQ(ScriptProcess::startedCount(), started + 1);

    // Every owner of the runtime is dropped, then the test waits until the process's /proc entry
    // disappears, a check that only works where /proc exists.
    context->javascriptEvaluator.reset();
    context->evalJavascript = nullptr;
    runtime.reset();
    WAIT_FOR(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
}

TEST_F(JavascriptEvaluatorTest, NativeObjectsExposeOnlyTheirMethods) {
    const QStringList keys = run_texts(R"(
        NativeCommunication.done([Object.keys(NativeCommunication).sort().join(","),
                                  Object.keys(NativeLogger).join(","),
                                  typeof NativeCommunication.deleteLater, typeof NativeForm.destroy]);)");
    // Only the eight script methods are enumerable on NativeCommunication and only log on
    // NativeLogger. QObject members such as deleteLater and destroy are not reachable.
    EXPECT_EQ(keys, (QStringList{"done,fetch,getContextValue,getLocalStorage,openUrlSchema,removeLocalStorage,"
                                 "setLocalStorage,setUpLocalStorage",
                                 "log", "undefined", "undefined"}));
}

TEST_F(JavascriptEvaluatorTest, LoggerJoinsStringElementsOnly) {
    run_texts(R"(
        NativeLogger.log(["a", 1, "", "b"]);
        NativeLogger.log(42);
        NativeLogger.log([1, 2]);
        NativeLogger.log("it's \\ fine\nok");
        NativeLogger.log();
        NativeCommunication.done();)");
    // Five calls give three console messages, all at info level. The array with an empty string
    // logs "a b"; non-string elements are dropped, and a string with quotes, a backslash and a
    // newline passes through as it stands.
    EXPECT_EQ(consoleMessages("JavascriptVM"), (QStringList{"a b", "", "it's \\ fine\nok"}));
    for (const auto& r : log.records("JavascriptVM"))
        EXPECT_EQ(r.level, LogLevel::info);
}

// A long log text is cut where the script runs: what crosses to the
// application is its head and how much was cut, and the block goes on. A
// thrown error's text is cut the same way.
TEST_F(JavascriptEvaluatorTest, LongLogTextsAreCutBeforeTheyCross) {
    const qsizetype kept = ScriptWire::maximumLogCharacters;
    EXPECT_EQ(run_texts("NativeLogger.log('x'.repeat(200000)); NativeCommunication.done(['after']);"),
              QStringList{"after"});
    const QStringList messages = consoleMessages("JavascriptVM");
    ASSERT_EQ(messages.size(), 1);
    // A 200000-character text keeps its first `kept` characters and reports the other 200000 -
    // kept as cut.
    EXPECT_EQ(messages[0], QString(kept, u'x') + QStringLiteral("... (%1 characters cut)").arg(200000 - kept));
    // A surrogate pair at the cut is kept whole or not at all.
    log.clear();
    // kept - 1 letters put the emoji's two halves at positions kept - 1 and kept, across the cut.
    // The pair is dropped whole, so 2 + 10 = 12 characters are reported as cut.
    run_texts(QStringLiteral("NativeLogger.log('y'.repeat(%1) + '\\uD83D\\uDE00' + 'z'.repeat(10)); NativeCommunication.done();")
                  .arg(kept - 1));
    ASSERT_EQ(consoleMessages("JavascriptVM").size(), 1);
    EXPECT_EQ(consoleMessages("JavascriptVM")[0], QString(kept - 1, u'y') + QStringLiteral("... (12 characters cut)"));

    const ScriptOutcome thrown = run("throw new Error('e'.repeat(200000));");
    ASSERT_FALSE(thrown.ok());
    EXPECT_LT(thrown.error->message().size(), kept + 100);
    EXPECT_TRUE(thrown.error->message().startsWith("Error: eee"));
}

// 2^27 characters are past what a message may carry: the block fails saying
// so, as for any refused result (its callback hears why first), and the
// process serves on.
TEST_F(JavascriptEvaluatorTest, AResultPastTheWireBoundFailsTheBlockSayingSo) {
    ASSERT_EQ(run_texts("NativeCommunication.done([]);"), QStringList{});
    // The process id is read after a first run has started the process, so it can be compared
    // after the refused result.
    const qint64 process = static_cast<JavascriptEvaluator&>(*runtime).processId();
    const QString reason = QStringLiteral("the result is larger than the 256 MiB a block may hand over");
    const ScriptOutcome outcome =
        run("var big = 'x'.repeat(1 << 27);"
            "NativeCommunication.done([big], function (e) { NativeLogger.log(e ? e.message : 'accepted'); });");
    EXPECT_EQ(outcome.errorText(), QStringLiteral("mismatchInput(\"%1\")").arg(reason));
    EXPECT_EQ(consoleMessages("JavascriptVM"), QStringList{reason});
    // The failed block left `big` defined, and the same process answers the next run.
    EXPECT_EQ(run_texts("NativeCommunication.done([typeof big]);"), QStringList{"string"});
    EXPECT_EQ(static_cast<JavascriptEvaluator&>(*runtime).processId(), process);
}

TEST_F(JavascriptEvaluatorTest, ContextValuesReachScriptsAsPayloadText) {
    context->variablePool.set("s", TypeAnnotion(DataType::string), Value("it's \"q\""));
    context->variablePool.set("img", TypeAnnotion(DataType::image), Value(QImage(1, 1, QImage::Format_RGB32)));
    context->variablePool.set("nan", TypeAnnotion(DataType::number), Value(std::nan("")));
    // Seven calls give six answers: the call whose callback is the number 5 never answers. Values
    // arrive as JSON with a type and a payload, and missing names, images and NaN are answered
    // with errors.
    const QStringList answers = run_texts(R"(
        NativeCommunication.getContextValue("s", rec);
        NativeCommunication.getContextValue("missing", rec);
        NativeCommunication.getContextValue("img", rec);
        NativeCommunication.getContextValue("nan", rec);
        NativeCommunication.getContextValue(undefined, rec);
        NativeCommunication.getContextValue("s", 5);
        NativeCommunication.getContextValue("s", function(e, v) {
            var p = JSON.parse(v); rec(e, p.type + ":" + p.payload.string.value); });
        NativeCommunication.done(out);)");
    ASSERT_EQ(answers.size(), 6);
    EXPECT_EQ(QJsonDocument::fromJson(answers[0].mid(2).toUtf8()).object(),
              QJsonDocument::fromJson(R"({"type":"string","payload":{"string":{"value":"it's \"q\""}}})").object());
    EXPECT_EQ(answers[1], "E:variableName missing deos not exist in context");
    EXPECT_EQ(answers[2], R"(E:invalidConversion("type image is not supported using in Javascript runtime currently"))");
    EXPECT_TRUE(answers[3].startsWith("E:") && answers[3].contains("nan")) << answers[3].toStdString();
    EXPECT_EQ(answers[4], "E:variableName undefined deos not exist in context");
    EXPECT_EQ(answers[5], "V:string:it's \"q\"");
}

TEST_F(JavascriptEvaluatorTest, ContextValueOfTheBlocksInput) {
    const TypeAnnotion numbers(DataType::array, {TypeAnnotion(DataType::number)});
    context->variablePool.set("input", TypeAnnotion(DataType::array, {numbers}), ValueList{Value(ValueList{1, 2})});
    const QStringList answers = run_texts(R"(
        NativeCommunication.getContextValue("input", function(e, v) {
            var p = JSON.parse(v).payload.array.value;
            rec(e, p.length + ":" + p[0].payload.array.value.map(function(x) { return x.payload.number.value; }).join(","));
        });
        NativeCommunication.done(out);)");
    EXPECT_EQ(answers, QStringList{"V:1:1,2"});

    // The declared element type does not match the nested value, so reading it answers with
    // mismatchInput.
    context->variablePool.set("input", TypeAnnotion(DataType::array), ValueList{Value(ValueList{1})});
    EXPECT_EQ(run_texts(R"(NativeCommunication.getContextValue("input", report);)"),
              QStringList{R"(E:mismatchInput("type definition is mismatched with value provided"))"});
}

TEST_F(JavascriptEvaluatorTest, WithoutItsEvaluatorContextNoGlobalsAreInstalled) {
    // Dropping the context before the reset leaves the new JavaScript context without Native
    // globals, so the script fails with a ReferenceError.
    context.reset(); // the runtime lives on; new contexts get no globals
    runtime->resetJavascriptContext();
    const ScriptOutcome outcome = runScript(runtime, "NativeCommunication.done([]);");
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error->message().contains("ReferenceError")) << outcome.errorText().toStdString();
}

TEST_F(JavascriptEvaluatorTest, ContextValueAnswersWhenTheEvaluatorContextIsGone) {
    run_texts("NativeCommunication.done();"); // the globals are installed by now
    context.reset();
    // The globals from the earlier run stay installed. With their context gone, the call answers
    // with an error instead of failing the run.
    const ScriptOutcome outcome = runScript(runtime, scriptPrelude + R"(NativeCommunication.getContextValue("x", report);)");
    EXPECT_EQ(texts(outcome.values), QStringList{"E:evaluatorContext is nil"}) << outcome.errorText().toStdString();
}

// ---- forms and tables ----

const char* const formJson =
    R"({"id":"f","key":"k","title":"T","sections":[{"id":"s","key":"sk","header":null,"items":[
        {"id":"i","key":"name","type":{"text":{"title":"Name"}},"val":"","boolVal":false}]}]})";
const char* const tableJson = R"({"id":"t","title":"T","columns":[{"id":"c","title":"A"}],"rows":[{"id":"r","values":["1"]}]})";

QString call(const char* object, const char* method, const QString& argument) {
    // The callback records its answer and checks how many arguments it got: 1 on error, otherwise
    // 2 for showForm and 1 for any other method. A wrong count adds an "arity" entry, and
    // done(out) ends the block.
    return QStringLiteral("Native%1.%2(%3, function(e, v) { rec(e, v); if (arguments.length != (e ? 1 : %4)) rec(null, 'arity'); NativeCommunication.done(out); });")
        .arg(QString::fromLatin1(object), QString::fromLatin1(method), argument,
             QString::number(QByteArray(method) == "showForm" ? 2 : 1));
}

QString quoted(const char* json) {
    // formJson spans several lines, and a single-quoted JavaScript literal cannot hold a raw
    // newline, so the newlines become spaces.
    return QStringLiteral("'%1'").arg(QString::fromLatin1(json).replace('\n', ' '));
}

TEST_F(JavascriptEvaluatorTest, ShowFormAnswersWithTheSubmittedFormOffTheScriptThread) {
    std::atomic<bool> onGuiThread{true};
    // The handler records whether it runs on the application thread and answers with the form, its
    // first item set to "Ada".
    context->showForm = [&](const FormRecord& form) {
        onGuiThread = QThread::currentThread() == qApp->thread();
        FormRecord answered = form;
        answered.sections[0].items[0].val = "Ada";
        return answered;
    };
    const QStringList answers =
        run_texts(call("Form", "showForm", quoted(formJson)) + "NativeLogger.log('returned');");
    ASSERT_EQ(answers.size(), 1);
    // mid(2) drops the "V:" prefix. The null header stays absent after going to the script and
    // back.
    const FormRecord submitted = FormRecord::fromData(answers[0].mid(2).toUtf8());
    EXPECT_EQ(submitted.sections[0].items[0].val, "Ada");
    EXPECT_FALSE(submitted.sections[0].header.has_value());
    EXPECT_FALSE(onGuiThread);
    EXPECT_EQ(consoleMessages("JavascriptVM"), QStringList{"returned"});
}

TEST_F(JavascriptEvaluatorTest, ShowTableAnswersUndefinedAlone) {
    QList<TableRecord> shown;
    std::mutex mutex;
    // Tables are recorded under a mutex because the handler may run on another thread. The
    // callback gets only the error argument, so the success answer is "ok".
    context->showTable = [&](const TableRecord& table) {
        std::lock_guard lock(mutex);
        shown << table;
    };
    EXPECT_EQ(run_texts(call("Table", "showTable", quoted(tableJson))), QStringList{"ok"});
    std::lock_guard lock(mutex);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].rows[0].values, QStringList{"1"});
}

TEST_F(JavascriptEvaluatorTest, DialogFailuresReachTheCallbackAsFullDescriptions) {
    context->showForm = [](const FormRecord&) -> FormRecord {
        throw EvaluationError::userCancel("the user canceled form submission");
    };
    context->showTable = [](const TableRecord&) { throw EvaluationError::userCancel("user clicked cancel in table view"); };
    struct Case {
        const char* object;
        const char* method;
        QString argument;
        QString expected;
    };
    // An exception from a handler reaches the script as the error's full description. Non-string
    // arguments, decoding errors and an unconvertible lone surrogate each have their own text; the
    // '{' case checks only the dataCorrupted prefix, since its parser description can vary.
    const Case cases[] = {
        {"Form", "showForm", quoted(formJson), R"(E:userCancel("the user canceled form submission"))"},
        {"Table", "showTable", quoted(tableJson), R"(E:userCancel("user clicked cancel in table view"))"},
        {"Form", "showForm", "5", "E:input formString is not function"},
        {"Table", "showTable", "new String('{}')", "E:input formString is not function"},
        {"Form", "showForm", "'{}'", R"(E:keyNotFound(path: "id", "No value associated with key \"id\"."))"},
        {"Table", "showTable", "'{'", ""},
        {"Form", "showForm", "'\\uD800'", R"(E:invalidConversion("cannot convert string to native object when calling showForm"))"},
    };
    for (const Case& c : cases) {
        const QStringList answers = run_texts(call(c.object, c.method, c.argument));
        ASSERT_EQ(answers.size(), 1) << c.argument.toStdString();
        if (c.expected.isEmpty())
            EXPECT_TRUE(answers[0].startsWith("E:dataCorrupted")) << answers[0].toStdString();
        else
            EXPECT_EQ(answers[0], c.expected);
    }
}

TEST_F(JavascriptEvaluatorTest, MissingDialogOperationsAreReported) {
    // Neither showForm nor showTable is set on the context, and both calls answer with the same
    // text that names showForm.
    const QString expected = R"(E:invalidConversion("cannot convert string to native object when calling showForm"))";
    EXPECT_EQ(run_texts(call("Form", "showForm", quoted(formJson))), QStringList{expected});
    EXPECT_EQ(run_texts(call("Table", "showTable", quoted(tableJson))), QStringList{expected});
}

TEST_F(JavascriptEvaluatorTest, DialogIsShownEvenWithoutACallback) {
    std::atomic<int> shown{0};
    context->showTable = [&](const TableRecord&) { ++shown; };
    // The second argument is not a function, yet the handler is still called once; pumpUntil waits
    // for it.
    run_texts(QStringLiteral("NativeTable.showTable(%1, 'no function'); NativeCommunication.done();").arg(quoted(tableJson)));
    EXPECT_TRUE(pumpUntil([&] { return shown.load() == 1; }));
}

} // namespace
