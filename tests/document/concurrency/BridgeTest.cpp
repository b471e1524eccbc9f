/*
 * Drives each blocking sheet request of ProgramViewModel from a worker thread, the way a running
 * block calls it, while the test thread acts as the GUI. The test thread waits for
 * functionSheetType to show the expected sheet, then answers through that sheet's continuation
 * with resume or fail. Request owns the worker thread and keeps either the returned value or the
 * EvaluationError it threw. The tests pin down when a sheet comes down, which answer wins, how an
 * extra or orphaned request is refused, and what per-sheet state is visible while the sheet is up.
 */
#include "../DocumentTestSupport.h"

#include "document/ProgramViewModel.h"

#include <chrono>

using namespace quillmarsh;
using namespace quillmarsh::test;
using SheetType = ProgramViewModel::FunctionSheetType;

namespace {

// Images compare by content, so calls with the same colour give equal images and a different
// colour gives one that can be told apart.
QImage picture(QRgb color = 0xff0000ff) {
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// A bridge call on a worker thread, as a running block makes it.
template <typename T>
class Request {
public:
    // The worker starts inside the initializer; m_thread is declared last, so the mutex, optionals
    // and flag it touches are already constructed when it runs.
    explicit Request(std::function<T()> call)
        : m_thread([this, call] {
              try {
                  T value = call();
                  std::lock_guard lock(m_mutex);
                  m_value = std::move(value);
              } catch (const EvaluationError& e) {
                  std::lock_guard lock(m_mutex);
                  m_error = e;
              }
              // Set only after the outcome is stored under the lock, so a reader that sees m_done
              // also sees m_value or m_error.
              m_done = true;
          }) {}
    // Joins a worker that finish never saw finish, so the std::thread is not destroyed while
    // joinable.
    ~Request() {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Waits (serving GUI events) for the outcome.
    bool finish() {
        // qWaitFor keeps the event loop turning, which lets the view model raise the sheet and
        // deliver work queued to this thread; after 10 s it gives up and leaves the join to the
        // destructor.
        const bool done = QTest::qWaitFor([this] { return m_done.load(); }, 10000);
        if (done)
            m_thread.join();
        return done;
    }
    // Returns a copy taken under the lock, so the worker cannot be writing the field at the same
    // moment.
    std::optional<T> value() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    std::optional<EvaluationError> error() const {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<T> m_value;
    std::optional<EvaluationError> m_error;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Polls, serving events, for up to 10 s until the given sheet type is current.
bool sheetUp(ProgramViewModel& vm, SheetType type) {
    return QTest::qWaitFor([&] { return vm.functionSheetType() == type; }, 10000);
}

class BridgeTest : public ::testing::Test {
protected:
    // Each test gets a fresh view model over an empty Program.
    ProgramViewModel vm{Program{}};
};

TEST_F(BridgeTest, AnAnsweredSheetStaysUpForAMomentThenGoesDown) {
    Request<QList<QImage>> request([&] { return vm.takePhone(); });
    ASSERT_TRUE(sheetUp(vm, SheetType::camera));
    ASSERT_TRUE(vm.takePhotoContinuation());

    const auto answered = std::chrono::steady_clock::now();
    // Only the first answer counts: resume reports true for it and false for the second, whose
    // different colour must not reach the block.
    EXPECT_TRUE(vm.takePhotoContinuation()->resume({picture()}));
    EXPECT_FALSE(vm.takePhotoContinuation()->resume({picture(0xff00ff00)})); // a second capture is ignored
    // The sheet is still up right after the answer, and the call returns no earlier than 500 ms
    // after it.
    EXPECT_EQ(vm.functionSheetType(), SheetType::camera);
    ASSERT_TRUE(request.finish());
    EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(500));
    ASSERT_TRUE(request.value());
    EXPECT_EQ(*request.value(), QList<QImage>{picture()});

    // Only after the call has returned does the sheet clear and the continuation disappear.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm.functionSheetType(); }));
    EXPECT_FALSE(vm.takePhotoContinuation());
}

TEST_F(BridgeTest, AnErrorTakesTheSheetDownAndReachesTheBlock) {
    Request<QList<QImage>> request([&] { return vm.choosePhotos(); });
    ASSERT_TRUE(sheetUp(vm, SheetType::library));
    // fail hands the error to the waiting worker, where Request catches it as an EvaluationError.
    vm.choosePhotosContinuation()->fail(EvaluationError::userCancel("user canceled"));
    ASSERT_TRUE(request.finish());
    ASSERT_TRUE(request.error());
    EXPECT_EQ(request.error()->fullDescription(), "userCancel(\"user canceled\")");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm.functionSheetType(); }));
    EXPECT_FALSE(vm.choosePhotosContinuation());
}

TEST_F(BridgeTest, EachKindRaisesItsSheetAndReturnsItsAnswer) {
    // Each request waits for its own sheet type before answering, so the draw answer is only given
    // once the draw sheet is current.
    Request<QUrl> folder([&] { return vm.getDownloadOutputURL(); });
    ASSERT_TRUE(sheetUp(vm, SheetType::downloadOutput));
    vm.downloadOutputContinuation()->resume(QUrl::fromLocalFile("/tmp/out"));
    ASSERT_TRUE(folder.finish());
    EXPECT_EQ(folder.value(), QUrl::fromLocalFile("/tmp/out"));

    Request<QImage> drawing([&] { return vm.evalPencialKitFunctionCallExpression(picture()); });
    ASSERT_TRUE(sheetUp(vm, SheetType::draw));
    vm.drawThingsContinuation()->resume(picture(0xff00ff00));
    ASSERT_TRUE(drawing.finish());
    EXPECT_EQ(drawing.value(), picture(0xff00ff00));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm.functionSheetType(); }));
}

