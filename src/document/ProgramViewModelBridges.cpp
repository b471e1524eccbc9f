/*
 * Lets evaluator threads ask the GUI for input through modal function sheets, blocking until the
 * sheet answers. installCallbacks wires each context callback through the callback guard to a
 * sheet method, and each sheet method goes through awaitSheet. awaitSheet posts a GUI step that
 * parks one request (tag, continuation, fail and clear actions) and raises the sheet. It then
 * waits on the calling thread until the continuation is resumed, the run's token stops it, or
 * m_lifetime is cancelled. On every outcome it posts cleanUpRequest with the request's tag, which
 * takes down only that request's sheet and payload.
 */
#include "document/ProgramViewModel.h"

#include "core/Post.h"

#include <chrono>
#include <condition_variable>

namespace quillmarsh {

namespace {

using namespace std::chrono_literals;

// The sheet stays up this long after it answered, so the user sees the result.
constexpr auto answeredSheetPause = 500ms;

std::mutex chatWriterMutex;
// Shared by every document: whichever writer was set last is the one any chat sheet uses.
std::function<void(const QString&)> chatInputContentWriter; // guarded by chatWriterMutex

EvaluationError userCanceled() { return EvaluationError::userCancel(QStringLiteral("user canceled")); }

// Sleeps unless one of the tokens is cancelled first.
void pauseUnlessCancelled(std::chrono::milliseconds duration, std::initializer_list<CancellationToken*> tokens) {
    struct Waker {
        std::mutex mutex;
        std::condition_variable cv;
        bool woken = false;
    };
    // Held through a shared pointer that each handler captures, so a handler that fires while this
    // function is leaving still touches a live mutex and flag.
    auto waker = std::make_shared<Waker>();
    QList<std::pair<CancellationToken*, int>> handlers;
    for (CancellationToken* token : tokens)
        if (token)
            handlers.append({token, token->addHandler([waker] {
                                 std::lock_guard lock(waker->mutex);
                                 waker->woken = true;
                                 waker->cv.notify_all();
                             })});
    {
        std::unique_lock lock(waker->mutex);
        // The predicate covers spurious wakeups and a notify that came before the wait started.
        waker->cv.wait_for(lock, duration, [&] { return waker->woken; });
    }
    // Removed on the way out, so a later cancellation does not reach a pause that has already
    // ended.
    for (const auto& [token, handler] : handlers)
        token->removeHandler(handler);
}

// Waits for the answer; the run's stop or the document's closing answer it with userCancel.
template <typename T>
T waitForAnswer(const Continuation<T>& continuation, CancellationToken* run, CancellationToken& lifetime) {
    // Removed on both the return and the throw path, so closing the document later does not fail a
    // continuation that has already answered.
    const int handler = lifetime.addHandler([continuation] { continuation.fail(userCanceled()); });
    try {
        T value = continuation.wait(run);
        lifetime.removeHandler(handler);
        return value;
    } catch (...) {
        lifetime.removeHandler(handler);
        throw;
    }
}

} // namespace

void ProgramViewModel::setChatInputContentWriter(std::function<void(const QString&)> writer) {
    std::lock_guard lock(chatWriterMutex);
    chatInputContentWriter = std::move(writer);
}

void ProgramViewModel::installCallbacks() {
    // The context may outlive this document (scripts hold it), so every
    // callback goes through the guard instead of a raw back pointer.
    const auto guard = m_callbackGuard;
    EvaluatorContext& context = *m_evaluatorContext;
    context.takePhoto = [guard] { return guard->call([](ProgramViewModel& vm) { return vm.takePhone(); }); };
    context.choosePhotos = [guard] { return guard->call([](ProgramViewModel& vm) { return vm.choosePhotos(); }); };
    context.getDownloadOutputURL = [guard] {
        return guard->call([](ProgramViewModel& vm) { return vm.getDownloadOutputURL(); });
    };
    context.showForm = [guard](const FormRecord& form) {
        return guard->call([&](ProgramViewModel& vm) { return vm.showForm(form); });
    };
    context.showTable = [guard](const TableRecord& table) {
        guard->call([&](ProgramViewModel& vm) { vm.showTable(table); });
    };
    context.showVNObservationConfirmer = [guard](double threshold) {
        guard->call([&](ProgramViewModel& vm) { vm.showVNObservationConfirmer(threshold); });
    };
    context.evalTalkToAssistantFunctionCallExpression = [guard](const QString& input) {
        guard->call([&](ProgramViewModel& vm) { vm.evalTalkToAssistantFunctionCallExpression(input); });
    };
    context.evalPencialKitFunctionCallExpression = [guard](const std::optional<QImage>& background) {
        return guard->call([&](ProgramViewModel& vm) { return vm.evalPencialKitFunctionCallExpression(background); });
    };
}

template <typename T>
T ProgramViewModel::awaitSheet(FunctionSheetType type, std::optional<Continuation<T>> ProgramViewModel::*field,
                               std::function<void()> beforeShown, std::function<void()> afterShown,
                               std::function<void()> cleanUpPayload, bool pauseAfterAnswer) {
    const Continuation<T> continuation;
    // Each request gets a fresh tag; with m_nextRequestTag at 4 this request is 5, and
    // cleanUpRequest acts only while tag 5 is the parked one.
    const quint64 tag = ++m_nextRequestTag;
    // Parked on the GUI thread in the same step that raises the sheet, so a
    // sheet never sees a request without its continuation and payload.
    post(this, [=, this] {
        if (continuation.isResumed())
            return; // stopped before it was shown
        // Only one request is parked at a time; a second is failed at once, and its later
        // cleanUpRequest meets another tag and does nothing.
        if (m_parked) {
            continuation.fail(EvaluationError::unknownError(QStringLiteral("another sheet request is pending")));
            return;
        }
        this->*field = continuation;
        // fail lets cancelParkedRequest answer from the GUI side; clear resets the continuation
        // field and the payload when cleanUpRequest runs.
        m_parked = ParkedRequest{tag, [continuation](const EvaluationError& error) { continuation.fail(error); },
                                 [this, field, cleanUpPayload] {
                                     this->*field = std::nullopt;
                                     if (cleanUpPayload)
                                         cleanUpPayload();
                                 }};
        // The payload is in place before setFunctionSheetType raises the sheet; afterShown runs
        // once the sheet type is set.
        if (beforeShown)
            beforeShown();
        setFunctionSheetType(type);
        if (afterShown)
            afterShown();
    });

    // Taken once, so the pause below heeds the same run token the wait did.
    const std::shared_ptr<CancellationToken> run = m_evaluatorContext->cancellation();
    try {
        T value = waitForAnswer(continuation, run.get(), m_lifetime);
        if (pauseAfterAnswer)
            pauseUnlessCancelled(answeredSheetPause, {run.get(), &m_lifetime});
        // Posted on the value, error and other-exception paths alike, so a parked request is never
        // left behind by its waiter.
        post(this, [this, tag] { cleanUpRequest(tag); });
        return value;
    } catch (const EvaluationError& error) {
        post(this, [this, tag] { cleanUpRequest(tag); });
        // A copy of our own: the caught object is shared with the thread that
        // answered, which may release it while the caller still reads it.
        throw EvaluationError(error);
    } catch (...) {
        post(this, [this, tag] { cleanUpRequest(tag); });
        throw;
    }
}

void ProgramViewModel::cleanUpRequest(quint64 tag) {
    if (!m_parked || m_parked->tag != tag)
        return;
    // Moved out before m_parked is reset, because resetting destroys the stored function; it runs
    // afterwards, when no request is parked any more.
    const auto clear = std::move(m_parked->clear);
    m_parked.reset();
    clear();
    setFunctionSheetType(std::nullopt);
}

void ProgramViewModel::cancelParkedRequest(const EvaluationError& error) {
    // Only answers the continuation; the sheet stays up until the waiting thread posts
    // cleanUpRequest for that tag.
    if (m_parked)
        m_parked->fail(error);
}

QList<QImage> ProgramViewModel::takePhone() {
    // true: the sheet stays up for answeredSheetPause after the answer, unless the run stops or
    // the document closes.
    return awaitSheet(FunctionSheetType::camera, &ProgramViewModel::m_takePhotoContinuation, {}, {}, {}, true);
}

QList<QImage> ProgramViewModel::choosePhotos() {
    return awaitSheet(FunctionSheetType::library, &ProgramViewModel::m_choosePhotosContinuation, {}, {}, {}, true);
}

void ProgramViewModel::evalTalkToAssistantFunctionCallExpression(const QString& input) {
    awaitSheet(
        FunctionSheetType::chat, &ProgramViewModel::m_talkToAssistantContinuation, {},
        [input] {
            // Copied under the lock and called outside it, so the writer runs without holding
            // chatWriterMutex and a concurrent setChatInputContentWriter does not wait on the
            // call.
            std::function<void(const QString&)> writer;
            {
                std::lock_guard lock(chatWriterMutex);
                writer = chatInputContentWriter;
            }
            if (writer)
                writer(input);
        },
        {}, true);
}

QUrl ProgramViewModel::getDownloadOutputURL() {
    return awaitSheet(FunctionSheetType::downloadOutput, &ProgramViewModel::m_downloadOutputContinuation, {}, {}, {},
                      true);
}

FormRecord ProgramViewModel::showForm(const FormRecord& form) {
    return awaitSheet(
        FunctionSheetType::form, &ProgramViewModel::m_showFormContinuation, [this, form] { m_pendingForm = form; }, {},
        [this] { m_pendingForm.reset(); }, true);
}

void ProgramViewModel::showTable(const TableRecord& table) {
    awaitSheet(
        FunctionSheetType::table, &ProgramViewModel::m_showTableContinuation, [this, table] { m_pendingTable = table; },
        {}, [this] { m_pendingTable.reset(); }, true);
}

void ProgramViewModel::showVNObservationConfirmer(double confidenceThreshold) {
    // The threshold is set only after the sheet type, and reset to 0.0 on clean-up.
    awaitSheet(
        FunctionSheetType::vnObservationConfirmer, &ProgramViewModel::m_showVNObservationConfirmerContinuation, {},
        [this, confidenceThreshold] { m_confidenceThreshold = confidenceThreshold; },
        [this] { m_confidenceThreshold = 0.0; }, true);
}

// false: the drawing sheet is taken down without the answered pause.
QImage ProgramViewModel::evalPencialKitFunctionCallExpression(const std::optional<QImage>&) {
    // The drawing sheet takes its background from the held outputs itself.
    return awaitSheet(FunctionSheetType::draw, &ProgramViewModel::m_drawThingsContinuation, {}, {}, {}, false);
}

} // namespace quillmarsh
