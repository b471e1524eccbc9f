/*
 * The document model for one snippet. It keeps the Program under m_stateMutex, reads and writes
 * snippet files, and runs evaluation on worker threads whose results come back through post. Each
 * edit goes through writeChange, which applies a ProgramDelta and then publishProgram (signal,
 * fresh static analysis, preload check). Undoable edits push ProgramRestoreCommand steps that keep
 * only deltas; an edit made without a step, or on another stack, is composed into the steps next
 * to the live snippet by rebaseUndoSteps. The destructor cancels pending work, closes the callback
 * guard and joins both workers.
 */
#include "document/ProgramViewModel.h"

#include <QThreadPool>

#include "core/FileDescriptor.h"
#include "core/MemoryInfo.h"
#include "core/Post.h"
#include "core/ProgramJsonReader.h"
#include "document/DocumentFileError.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QUndoStack>
#include <QUuid>

namespace quillmarsh {

namespace {

// The whole file, with room after it for the document reader to parse in place.
QByteArray readWithPadding(QFile& file) {
    const qint64 size = file.size();
    // An empty, unsized or sequential file is read whole, with no extra room reserved.
    if (size <= 0 || file.isSequential())
        return file.readAll();
    QByteArray contents;
    contents.reserve(qsizetype(size) + ProgramJsonReader::kPadding);
    contents.resize(qsizetype(size));
    const qint64 read = file.read(contents.data(), size);
    // A failed read (-1) leaves an empty buffer; a short read keeps only the bytes it got.
    contents.resize(qsizetype(qMax<qint64>(read, 0)));
    // A full read that is not yet at the end means the file grew after size() was taken, so the
    // rest is appended.
    if (read == size && !file.atEnd())
        contents += file.readAll(); // the file grew meanwhile
    return contents;
}

// One undo or redo step: puts its snapshot back and keeps the change to the
// snippet it replaced, so that undo and redo alternate. It holds only a
// change: from the live snippet while it is the step next to it, otherwise
// from the snapshot of its neighbour nearer to the live snippet.
class ProgramRestoreCommand final : public QUndoCommand {
public:
    ProgramRestoreCommand(ProgramViewModel* viewModel, ProgramDelta toSnapshot, const QString& actionName)
        : QUndoCommand(actionName), m_viewModel(viewModel), m_toSnapshot(std::move(toSnapshot)) {}

    void undo() override { restore(); }
    // QUndoStack::push calls redo at once; the flag skips that first call, because the edit is
    // already live.
    void redo() override {
        // The edit itself was applied before the step was pushed.
        if (m_pushed)
            restore();
        m_pushed = true;
    }

    const ProgramViewModel* viewModel() const { return m_viewModel; }
    const ProgramDelta& toSnapshot() const { return m_toSnapshot; }
    // The live snippet was written without a step: `back` turns it into what it was.
    void rebase(const ProgramDelta& back) { m_toSnapshot = m_toSnapshot.after(back); }

private:
    // Applying the stored delta returns its inverse, which replaces it, so the next undo or redo
    // flips back. Once the view model is gone, the QPointer is null and the step does nothing.
    void restore() {
        if (m_viewModel)
            m_toSnapshot = m_viewModel->restoreProgram(m_toSnapshot);
    }

