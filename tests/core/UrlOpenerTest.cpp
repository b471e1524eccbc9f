/*
 * Runs the URL opener expression through a real QJSEngine whose NativeCommunication and
 * NativeLogger globals are one fake object. The fixture's evalJavascript hook records the
 * generated script, evaluates it and pumps the event loop until the script calls done. The fake
 * answers context lookups as JSON, records opened URLs and collects done's result. Tests cover
 * placeholder filling, URLs kept as data, templates rejected before any script runs, failures
 * raised inside the script, and the template parser and result checker called directly.
 */
#include "EvaluatorTestSupport.h"
#include "core/UrlOpenerScript.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJSEngine>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Stands in for the script runtime's two globals: it answers getContextValue
// from the context's variable pool (strings and numbers only, like the payload
// format; anything else is refused), records opened URLs and the result of done.
class FakeNativeCommunication : public QObject {
    Q_OBJECT
public:
    // engine is used only to build Error objects for fail; context supplies the variable pool that
    // lookups read.
    FakeNativeCommunication(QJSEngine* engine, std::shared_ptr<EvaluatorContext> context)
        : m_engine(engine), m_context(std::move(context)) {}

    // The callback gets (undefined, json) on success or a single Error on failure. Example: a list
    // ["cats", 2.5] becomes
    // {"type":"array","payload":{"array":{"value":[{"type":"string","payload":{"string":{"value":"cats"}}},
    // …]}}}. A missing name, or a variable that is not a list, fails.
    Q_INVOKABLE void getContextValue(const QString& name, QJSValue callback) {
        const auto variable = m_context->variablePool.get(name);
        if (!variable || !variable->value.isList())
            return fail(callback, QStringLiteral("variableName ") + name + QStringLiteral(" deos not exist in context"));
        QJsonArray elements;
        // Any element that is neither text nor a number, such as an image, fails the whole lookup
        // with the message the image case in FailuresInsideTheScript expects.
        for (const Value& v : variable->value.list()) {
            if (v.isText())
                elements << payload(QStringLiteral("string"), v.text());
            else if (v.isNumber())
                elements << payload(QStringLiteral("number"), v.number());
            else
                return fail(callback, QStringLiteral("invalidConversion(\"type image is not supported using in "
                                                     "Javascript runtime currently\")"));
        }
        // The payload is handed over as compact JSON text, not as a script object.
        const QByteArray json = QJsonDocument(payload(QStringLiteral("array"), elements)).toJson(QJsonDocument::Compact);
        callback.call({QJSValue(QJSValue::UndefinedValue), QJSValue(QString::fromUtf8(json))});
    }

    // The URL is recorded before the failure check, so URLs whose open fails still appear in
    // opened.
    Q_INVOKABLE void openUrlSchema(const QString& url, QJSValue callback) {
        opened << url;
        if (!openFailure.isEmpty())
            return fail(callback, openFailure);
        callback.call({QJSValue(QJSValue::UndefinedValue)});
    }

    // Only the first call is accepted; later ones fail until a test resets finished. String
    // entries become text Values and every other entry is converted to a number. Setting finished
    // ends the fixture's wait loop.
    Q_INVOKABLE void done(QJSValue result, QJSValue callback) {
        if (finished)
            return fail(callback, QStringLiteral("continuation in jsEvaluator is empty"));
        finished = true;
        const QVariantList list = result.toVariant().toList();
        for (const QVariant& v : list)
            this->result << (v.typeId() == QMetaType::QString ? Value(v.toString()) : Value(v.toDouble()));
        // The script may call done without a callback.
        if (callback.isCallable())
            callback.call({QJSValue(QJSValue::UndefinedValue)});
    }

    // The logger's text of a list of strings, as NativeLogger.log writes it.
    Q_INVOKABLE void log(QJSValue values) {
        // Non-string and empty entries are dropped and the rest joined by single spaces, so one
        // reported message logs as exactly one line.
        QStringList texts;
        for (const QVariant& v : values.toVariant().toList())
            if (v.typeId() == QMetaType::QString && !v.toString().isEmpty())
                texts << v.toString();
        logged << texts.join(QLatin1Char(' '));
    }

