/*
 * Checks how ProgramViewModel starts, refuses, stops and ends runs: a memory check made before
 * analysis, the publishing and clearing of a failing block as runtimeError, reset during a waiting
 * sheet, one run at a time, and destruction mid-run. runToEnd starts a run and waits, with events
 * served, for its completion callback. answerSheets installs a handler that answers each sheet as
 * it comes up, so programs built from the camera, draw and print expressions run to the end
 * without a GUI. FakeMemory and a swapped VisionRuntime replace shared state for one test and put
 * the previous state back.
 */
#include "../DocumentTestSupport.h"

#include "core/MemoryInfo.h"
#include "document/ProgramViewModel.h"
#include "support/IdleVisionRuntime.h"
#include "support/TempCache.h"

#include <atomic>

using namespace quillmarsh;
using namespace quillmarsh::test;
using SheetType = ProgramViewModel::FunctionSheetType;

namespace {

// 2^32 bytes; the last check of the memory test shows this is exactly half of what
// MemoryInfo::fraction measures against.
constexpr quint64 fourGiB = quint64(1) << 32;

// The memory the run check measures, for the length of a test.
class FakeMemory {
public:
    // Installs a fixed measurement for this object's lifetime and keeps the previous one, which
    // the destructor restores even when an assertion ends the test early.
    explicit FakeMemory(quint64 bytes)
        : m_previous(MemoryInfo::shared().setMeasurement([bytes] { return bytes; })) {}
    ~FakeMemory() { MemoryInfo::shared().setMeasurement(m_previous); }

private:
    MemoryInfo::Measurement m_previous;
};

Expression camera() {
    Expression e;
    e.type = ASTType::cameraFunctionCallExpression;
    e.returnType = {TypeAnnotion(DataType::image)};
    return e;
}

// Takes and returns an image; evaluating it raises the draw sheet in these tests.
Expression draw() {
    Expression e;
    e.type = ASTType::evalPencialKitFunctionCallExpression;
    e.params = {TypeAnnotion(DataType::image)};
    e.returnType = {TypeAnnotion(DataType::image)};
    return e;
}

// Needs no sheet, so a program of only print runs to the end unattended.
Expression print() {
    Expression e;
    e.type = ASTType::printFunctionCallExpression;
    return e;
}

QImage redPicture() {
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    return image;
}

class RunControlTest : public ::testing::Test {
protected:
    // Starts a run and waits for its completion; the error it ended with, if any.
    std::optional<EvaluationError> runToEnd(ProgramViewModel& vm) {
        bool done = false;
        std::exception_ptr error;
        // run returns false only when a run is already going; a memory refusal is still accepted
        // and arrives through the callback as an error. The run has ended when the callback is
        // called, so isRunning is already false.
        EXPECT_TRUE(vm.run([&](std::exception_ptr e) {
            error = e;
            done = true;
            EXPECT_FALSE(vm.isRunning());
        }));
        // Completion is awaited with events served, for up to 30 s.
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 30000));
        if (!error)
            return std::nullopt;
        return toEvaluationError(error);
    }

    // A fake function sheet: `answer` is called whenever a sheet comes up.
    void answerSheets(ProgramViewModel& vm, std::function<void(SheetType)> answer) {
        // vm is the connection context, so the handler goes away with the document; the signal
        // also fires when a sheet goes down, and the empty type filters that out.
        QObject::connect(&vm, &ProgramViewModel::functionSheetTypeChanged, &vm, [&vm, answer] {
            if (auto type = vm.functionSheetType())
                answer(*type);
        });
    }

    TempCache m_cache;
};