    QPointer<ProgramViewModel> m_viewModel;
    ProgramDelta m_toSnapshot;
    bool m_pushed = false;
};

// A change of one of the snippet's own text fields.
ProgramDelta fieldChange(std::optional<QString> ProgramDelta::*field, const QString& value) {
    ProgramDelta change;
    // Only the member named by `field` is set; the other fields stay empty, so applyTo leaves them
    // alone.
    change.*field = value;
    return change;
}

} // namespace

// Without a given stack, the model makes its own, parented to itself.
ProgramViewModel::ProgramViewModel(const Program& program, QUndoStack* undoStack, QObject* parent)
    : QObject(parent),
      m_program(program),
      m_processingInfo(std::make_shared<ProcessingInfo>()),
      m_undoStack(undoStack ? undoStack : new QUndoStack(this)),
      m_callbackGuard(std::make_shared<OwnerGuard<ProgramViewModel>>(this)) {
    m_evaluatorContext = EvaluatorContext::create(program.id, m_processingInfo);
    m_evaluator = std::make_shared<Evaluator>(m_evaluatorContext);
    // The handler captures `this`; the destructor clears it once the workers have been joined.
    m_evaluator->setTreePathChangeHandler([this](const QStringList&, const QStringList&) { scheduleForceUpdate(); });
    installCallbacks();
    // Analysed at construction, so staticAnalysisError is correct before the first edit.
    const StaticAnalysisResult analysis = StaticAnalyzer::analyze(program);
    {
        std::lock_guard lock(m_stateMutex);
        m_staticAnalysisError = analysis;
    }
    emit staticAnalysisErrorChanged();
}

ProgramViewModel::~ProgramViewModel() {
    // Wake every wait of this document, then let the workers unwind.
    m_lifetime.cancel();
    if (m_runCancellation)
        m_runCancellation->cancel();
    if (auto script = m_evaluatorContext->javascriptEvaluator)
        script->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
    cancelParkedRequest(EvaluationError::userCancel(QStringLiteral("user canceled")));
    m_processingInfo->cancelAllDownloads();
    // Once the guard is closed, callbacks still held elsewhere throw userCancel instead of
    // reaching this object; close() waits for calls already running.
    m_callbackGuard->close();
    // The joins come after every cancellation and after closing the guard, so workers blocked in
    // waits or callbacks can unwind instead of hanging the join.
    if (m_runThread.joinable())
        m_runThread.join();
    if (m_preloadThread.joinable())
        m_preloadThread.join();
    m_evaluator->setTreePathChangeHandler({});
}

// --- document file -------------------------------------------------------------

QString ProgramViewModel::programDocumentContentType() { return QStringLiteral("app.quillmarsh.snippet"); }

std::optional<QString> ProgramViewModel::preferredFilenameExtension() { return QStringLiteral("quillmarsh"); }

QStringList ProgramViewModel::readableContentTypes() {
    static const QStringList types{programDocumentContentType()};
    return types;
}

std::unique_ptr<ProgramViewModel> ProgramViewModel::newDocument() {
    Program program;
    // Ids are uppercase UUIDs without braces.
    program.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    program.type = ASTType::program;
    program.icon = QStringLiteral("brain.head.profile");
    program.title = QStringLiteral("New Snippet");
    program.description = QStringLiteral("Description");
    program.statements.clear();
    return std::make_unique<ProgramViewModel>(program);
}

std::unique_ptr<ProgramViewModel> ProgramViewModel::open(const QString& filePath) {
    const QFileInfo info(filePath);
    // A directory is reported as a corrupt file rather than a read failure.
    if (info.isDir())
        throw DocumentFileError(DocumentFileError::Code::fileReadCorruptFile, filePath);
    QFile file(filePath);
    // A missing path maps to noSuchFile and a permission error to noPermission; anything else is
    // fileReadUnknown.
    if (!file.open(QIODevice::ReadOnly)) {
        const auto code = !info.exists()                                ? DocumentFileError::Code::fileReadNoSuchFile
                          : file.error() == QFileDevice::PermissionsError ? DocumentFileError::Code::fileReadNoPermission
                                                                          : DocumentFileError::Code::fileReadUnknown;
        throw DocumentFileError(code, filePath, file.errorString());
    }
    const QByteArray contents = readWithPadding(file);
    if (file.error() != QFileDevice::NoError)
        throw DocumentFileError(DocumentFileError::Code::fileReadUnknown, filePath, file.errorString());
    return std::make_unique<ProgramViewModel>(Program::fromData(contents));
}

QByteArray ProgramViewModel::encodeProgram() const { return program().toData(); }

// QSaveFile writes to a temporary file and renames it over the target only on commit, so any throw
// before commit leaves the existing file as it was.
void ProgramViewModel::writeSnapshot(const QByteArray& snapshot, const QString& filePath) {
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        throw DocumentFileError(DocumentFileError::Code::fileWriteUnknown, filePath, file.errorString());
    // Through the descriptor: a write the disk cut short leaves a QSaveFile no error to tell.
    if (const int error = FileDescriptor::writeAll(file.handle(), snapshot.constData(), snapshot.size()))
        throw DocumentFileError(DocumentFileError::Code::fileWriteUnknown, filePath, FileDescriptor::writeFailure(error));
    if (!file.commit())
        throw DocumentFileError(DocumentFileError::Code::fileWriteUnknown, filePath, file.errorString());
}

// --- published state -----------------------------------------------------------

Program ProgramViewModel::program() const {
    // Returns a copy, taken under the lock, so callers on other threads never see a half-made
    // edit.
    std::lock_guard lock(m_stateMutex);
    return m_program;
}

void ProgramViewModel::setProgram(const Program& program) {
    ProgramDelta back;
    {
        std::lock_guard lock(m_stateMutex);
        // The delta runs from the new snippet back to the old one. Unless the two share one block
        // list, it holds a full list replacement. No undo step is made; the adjacent steps on
        // every stack are rebased instead.
        back = ProgramDelta::replacing(program, m_program);
        m_program = program;
    }
    rebaseUndoSteps(back);
    publishProgram();
}

ProgramDelta ProgramViewModel::writeChange(const ProgramDelta& change) {
    ProgramDelta back;
    {
        std::lock_guard lock(m_stateMutex);
        back = change.applyTo(m_program);
    }
    // Published after the lock is released: the mutex cannot be re-entered, and slots that call
    // program() would otherwise deadlock.
    publishProgram();
    return back;
}

void ProgramViewModel::publishProgram() {
    emit programChanged();
    // Analyses a copy, so the lock is held only while the result is stored.
    const StaticAnalysisResult analysis = StaticAnalyzer::analyze(program());
    {
        std::lock_guard lock(m_stateMutex);
        m_staticAnalysisError = analysis;
    }
    emit staticAnalysisErrorChanged();
    preloadIfModelsChanged();
}

StaticAnalysisResult ProgramViewModel::staticAnalysisError() const {
    std::lock_guard lock(m_stateMutex);
    return m_staticAnalysisError;
}

void ProgramViewModel::setRuntimeError(const RuntimeErrorResult& error) {
    m_runtimeError = error;
    // The stored error is marked as not coming from preload.
    m_runtimeErrorFromPreload = false;
    emit runtimeErrorChanged();
}

void ProgramViewModel::setFunctionSheetType(std::optional<FunctionSheetType> type) {
    m_functionSheetType = type;
    emit functionSheetTypeChanged();
}

std::optional<Expression> ProgramViewModel::runningExpression() const {
    const std::optional<Program> running = m_evaluator->program();
    if (!running)
        return std::nullopt;
    const QStringList path = m_evaluator->treePath();
    // An empty path looks up a placeholder id, so the lookup still runs and finds no block.
    const QString id = path.isEmpty() ? QStringLiteral("notexist") : path.last();
    if (const Expression* block = running->statement(id))
        return *block;
    return std::nullopt;
}

void ProgramViewModel::scheduleForceUpdate() {
    // Posted rather than called directly, since the evaluator may report path changes while a run
    // is under way.
    post(this, [this] { forceUpdate(); });
}

void ProgramViewModel::forceUpdate() {
    ++m_forceUpdateCounter;
    emit forceUpdateCounterChanged();
}

// --- undoable edits -------------------------------------------------------------

void ProgramViewModel::performUndoable(const QString& actionName, QUndoStack* undoManager,
                                       const std::function<ProgramDelta()>& mutation) {
    // The edit is written before any step exists; the step only records its inverse.
    ProgramDelta back = mutation();
    // Without a stack, every remembered stack's adjacent steps absorb the change.
    if (!undoManager) {
        rebaseUndoSteps(back);
        return;
    }
    // The recording stack is skipped: its new step holds `back` itself, and its previous top step
    // now lies behind the new step's snapshot.
    rebaseUndoSteps(back, undoManager);
    if (!m_stepStacks.contains(undoManager))
        m_stepStacks << undoManager;
    // push() calls redo, which ProgramRestoreCommand skips the first time.
    undoManager->push(new ProgramRestoreCommand(this, std::move(back), actionName));
}

ProgramDelta ProgramViewModel::restoreProgram(const ProgramDelta& change) { return writeChange(change); }

void ProgramViewModel::rebaseUndoSteps(const ProgramDelta& back, const QUndoStack* recordedOn) {
    // Stacks that have been destroyed meanwhile show up as null entries and are dropped here.
    m_stepStacks.removeAll(nullptr);
    const auto ownStep = [this](const QUndoCommand* command) {
        // Steps from other view models sharing the same stack are ignored.
        const auto* step = dynamic_cast<const ProgramRestoreCommand*>(command);
        return step && step->viewModel() == this ? const_cast<ProgramRestoreCommand*>(step) : nullptr;
    };
    // rebase runs `back` first, then the step's own delta. Example: a title changed from A to B
    // without a step, under an undo step that sets X, yields a delta that still ends with title X,
    // now starting from B.
    for (QUndoStack* stack : std::as_const(m_stepStacks)) {
        if (stack == recordedOn)
            continue;
        // The nearest undo step and the nearest redo step are the ones next to the live snippet.
        for (int i = stack->index() - 1; i >= 0; --i)
            if (auto* step = ownStep(stack->command(i))) {
                step->rebase(back);
                break;
            }
        for (int i = stack->index(); i < stack->count(); ++i)
            if (auto* step = ownStep(stack->command(i))) {
                step->rebase(back);
                break;
            }
    }
}

// Returns the first block with that id, or -1 if there is none.
int ProgramViewModel::indexOf(const QString& blockId) const {
    const Program current = program();
    for (int i = 0; i < current.statements.size(); ++i)
        if (current.statements[i].id == blockId)
            return i;
    return -1;
}

ProgramDelta ProgramViewModel::appendExpression(const Expression& expression) {
    ProgramDelta change;
    // The splice index equals the current length, so the block is appended at the end.
    change.splices << ProgramDelta::Splice{program().statements.size(), 0, {expression}};
    return writeChange(change);
}

ProgramDelta ProgramViewModel::replaceExpression(const Expression& expression) {
    const int index = indexOf(expression.id);
    // An unknown id writes nothing and returns an empty change.
    if (index < 0)
        return {};
    ProgramDelta change;
    change.splices << ProgramDelta::Splice{index, 1, {expression}};
    return writeChange(change);
}

ProgramDelta ProgramViewModel::swapStatements(int first, int second) {
    // Two writes, as the editor observes them: the first leaves the block twice.
    const Expression firstBlock = program().statements.at(first);
    const Expression secondBlock = program().statements.at(second);
    ProgramDelta change;
    // Example with [A,B], first 0, second 1: the first write gives [A,A] and the second gives
    // [B,A].
    change.splices << ProgramDelta::Splice{second, 1, {firstBlock}};
    const ProgramDelta firstBack = writeChange(change);
    change.splices = {ProgramDelta::Splice{first, 1, {secondBlock}}};
    // The combined inverse undoes the second write, then the first: [B,A] goes back to [A,A] and
    // then to [A,B].
    return firstBack.after(writeChange(change));
}

void ProgramViewModel::addExpression(const Expression& expression, const QString& actionName,
                                     QUndoStack* undoManager) {
    performUndoable(actionName, undoManager, [&] { return appendExpression(expression); });
}

void ProgramViewModel::updateExpression(const Expression& expression, const QString& actionName,
                                        QUndoStack* undoManager) {
    performUndoable(actionName, undoManager, [&] { return replaceExpression(expression); });
}

void ProgramViewModel::removeExpression(const Expression& expression, const QString& actionName,
                                        QUndoStack* undoManager) {
    performUndoable(actionName, undoManager, [&] {
        // From the last match backwards, so that each index still holds when its turn comes.
        const Program current = program();
        ProgramDelta change;
        // Every block carrying that id is removed, not only the first.
        for (qsizetype i = current.statements.size() - 1; i >= 0; --i)
            if (current.statements.at(i).id == expression.id)
                change.splices << ProgramDelta::Splice{i, 1, {}};
        return writeChange(change);
    });
}

void ProgramViewModel::updateIcon(const QString& icon, const QString& actionName, QUndoStack* undoManager) {
    performUndoable(actionName, undoManager, [&] { return writeChange(fieldChange(&ProgramDelta::icon, icon)); });
}

void ProgramViewModel::updateTitle(const QString& title, const QString& actionName, QUndoStack* undoManager) {
    performUndoable(actionName, undoManager, [&] { return writeChange(fieldChange(&ProgramDelta::title, title)); });
}

void ProgramViewModel::updateDescription(const QString& description, const QString& actionName,
                                         QUndoStack* undoManager) {
    performUndoable(actionName, undoManager, [&] { return writeChange(fieldChange(&ProgramDelta::description, description)); });
}

void ProgramViewModel::updateId(const QString& id, const QString& actionName, QUndoStack* undoManager) {
    // Republishing answers with the id the snippet has: no step that changes nothing.
    if (program().id == id)
        return;
    performUndoable(actionName, undoManager, [&] { return writeChange(fieldChange(&ProgramDelta::id, id)); });
}

void ProgramViewModel::moveUp(const Expression& expression, QUndoStack* undoManager) {
    const int index = indexOf(expression.id);
    // The first block, or an unknown id, is left where it is.
    if (index > 0)
        swapExpression(index, index - 1, undoManager);
}

void ProgramViewModel::moveDown(const Expression& expression, QUndoStack* undoManager) {
    const int index = indexOf(expression.id);
    // The last block, or an unknown id, is left where it is.
    if (index >= 0 && index < program().statements.size() - 1)
        swapExpression(index, index + 1, undoManager);
}

void ProgramViewModel::swapExpression(int first, int second, QUndoStack* undoManager) {
    const qsizetype count = program().statements.size();
    // Out-of-range indices make no step and write nothing.
    if (first < 0 || first >= count || second < 0 || second >= count)
        return;
    performUndoable(QStringLiteral("swapExpression"), undoManager, [&] { return swapStatements(first, second); });
}

// --- run control ------------------------------------------------------------------

bool ProgramViewModel::run(Completion completion) {
    // Returns false and starts nothing while a run is active.
    if (m_runActive)
        return false;
    // A finished but unjoined thread must be joined before the member is assigned again; assigning
    // to a joinable std::thread terminates the program.
    if (m_runThread.joinable())
        m_runThread.join();
    m_runActive = true;
    m_resetAfterRun = false;
    // Each run gets its own token, which is also given to the evaluator context so the evaluator
    // sees cancellation.
    m_runCancellation = std::make_shared<CancellationToken>();
    m_evaluatorContext->setCancellation(m_runCancellation);
    auto cancellation = m_runCancellation;
    startWorker(
        m_runThread, [this, cancellation] { performRun(*cancellation); },
        [this, completion = std::move(completion)](std::exception_ptr error) { finishRun(error, completion); });
    return true;
}

void ProgramViewModel::startWorker(std::thread& thread, std::function<void()> work,
                                   std::function<void(std::exception_ptr)> finish) {
    thread = std::thread([this, work = std::move(work), finish = std::move(finish)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            // Every exception is caught and passed to `finish`, so none escapes the thread, which
            // would terminate the process.
            error = std::current_exception();
        }
        // finish runs through post, not on the worker, so finishRun can join this same thread.
        post(this, [error, finish] { finish(error); });
    });
}