    // opened and logged are appended to by the script; a non-empty openFailure makes every
    // openUrlSchema call fail with that text.
    QStringList opened;
    QStringList logged;
    QString openFailure;
    bool finished = false;
    ValueList result;

private:
    // Builds {"type": kind, "payload": {kind: {"value": value}}}; kind appears both as the type
    // and as the payload key.
    static QJsonObject payload(const QString& kind, const QJsonValue& value) {
        const QString type = kind;
        return QJsonObject{{QStringLiteral("type"), type},
                           {QStringLiteral("payload"), QJsonObject{{kind, QJsonObject{{QStringLiteral("value"), value}}}}}};
    }
    // The Error object is passed as the callback's first argument, the same slot that success
    // fills with undefined.
    void fail(QJSValue& callback, const QString& message) {
        callback.call({m_engine->newErrorObject(QJSValue::GenericError, message)});
    }

    QJSEngine* m_engine;
    std::shared_ptr<EvaluatorContext> m_context;
};

// Runs the opener's script in a real script engine; the context's
// evalJavascript callback records the program text and waits for done.
class UrlOpenerTest : public ::testing::Test {
protected:
    // context must exist before native, and the hook must be set before the Evaluator is built
    // from the context.
    void SetUp() override {
        context = EvaluatorContext::create(QStringLiteral("ns"), nullptr, {});
        native = new FakeNativeCommunication(&engine, context);
        // Both globals point at the same fake, so the script's logging and its native calls land
        // in one object.
        engine.globalObject().setProperty(QStringLiteral("NativeCommunication"), engine.newQObject(native));
        engine.globalObject().setProperty(QStringLiteral("NativeLogger"), engine.newQObject(native));
        // inputDuringScript captures the "input" variable while the script runs; tests then check
        // that it is gone afterwards. A top-level script error becomes unknownError. The loop then
        // pumps events, in steps of up to 20 ms, until done has run or 5 s pass.
        context->evalJavascript = [this](const QString& program, const ValueList&) -> ValueList {
            programs << program;
            inputDuringScript = context->variablePool.get(QStringLiteral("input"));
            const QJSValue value = engine.evaluate(program);
            if (value.isError())
                throw EvaluationError::unknownError(QStringLiteral("script error: ") + value.toString());
            // Promise reactions run from the event loop.
            QDeadlineTimer deadline(5000);
            while (!native->finished && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (!native->finished)
                throw EvaluationError::unknownError(QStringLiteral("the script never completed"));
            return native->result;
        };
        evaluator = std::make_unique<Evaluator>(context);
    }

    // params are the input slots the placeholders index into.
    static Expression opener(const QString& url, QList<TypeAnnotion> params = {}) {
        Expression e;
        e.type = ASTType::evalURLSchemaOpenerFunctionCallExpression;
        e.url = url;
        e.params = std::move(params);
        return e;
    }

    // errorOf runs the evaluation and returns the EvaluationError it throws.
    EvaluationError failure(const Expression& e, const ValueList& inputs) {
        return errorOf([&] { evaluator->evaluate(e, inputs); });
    }

    QJSEngine engine;
    FakeNativeCommunication* native = nullptr; // owned by the engine
    std::shared_ptr<EvaluatorContext> context;
    std::unique_ptr<Evaluator> evaluator;
    QStringList programs;
    std::optional<Variable> inputDuringScript;
};

// With no placeholders the script's empty result makes the evaluator log that it reuses the input,
// so "x" comes back unchanged.
TEST_F(UrlOpenerTest, PlainUrlIsOpenedAndInputsArePassedOn) {
    LogCapture capture;
    const ValueList out = evaluator->evaluate(opener(QStringLiteral("https://example.org/a?b=c")), {Value("x")});
    EXPECT_EQ(native->opened, QStringList{QStringLiteral("https://example.org/a?b=c")});
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].text(), QStringLiteral("x"));
    EXPECT_TRUE(capture.contains(
        QStringLiteral("the response provided by javascript is empty, reusing the input as its output")));
    // "input" exists only while the script runs.
    EXPECT_FALSE(context->variablePool.get(QStringLiteral("input")));
    // The script leaves no globals behind in the shared script context.
    EXPECT_TRUE(engine.globalObject().property(QStringLiteral("urlParts")).isUndefined());
    // The script's helper names must stay local to it and not become globals.
    EXPECT_TRUE(engine.globalObject().property(QStringLiteral("fromPayload")).isUndefined());
}

