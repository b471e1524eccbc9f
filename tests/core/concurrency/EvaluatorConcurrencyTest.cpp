/*
 * Runs the evaluator on a std::thread while the test thread pumps Qt events, so the user-interface
 * callbacks it posts to the gui object run on the test thread. The worker then blocks on a
 * continuation until a sheet resumes it or the run is cancelled. Sheets can call evaluator methods
 * from the test thread while the worker waits: reset, holding and setHolding. The tests check that
 * reset keeps the run going, that cancel fails it at the waiting block, that review edits reach
 * later blocks through declared variables, and that state can be read while every block runs.
 */
#include "../EvaluatorTestSupport.h"
#include "core/Post.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Script runtime for the fixture: evaluation returns nothing and resets are counted.
class CountingScriptRuntime : public ScriptRuntime {
public:
    ValueList evalJavascript(const QString&, const ValueList&) override { return {}; }
    void resetJavascriptContext() override { ++resets; }
    void cancelPending(const EvaluationError&) override {}
    // Atomic because resets happen during a sheet on the test thread while the worker runs.
    std::atomic<int> resets{0};
};

// The evaluator on a run worker; its user-interface callbacks post to this
// (the GUI) thread and wait on a continuation, as the document's bridges do.
class EvaluatorConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The third argument supplies the runtime, so the fixture's CountingScriptRuntime is the
        // one whose resets are counted.
        context = EvaluatorContext::create(QStringLiteral("ns"), nullptr,
                                           [this](const std::shared_ptr<EvaluatorContext>&) { return scripts; });
        // The same token is read by askGui's waits, so a sheet that cancels it ends the worker's
        // wait.
        token = std::make_shared<CancellationToken>();
        context->setCancellation(token);
        // The script runtime answers on the worker; scripts hand their inputs on.
        context->evalJavascript = [this](const QString&, const ValueList& inputs) {
            context->variablePool.get(QStringLiteral("input"));
            return inputs;
        };
        context->takePhoto = [this] { return askGui<QList<QImage>>(photoSheet); };
        context->showVNObservationConfirmer = [this](double) { askGui<Unit>(reviewSheet); };
        evaluator = std::make_unique<Evaluator>(context);
        evaluator->setTreePathChangeHandler([this](const QStringList& oldPath, const QStringList& newPath) {
            std::lock_guard lock(changesMutex);
            changes << qMakePair(oldPath, newPath);
        });
    }

    // Posts the sheet to gui, so it runs on the test thread during processEvents. The worker
    // blocks on the continuation until the sheet resumes its copy or the context's cancellation
    // ends the wait.
    template <typename T>
    T askGui(const std::function<void(Continuation<T>)>& sheet) {
        Continuation<T> continuation;
        post(&gui, [sheet, continuation] { sheet(continuation); });
        return continuation.wait(context->cancellation().get());
    }

    // Runs the snippet on a worker while this thread serves its events and
    // calls `poll` between them; returns the run's error, if any.
    std::exception_ptr runOnWorker(const Program& program, const std::function<void()>& poll = {}) {
        // finished is written by the worker and polled here. error is read only after join, which
        // orders the two threads.
        std::atomic<bool> finished{false};
        std::exception_ptr error;
        std::thread worker([&] {
            try {
                evaluator->evaluate(program);
            } catch (...) {
                error = std::current_exception();
            }
            finished = true;
        });
        // 30 s bounds a run that never finishes, so it fails instead of hanging.
        QDeadlineTimer deadline(30000);
        // Poll at least once: a fast worker may finish before the first turn.
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (poll)
                poll();
        } while (!finished && !deadline.hasExpired());
        worker.join();
        return error;
    }

    // The path-change handler runs on the worker, so reads here take the same mutex.
    QList<QPair<QStringList, QStringList>> pathChanges() {
        std::lock_guard lock(changesMutex);
        return changes;
    }

    // gui has thread affinity to the test thread; posts to it run only while runOnWorker pumps
    // events.
    QObject gui;
    std::shared_ptr<CountingScriptRuntime> scripts = std::make_shared<CountingScriptRuntime>();
    std::shared_ptr<EvaluatorContext> context;
    std::shared_ptr<CancellationToken> token;
    std::unique_ptr<Evaluator> evaluator;
    // Each test installs the sheets its program needs; they run on the test thread.
    std::function<void(Continuation<QList<QImage>>)> photoSheet;
    std::function<void(Continuation<Unit>)> reviewSheet;
    std::mutex changesMutex;
    QList<QPair<QStringList, QStringList>> changes;
};

// While the camera block waits, the sheet reads the tree path and program, then calls reset before
// answering. The run must still end without error. The script runtime is reset once, the handler
// reports the old path changing to empty, and the variable pool ends empty.
TEST_F(EvaluatorConcurrencyTest, ResetWhileABlockWaitsDoesNotStopTheRun) {
    Expression camera;
    camera.type = ASTType::cameraFunctionCallExpression;
    camera.returnType = {slot(DataType::image)};
    Expression script;
    script.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    script.params = camera.returnType;
    script.returnType = {slot(DataType::image)};
    script.code = QByteArray("done(undefined)");
    Program program;
    program.statements = {camera, script};

    QStringList pathWhileWaiting;
    std::optional<Program> programWhileWaiting;
    photoSheet = [&](Continuation<QList<QImage>> answer) {
        pathWhileWaiting = evaluator->treePath();
        programWhileWaiting = evaluator->program();
        evaluator->holding();
        evaluator->reset();
        // Answering after the reset resumes the waiting camera block, and the script block still
        // runs.
        answer.resume({picture(3)});
    };

    EXPECT_FALSE(runOnWorker(program));
    EXPECT_EQ(pathWhileWaiting, (QStringList{program.id, camera.id}));
    ASSERT_TRUE(programWhileWaiting);
    EXPECT_EQ(programWhileWaiting->id, program.id);
    EXPECT_EQ(scripts->resets, 1);
    EXPECT_TRUE(pathChanges().contains(qMakePair(QStringList{program.id, camera.id}, QStringList{})));
    EXPECT_TRUE(evaluator->treePath().isEmpty());
    EXPECT_TRUE(context->variablePool.isEmpty());
}