TEST_F(RunControlTest, TheMemoryCheckLetsExactlyHalfTheBudgetRun) {
    struct Case {
        quint64 bytes;
        bool valid;
        const char* expected; // empty: the run succeeds
    };
    // At exactly fourGiB the run proceeds, at 4096 bytes more it is refused; the invalid program
    // refused for memory shows the memory check comes before analysis, while at fourGiB the same
    // program fails analysis instead.
    const QList<Case> cases{
        {fourGiB, true, ""},
        {fourGiB + 4096, true, "highMemoryUsage(\"Memory usage is too high to run\")"},
        {fourGiB + 4096, false, "highMemoryUsage(\"Memory usage is too high to run\")"}, // checked before the analysis
        {fourGiB, false, "invalidExpression(\"syntax error found\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        FakeMemory memory(c.bytes);
        ProgramViewModel vm(programOf({c.valid ? print() : invalidFirstBlock()}));
        const auto error = runToEnd(vm);
        EXPECT_EQ(error ? error->fullDescription() : QString(), QString::fromLatin1(c.expected));
        // Neither a memory refusal nor a failed analysis is recorded as a block's runtime error.
        EXPECT_FALSE(vm.runtimeError());
    }
    EXPECT_FLOAT_EQ(MemoryInfo::fraction(fourGiB), 0.5f);
}

// Gives back half a page of memory when its loaded models are let go.
class ReleasingVisionRuntime final : public test::IdleVisionRuntime {
public:
    // The measurement installed below reads this flag, so releasing models drops it from fourGiB +
    // 4096 to fourGiB.
    void releaseLoadedModels() override { released = true; }

    std::atomic<bool> released{false};
};

TEST_F(RunControlTest, ARunGoesAheadWhenLettingLoadedModelsGoBringsMemoryUnderHalf) {
    const auto previous = VisionRuntime::shared();
    const auto runtime = std::make_shared<ReleasingVisionRuntime>();
    VisionRuntime::setShared(runtime);
    // Over half on the first measurement and exactly half after release: the run succeeds only if
    // the check releases models and measures again.
    const auto before = MemoryInfo::shared().setMeasurement(
        [runtime]() -> quint64 { return runtime->released ? fourGiB : fourGiB + 4096; });
    ProgramViewModel vm(programOf({print()}));
    const auto error = runToEnd(vm);
    // Restored before the assertions so a failure cannot leave the fakes in place for later tests.
    MemoryInfo::shared().setMeasurement(before);
    VisionRuntime::setShared(previous);
    EXPECT_TRUE(runtime->released);
    // gtest builds the streamed message only on failure, so error is dereferenced only when it
    // holds a value.
    EXPECT_FALSE(error) << error->fullDescription().toStdString();
}

TEST_F(RunControlTest, AFailingBlockIsPublishedAndARefusalLeavesItAlone) {
    const Expression first = camera();
    const Expression second = draw();
    ProgramViewModel vm(programOf({first, second}));
    std::optional<Expression> runningAtDraw;
    bool refuseDrawing = true;
    // The camera sheet is always answered; the draw sheet records which block is running, then
    // refuses or answers according to refuseDrawing.
    answerSheets(vm, [&](SheetType type) {
        if (type == SheetType::camera) {
            vm.takePhotoContinuation()->resume({redPicture()});
        } else if (type == SheetType::draw) {
            runningAtDraw = vm.runningExpression();
            if (refuseDrawing)
                vm.drawThingsContinuation()->fail(EvaluationError::userCancel("drawing refused"));
            else
                vm.drawThingsContinuation()->resume(redPicture());
        }
    });

    const auto error = runToEnd(vm);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fullDescription(), "userCancel(\"drawing refused\")");
    ASSERT_TRUE(runningAtDraw);
    EXPECT_EQ(runningAtDraw->id, second.id);
    // runtimeError pairs the failing block, matched by id, with the same error the completion
    // received.
    ASSERT_TRUE(vm.runtimeError());
    EXPECT_EQ(vm.runtimeError()->first.id, second.id);
    EXPECT_EQ(vm.runtimeError()->second.fullDescription(), error->fullDescription());

    // A refused run does not touch it ...
    {
        // Refused for memory: the completion reports an error but the earlier runtimeError stays.
        FakeMemory memory(fourGiB + 4096);
        EXPECT_TRUE(runToEnd(vm));
        EXPECT_TRUE(vm.runtimeError());
    }
    // ... a run that gets going clears it.
    refuseDrawing = false;
    // A successful run clears runtimeError and leaves no running expression behind.
    EXPECT_FALSE(runToEnd(vm));
    EXPECT_FALSE(vm.runtimeError());
    EXPECT_FALSE(vm.runningExpression());
}