// Whitespace inside the braces is allowed, and ${input} joins all inputs with commas: ["cats",
// 2.5] gives "cats,2.5".
TEST_F(UrlOpenerTest, PlaceholdersAreFilledFromTheInputs) {
    const QList<TypeAnnotion> params{slot(DataType::string), slot(DataType::number)};
    evaluator->evaluate(opener(QStringLiteral("app://search?q=${input[0]}&n=${ input[1] }&all=${input}"), params),
                        {Value("cats"), Value(2.5)});
    EXPECT_EQ(native->opened, QStringList{QStringLiteral("app://search?q=cats&n=2.5&all=cats,2.5")});
    ASSERT_TRUE(inputDuringScript);
    // The "input" variable's annotation has one type parameter per param slot, two here.
    EXPECT_EQ(inputDuringScript->annotation.typeParameters.size(), 2);
}

// The input value tries to close a template literal and throw; it must arrive verbatim. So must "$
// {" with a space, the bare token, U+2028 and the closing script tag.
TEST_F(UrlOpenerTest, UrlIsDataNotCode) {
    // Quotes, backquotes, a template opener without "{", the token itself and
    // a line separator all arrive in the opened URL as written.
    const QString url = QStringLiteral("app://x?a=`'\"\\n$ {__placeholder__}") + QChar(0x2028) +
                        QStringLiteral("</script>${input[0]}");
    evaluator->evaluate(opener(url, {slot(DataType::string)}), {Value("`); throw 1; (`")});
    ASSERT_EQ(native->opened.size(), 1);
    EXPECT_EQ(native->opened[0], QStringLiteral("app://x?a=`'\"\\n$ {__placeholder__}") + QChar(0x2028) +
                                     QStringLiteral("</script>`); throw 1; (`"));
}

TEST_F(UrlOpenerTest, UnsupportedPlaceholdersFailBeforeAnyScriptRuns) {
    // Rejected forms: arbitrary expressions, member access, a missing closing brace, a negative
    // index, empty braces, a second placeholder naming a global, a non-numeric index and a nested
    // template.
    const QStringList bad{QStringLiteral("${alert(1)}"),      QStringLiteral("a${input.length}"),
                          QStringLiteral("${input[0]"),        QStringLiteral("${input[-1]}"),
                          QStringLiteral("${}"),               QStringLiteral("${input[0]}${NativeCommunication}"),
                          QStringLiteral("${input[a]}"),       QStringLiteral("${ `${input}` }")};
    for (const QString& url : bad) {
        SCOPED_TRACE(url.toStdString());
        const EvaluationError e = failure(opener(url), {Value("x")});
        EXPECT_EQ(e.errorCase(), EvaluationError::Case::invalidExpression);
        EXPECT_TRUE(e.message().contains(QStringLiteral("placeholder"))) << e.message().toStdString();
    }
    // An empty programs list proves every rejection happened before the hook evaluated any script.
    EXPECT_TRUE(programs.isEmpty());
}