TEST_F(EvaluatorConcurrencyTest, CancellingWhileABlockWaitsFailsTheRunAtThatBlock) {
    Expression camera;
    camera.type = ASTType::cameraFunctionCallExpression;
    camera.returnType = {slot(DataType::image)};
    Program program;
    program.statements = {camera};
    // The sheet only cancels, so the worker's wait must end through the token.
    photoSheet = [&](Continuation<QList<QImage>>) { token->cancel(); }; // the sheet never answers

    const std::exception_ptr error = runOnWorker(program);
    ASSERT_TRUE(error);
    const EvaluationError e = toEvaluationError(error);
    EXPECT_EQ(e.errorCase(), EvaluationError::Case::userCancel);
    EXPECT_EQ(e.message(), QStringLiteral("user canceled"));
    // The tree path still points at the camera block, where the run stopped.
    EXPECT_EQ(evaluator->treePath(), (QStringList{program.id, camera.id}));
}

// The recognize block returns the image plus a list holding one observation, and its confirmer is
// shown. The review changes the held observation from "cat" at 0.2 to "dog" at 0.9. The later
// script must see "dog" through the "labels" variable.
TEST_F(EvaluatorConcurrencyTest, ReviewEditsReachTheBlocksOutput) {
    auto observation = std::make_shared<ClassificationObservation>();
    observation->identifier = QStringLiteral("cat");
    observation->confidence = 0.2f;
    context->evalVNRecognizeTextFunctionCall = [&](const ValueList& inputs, const QStringList&) {
        return ValueList{inputs.first(), Value(ValueList{Value(ObservationPtr(observation))})};
    };
    reviewSheet = [&](Continuation<Unit> answer) {
        // The review edits the held observations in place and rewrites the held values.
        ValueList held = evaluator->holding();
        auto* edited = static_cast<ClassificationObservation*>(held.at(1).list().at(0).observation().get());
        edited->identifier = QStringLiteral("dog");
        edited->confidence = 0.9f;
        evaluator->setHolding(held);
        answer.resume(Unit{});
    };
    Expression camera;
    camera.type = ASTType::cameraFunctionCallExpression;
    camera.returnType = {slot(DataType::image)};
    photoSheet = [&](Continuation<QList<QImage>> answer) { answer.resume({picture(1)}); };
    Expression recognize;
    recognize.type = ASTType::evalVNRecognizeTextFunctionCallExpression;
    recognize.params = camera.returnType;
    recognize.returnType = {slot(DataType::image), slot(DataType::textObservation)};
    recognize.showConfirmer = true;
    const TypeAnnotion result = recognize.returnType[1];
    // declarings maps a variable name to a return slot id, binding "labels" to the second output.
    recognize.declarings.insert(QStringLiteral("labels"), result.id);
    Expression check;
    check.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    check.params = {slot(DataType::image)};
    check.returnType = {slot(DataType::image)};
    check.code = QByteArray("check");
    QString seen;
    context->evalJavascript = [&](const QString&, const ValueList& inputs) {
        const auto labels = context->variablePool.get(QStringLiteral("labels"));
        // labels is dereferenced without a check; the test expects it to be declared by the time
        // this block runs.
        seen = static_cast<ClassificationObservation*>(labels->value.list().at(0).observation().get())->identifier;
        return inputs;
    };
    Program program;
    program.statements = {camera, recognize, check};

    EXPECT_FALSE(runOnWorker(program));
    EXPECT_EQ(seen, QStringLiteral("dog"));
}

// The worker runs one script and 200 print blocks while every poll reads tree path, holding,
// program and pool from the test thread.
TEST_F(EvaluatorConcurrencyTest, GuiReadsStateWhileAllBlocksRun) {
    LogCapture capture;
    Program program;
    Expression first;
    first.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    first.code = QByteArray("first");
    first.returnType = {slot(DataType::number), slot(DataType::string)};
    // n is bound to the script's first output, the number 1.
    first.declarings.insert(QStringLiteral("n"), first.returnType[0].id);
    program.statements << first;
    for (int i = 0; i < 200; ++i) {
        Expression print;
        print.type = ASTType::printFunctionCallExpression;
        print.params = {slot(DataType::string)};
        print.returnType = {slot(DataType::string)};
        print.printOptions = PrintOptions::all;
        program.statements << print;
    }
    context->evalJavascript = [](const QString&, const ValueList&) { return ValueList{Value(1), Value("text")}; };

    int polls = 0;
    const std::exception_ptr error = runOnWorker(program, [&] {
        evaluator->treePath();
        evaluator->holding();
        evaluator->program();
        context->variablePool.snapshot();
        ++polls;
    });
    EXPECT_FALSE(error);
    // runOnWorker's do-while guarantees at least one poll.
    EXPECT_GT(polls, 0);
    // Exactly 400 records labelled Evaluator are expected, so none is lost while the reads run.
    EXPECT_EQ(capture.records(QStringLiteral("Evaluator")).size(), 400);
}

} // namespace