void ProgramViewModel::finishRun(std::exception_ptr error, const Completion& completion) {
    if (m_runThread.joinable())
        m_runThread.join();
    m_runActive = false;
    m_evaluatorContext->setCancellation(nullptr);
    // A reset asked for during the run is carried out only now, after the worker has ended.
    if (m_resetAfterRun) {
        m_resetAfterRun = false;
        m_evaluator->reset();
    }
    // The completion receives the run's exception, or a null pointer on success.
    if (completion)
        completion(error);
}

float ProgramViewModel::measuredMemoryFraction() {
    try {
        return MemoryInfo::shared().updateMemoryUsage();
    } catch (const EvaluationError&) {
        // If measuring fails, the last recorded fraction is used instead.
        return MemoryInfo::shared().progress();
    }
}

void ProgramViewModel::performRun(CancellationToken& cancellation) {
    // Preloading comes first; a cancel during it stops the run before any memory check.
    preload();
    cancellation.check();
    // Above half of memory, loaded models are released and the fraction measured again; the run is
    // refused only if it is still above 0.5.
    if (measuredMemoryFraction() > 0.5f) {
        // The models kept loaded for later runs are the first memory to give back.
        if (const auto runtime = VisionRuntime::shared())
            runtime->releaseLoadedModels();
        if (measuredMemoryFraction() > 0.5f)
            throw EvaluationError::highMemoryUsage(QStringLiteral("Memory usage is too high to run"));
    }
    // A snippet with a static analysis error never reaches the evaluator.
    if (staticAnalysisError())
        throw EvaluationError::invalidExpression(QStringLiteral("syntax error found"));
    // Any earlier runtime error is cleared, through a post, before evaluation starts.
    post(this, [this] {
        if (m_runtimeError)
            setRuntimeError(std::nullopt);
    });

    try {
        m_evaluator->evaluate(program());
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const QStringList path = m_evaluator->treePath();
        // Looked up in the snippet as it is now: a block deleted meanwhile publishes nothing.
        const Program current = program();
        // A run the person stopped ends without marking a block as failed.
        const Expression* block = path.isEmpty() || cancellation.isCancelled() ? nullptr : current.statement(path.last());
        // The failure is pinned to the last id in the tree path.
        if (block) {
            RuntimeErrorResult failure = std::make_pair(*block, toEvaluationError(error));
            post(this, [this, failure] { setRuntimeError(failure); });
        }
        // Rethrown so that startWorker hands the error to finishRun and the completion.
        throw;
    }
}

void ProgramViewModel::reset() {
    // With no run active, the reset is simply posted.
    if (!m_runActive) {
        post(this, [this] { m_evaluator->reset(); });
        return;
    }
    const EvaluationError canceled = EvaluationError::userCancel(QStringLiteral("user canceled"));
    // During a run, the flag defers the reset to finishRun; the cancels make the worker end soon.
    m_resetAfterRun = true;
    m_runCancellation->cancel();
    if (auto script = m_evaluatorContext->javascriptEvaluator)
        script->cancelPending(canceled);
    cancelParkedRequest(canceled);
}

void ProgramViewModel::unloadPipelines() {
    // Nothing is started when there is no cache or it is empty.
    const auto cache = m_processingInfo->stableDiffusionPipelineCache();
    if (!cache || cache->isEmpty())
        return;
    // Unloading waits for a generation in progress, so it never runs on the
    // calling (GUI) thread; the task holds the pipelines it unloads.
    QThreadPool::globalInstance()->start([pipelines = *cache] {
        // The task works on its own copy of the pipeline list, taken when it was started.
        for (const auto& pipeline : pipelines)
            if (pipeline)
                pipeline->unloadResources();
    });
}

} // namespace quillmarsh