// Index past the inputs and indexing into a number give mismatchInput; an image input and a failed
// open give unknownError. Each carries the script's message unchanged.
TEST_F(UrlOpenerTest, FailuresInsideTheScriptFailTheBlockWithTheirMessage) {
    struct Case {
        QString url;
        ValueList inputs;
        QString openFailure;
        EvaluationError::Case errorCase;
        QString message;
    };
    const QList<Case> cases{
        {QStringLiteral("app://${input[1]}"), {Value("only")}, {}, EvaluationError::Case::mismatchInput,
         QStringLiteral("input[1] has no value that can be put into a url")},
        {QStringLiteral("app://${input[0][2]}"), {Value(1)}, {}, EvaluationError::Case::mismatchInput,
         QStringLiteral("input[0][2] has no value that can be put into a url")},
        {QStringLiteral("app://${input[0]}"), {Value(QImage(1, 1, QImage::Format_RGB32))}, {}, EvaluationError::Case::unknownError,
         QStringLiteral("invalidConversion(\"type image is not supported using in Javascript runtime currently\")")},
        {QStringLiteral("nope://x"), {}, QStringLiteral("cannot open url"), EvaluationError::Case::unknownError,
         QStringLiteral("cannot open url")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        // The fixture is shared by all cases, so finished, result and logged are reset; otherwise
        // the wait loop would return at once and done would fail.
        native->finished = false;
        native->result.clear();
        native->logged.clear();
        native->openFailure = c.openFailure;
        const EvaluationError e = failure(opener(c.url, {slot(DataType::string)}), c.inputs);
        EXPECT_EQ(e.errorCase(), c.errorCase);
        EXPECT_EQ(e.message(), c.message);
        // The console shows the message as well.
        EXPECT_EQ(native->logged, QStringList{c.message});
        // "input" is removed even when the script fails.
        EXPECT_FALSE(context->variablePool.get(QStringLiteral("input")));
    }
}

TEST_F(UrlOpenerTest, MissingUrlFails) {
    // opener(QString()) would set an empty URL; reset() makes it absent, which is the case this
    // message covers.
    Expression e = opener(QString());
    e.url.reset();
    const EvaluationError error = failure(e, {});
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::invalidExpression);
    EXPECT_EQ(error.message(), QStringLiteral("url in expression cannot be none"));
}

// parseTemplate returns literal strings and index paths in order. Example: "x${input[0]}y" gives
// ["x", [0], "y"]. ${input} is the empty path, and spaces around brackets are allowed. "$x{}$"
// holds no placeholder, and an empty URL gives an empty array.
TEST(UrlOpenerTemplate, SplitsLiteralsAndIndexPaths) {
    const QList<QPair<QString, QJsonArray>> cases{
        {QStringLiteral("https://a.b/c"), QJsonArray{QStringLiteral("https://a.b/c")}},
        {QStringLiteral("x${input[0]}y"), QJsonArray{QStringLiteral("x"), QJsonArray{0}, QStringLiteral("y")}},
        // QJsonValue: a lone QJsonArray in braces is a copy to some compilers.
        {QStringLiteral("${ input [ 0 ] [12] }"), QJsonArray{QJsonValue(QJsonArray{0, 12})}},
        {QStringLiteral("${input}"), QJsonArray{QJsonValue(QJsonArray{})}},
        {QStringLiteral("$x{}$"), QJsonArray{QStringLiteral("$x{}$")}},
        {QString(), QJsonArray{}},
    };
    for (const auto& [url, parts] : cases)
        EXPECT_EQ(UrlOpenerScript::parseTemplate(url), parts) << url.toStdString();
}

// Only an empty result is accepted here. A lone value, a pair starting with an unknown case name,
// and a known case with a numeric message are all refused with the same message.
TEST(UrlOpenerTemplate, ScriptResultsOtherThanEmptyOrAReportedFailureAreRefused) {
    EXPECT_NO_THROW(UrlOpenerScript::checkResult({}));
    for (const ValueList& result : {ValueList{Value("x")}, ValueList{Value("notACase"), Value("m")},
                                    ValueList{Value("mismatchInput"), Value(1)}}) {
        try {
            UrlOpenerScript::checkResult(result);
            ADD_FAILURE() << "accepted";
        } catch (const EvaluationError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("the url opener script returned an unexpected result"));
        }
    }
}

} // namespace

#include "UrlOpenerTest.moc"