TEST_F(RunControlTest, ABlockDeletedDuringTheRunPublishesNothing) {
    const Expression first = camera();
    const Expression second = draw();
    ProgramViewModel vm(programOf({first, second}));
    bool deleteFirst = false;
    answerSheets(vm, [&](SheetType type) {
        if (type == SheetType::camera)
            vm.takePhotoContinuation()->resume({redPicture()});
        if (type != SheetType::draw)
            return;
        if (deleteFirst)
            vm.removeExpression(second, "addExpresion");
        vm.drawThingsContinuation()->fail(EvaluationError::unknownError("broken pen"));
    });
    // The first run publishes the failure; the second run clears it on start and publishes nothing
    // for the removed block, though its completion still carries the error.
    ASSERT_TRUE(runToEnd(vm));
    ASSERT_TRUE(vm.runtimeError());

    deleteFirst = true;
    const auto error = runToEnd(vm);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fullDescription(), "unknownError(\"broken pen\")");
    EXPECT_FALSE(vm.runtimeError());
}

TEST_F(RunControlTest, StopDuringAWaitingSheetEndsTheRunWithUserCancel) {
    ProgramViewModel vm(programOf({camera(), draw()}));
    bool stop = true;
    answerSheets(vm, [&](SheetType type) {
        // reset while the camera sheet waits stops the run; the other branches let the later run
        // finish.
        if (stop && type == SheetType::camera)
            vm.reset();
        else if (type == SheetType::camera)
            vm.takePhotoContinuation()->resume({redPicture()});
        else if (type == SheetType::draw)
            vm.drawThingsContinuation()->resume(redPicture());
    });

    const auto error = runToEnd(vm);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fullDescription(), "userCancel(\"user canceled\")");
    EXPECT_FALSE(vm.runtimeError()) << "a stopped run marks no block as failed";
    // The evaluator was reset once the run had unwound, before the completion.
    EXPECT_TRUE(vm.evaluator()->treePath().isEmpty());
    // The sheet's clean-up was queued before the run ended.
    EXPECT_FALSE(vm.functionSheetType());
    // The continuation is gone too, so nothing is left to answer the cancelled camera request.
    EXPECT_FALSE(vm.takePhotoContinuation());

    // The document runs again afterwards.
    stop = false;
    // With stop off, both sheets are answered and the run ends without error.
    EXPECT_FALSE(runToEnd(vm));
}

TEST_F(RunControlTest, ADocumentNeverRunsTwiceAtOnce) {
    ProgramViewModel vm(programOf({camera()}));
    bool done = false;
    // The camera block keeps the first run waiting, so it is still running when the second call is
    // made.
    ASSERT_TRUE(vm.run([&](std::exception_ptr) { done = true; }));
    EXPECT_TRUE(vm.isRunning());
    // The second call is refused with false, and its completion must never be called.
    EXPECT_FALSE(vm.run([](std::exception_ptr) { ADD_FAILURE() << "second run started"; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm.takePhotoContinuation().has_value(); }, 10000));
    vm.takePhotoContinuation()->resume({redPicture()});
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
}

TEST_F(RunControlTest, ResetWhileIdleResetsTheEvaluatorLater) {
    ProgramViewModel vm(programOf({print()}));
    // Leaves a tree path behind so the deferred evaluator reset can be observed.
    vm.evaluator()->pushTreePath("left over");
    vm.reset();
    EXPECT_FALSE(vm.evaluator()->treePath().isEmpty()); // not yet: it is queued
    EXPECT_TRUE(QTest::qWaitFor([&] { return vm.evaluator()->treePath().isEmpty(); }));
}

TEST_F(RunControlTest, ClosingTheDocumentDuringARunEndsIt) {
    auto vm = std::make_unique<ProgramViewModel>(programOf({camera()}));
    bool completed = false;
    ASSERT_TRUE(vm->run([&](std::exception_ptr) { completed = true; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return vm->takePhotoContinuation().has_value(); }, 10000));
    vm.reset(); // must not hang on the waiting block
    // Serves events briefly so that any completion queued by the destruction would have run before
    // the check.
    QTest::qWait(50);
    EXPECT_FALSE(completed); // the completion belongs to the closed document
}

} // namespace