TEST_F(BridgeTest, TheFormIsHeldWhileItsSheetIsUpAndTheFilledFormReturns) {
    FormRecord form;
    form.id = "form";
    form.title = "Who";
    FormRecord filled = form;
    filled.title = "filled";
    std::optional<FormRecord> heldWhenShown;
    // Answers synchronously inside the change signal, so pendingForm is read at the moment the
    // form sheet becomes current, before any answer exists.
    QObject::connect(&vm, &ProgramViewModel::functionSheetTypeChanged, &vm, [&] {
        if (vm.functionSheetType() == SheetType::form) {
            heldWhenShown = vm.pendingForm();
            vm.showFormContinuation()->resume(filled);
        }
    });
    // Through the context's callback, as the script runtime calls it.
    auto context = vm.evaluatorContext();
    // No sheetUp wait is needed here because the connected handler answers as soon as the sheet
    // appears.
    Request<FormRecord> request([&] { return context->showForm(form); });
    ASSERT_TRUE(request.finish());
    EXPECT_EQ(heldWhenShown, form);
    EXPECT_EQ(request.value(), filled);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm.functionSheetType(); }));
    // The held form and the continuation are both cleared once the sheet has gone down.
    EXPECT_FALSE(vm.pendingForm());
    EXPECT_FALSE(vm.showFormContinuation());
}

TEST_F(BridgeTest, ASecondRequestWhileOneIsPendingIsAnsweredAtOnce) {
    TableRecord table;
    table.title = "first";
    Request<Unit> first([&] {
        vm.showTable(table);
        return Unit{};
    });
    ASSERT_TRUE(sheetUp(vm, SheetType::table));
    // Issued while the table sheet is up; it fails at once with unknownError instead of blocking.
    Request<FormRecord> second([&] { return vm.showForm(FormRecord{}); });
    ASSERT_TRUE(second.finish());
    ASSERT_TRUE(second.error());
    EXPECT_EQ(second.error()->fullDescription(), "unknownError(\"another sheet request is pending\")");

    // The first request is untouched and still answerable.
    EXPECT_EQ(vm.functionSheetType(), SheetType::table);
    EXPECT_EQ(vm.pendingTable()->title, "first");
    EXPECT_FALSE(vm.pendingForm());
    // The first call still completes without error once answered.
    vm.showTableContinuation()->resume(Unit{});
    ASSERT_TRUE(first.finish());
    EXPECT_FALSE(first.error());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm.functionSheetType(); }));
    EXPECT_FALSE(vm.pendingTable());
}

TEST_F(BridgeTest, TheReviewSeesItsThresholdAndTheChatItsText) {
    QStringList chatInputs;
    // The writer is static, so it is cleared after the chat request; otherwise it would keep a
    // lambda over this test's locals.
    ProgramViewModel::setChatInputContentWriter([&](const QString& text) {
        EXPECT_EQ(vm.functionSheetType(), SheetType::chat); // written after the sheet is up
        chatInputs << text;
    });
    Request<Unit> chat([&] {
        vm.evalTalkToAssistantFunctionCallExpression("hello assistant");
        return Unit{};
    });
    ASSERT_TRUE(sheetUp(vm, SheetType::chat));
    EXPECT_EQ(chatInputs, QStringList{"hello assistant"});
    vm.talkToAssistantContinuation()->resume(Unit{});
    ASSERT_TRUE(chat.finish());
    ProgramViewModel::setChatInputContentWriter({});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm.functionSheetType(); }));

    Request<Unit> review([&] {
        vm.showVNObservationConfirmer(0.7);
        return Unit{};
    });
    ASSERT_TRUE(sheetUp(vm, SheetType::vnObservationConfirmer));
    // The threshold is visible only while the sheet is up and is back to 0.0 once it is gone.
    EXPECT_EQ(vm.confidenceThreshold(), 0.7);
    vm.showVNObservationConfirmerContinuation()->resume(Unit{});
    ASSERT_TRUE(review.finish());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !vm.functionSheetType(); }));
    EXPECT_EQ(vm.confidenceThreshold(), 0.0);
}

TEST_F(BridgeTest, ClosingTheDocumentAnswersAWaitingRequest) {
    // Held by unique_ptr so the document can be destroyed while the worker is still blocked inside
    // it.
    auto doc = std::make_unique<ProgramViewModel>(Program{});
    auto context = doc->evaluatorContext();
    Request<QList<QImage>> request([&] { return context->takePhoto(); });
    ASSERT_TRUE(sheetUp(*doc, SheetType::camera));
    // Destroying the document answers the pending camera request with userCancel.
    doc.reset();
    ASSERT_TRUE(request.finish());
    ASSERT_TRUE(request.error());
    EXPECT_EQ(request.error()->fullDescription(), "userCancel(\"user canceled\")");

    // The context outlives the document: its callbacks now refuse at once.
    EXPECT_THROW(context->takePhoto(), EvaluationError);
}

} // namespace
