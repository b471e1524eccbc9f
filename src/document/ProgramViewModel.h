#pragma once

#include "core/CommonUtility.h"
#include "core/Continuation.h"
#include "core/EvaluationError.h"
#include "core/Evaluator.h"
#include "core/EvaluatorContext.h"
#include "core/FormRecord.h"
#include "core/ProcessingInfo.h"
#include "core/Program.h"
#include "core/StaticAnalyzer.h"
#include "core/TableRecord.h"
#include "document/OwnerGuard.h"
#include "document/ProgramDelta.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

class QUndoStack;

namespace quillmarsh {

class Logger;

// The "Program" log: a document's runs and the screens that show them.
const Logger& programLogger();

// The block that failed in the last run, with its error.
using RuntimeErrorResult = std::optional<std::pair<Expression, EvaluationError>>;

// The document of one open snippet: owns the snippet, its processing state,
// evaluator context and evaluator; edits the snippet undoably, runs and stops
// it on a run worker thread, preloads its models, and turns the blocks'
// requests for the user into sheets.
//
// Lives on the GUI thread: every published field is written there. The
// bridges, preload() and the run body are called on worker threads.
class ProgramViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(quillmarsh::Program program READ program WRITE setProgram NOTIFY programChanged)
    // staticAnalysisError and runtimeError are published through their signals
    // only: their types have no equality, which a Qt property needs.
    Q_PROPERTY(std::optional<quillmarsh::ProgramViewModel::FunctionSheetType> functionSheetType READ
                   functionSheetType NOTIFY functionSheetTypeChanged)
    Q_PROPERTY(qint64 forceUpdateCounter READ forceUpdateCounter NOTIFY forceUpdateCounterChanged)

public:
    // The sheet a running block asks for.
    enum class FunctionSheetType { camera, library, form, table, downloadOutput, vnObservationConfirmer, chat, draw };
    Q_ENUM(FunctionSheetType)

    // Outcome of a run or preload started from the GUI thread: null on success.
    using Completion = std::function<void(std::exception_ptr error)>;

    // `undoStack`: the window's stack; without one the document keeps its own.
    explicit ProgramViewModel(const Program& program, QUndoStack* undoStack = nullptr, QObject* parent = nullptr);
    ~ProgramViewModel() override;

    // --- document file -----------------------------------------------------
    static QString programDocumentContentType();
    // The file name extension of snippet documents, without the dot.
    static std::optional<QString> preferredFilenameExtension();
    static QStringList readableContentTypes();
    // A fresh snippet: new upper-case UUID, "brain.head.profile", "New Snippet", "Description".
    static std::unique_ptr<ProgramViewModel> newDocument();
    // Throws DocumentFileError (fileReadCorruptFile for a folder) or the
    // snippet's DecodingError, unchanged.
    static std::unique_ptr<ProgramViewModel> open(const QString& filePath);
    // The compact JSON of the snippet; throws the snippet's EncodingError.
    QByteArray encodeProgram() const;
    QByteArray snapshot() const { return encodeProgram(); }
    // Replaces the file atomically; any thread. Throws DocumentFileError fileWriteUnknown.
    static void writeSnapshot(const QByteArray& snapshot, const QString& filePath);
    void save(const QString& filePath) const { writeSnapshot(snapshot(), filePath); }

    // --- published state (GUI thread; program() may be read from any thread) --
    Program program() const;
    // Stores the snippet, then re-runs the analysis; both are announced.
    void setProgram(const Program& program);
    StaticAnalysisResult staticAnalysisError() const;
    RuntimeErrorResult runtimeError() const { return m_runtimeError; }
    std::optional<FunctionSheetType> functionSheetType() const { return m_functionSheetType; }
    qint64 forceUpdateCounter() const { return m_forceUpdateCounter; }
    std::shared_ptr<ProcessingInfo> processingInfo() const { return m_processingInfo; }
    std::shared_ptr<EvaluatorContext> evaluatorContext() const { return m_evaluatorContext; }
    std::shared_ptr<Evaluator> evaluator() const { return m_evaluator; }
    QUndoStack* undoStack() const { return m_undoStack; }

    // The top-level block running now, if any.
    std::optional<Expression> runningExpression() const;
    // The evaluator's tree-path handler: bumps the counter on the GUI thread.
    void scheduleForceUpdate();
    void forceUpdate();

    // --- undoable edits (GUI thread) ------------------------------------------
    void addExpression(const Expression& expression, const QString& actionName, QUndoStack* undoManager = nullptr);
    void updateExpression(const Expression& expression, const QString& actionName,
                          QUndoStack* undoManager = nullptr);
    void removeExpression(const Expression& expression, const QString& actionName,
                          QUndoStack* undoManager = nullptr);
    void updateIcon(const QString& icon, const QString& actionName, QUndoStack* undoManager = nullptr);
    void updateTitle(const QString& title, const QString& actionName, QUndoStack* undoManager = nullptr);
    void updateDescription(const QString& description, const QString& actionName,
                           QUndoStack* undoManager = nullptr);
    void updateId(const QString& id, const QString& actionName, QUndoStack* undoManager = nullptr);
    void moveUp(const Expression& expression, QUndoStack* undoManager = nullptr);
    void moveDown(const Expression& expression, QUndoStack* undoManager = nullptr);
    void swapExpression(int first, int second, QUndoStack* undoManager = nullptr);
    // The handler of every undo and redo step: writes the step's change into
    // the snippet (published and re-analysed) and returns the change back.
    ProgramDelta restoreProgram(const ProgramDelta& change);

    // --- run control ------------------------------------------------------------
    // Starts a run on a worker thread and returns at once: preload, memory and
    // analysis checks, then the evaluator. `completion` gets the outcome on the
    // GUI thread. Returns false, and runs nothing, while a run is active.
    bool run(Completion completion = {});
    bool isRunning() const { return m_runActive; }
    // The stop action: cancels an active run (waiting sheets and the pending
    // script end with userCancel) and resets the evaluator once the run has
    // unwound; when idle, resets the evaluator later on the GUI thread.
    void reset();
    // Releases the resources of the cached image generation pipelines; they stay cached.
    void unloadPipelines();

    // --- preloading ---------------------------------------------------------
    // Downloads and prepares the model files of the snippet's model blocks;
    // blocks the calling worker thread (never the GUI thread). Preloads of one
    // document run one after another.
    void preload();
    // preload() on a worker thread; `completion` on the GUI thread. False while one is running.
    // Once started, a later edit that changes the snippet's model URLs preloads
    // again with the same completion (after the running preload, if any).
    bool startPreload(Completion completion = {});

    // --- bridges (worker threads; block until the sheet answers) -----------------
    QList<QImage> takePhone();
    QList<QImage> choosePhotos();
    void evalTalkToAssistantFunctionCallExpression(const QString& input);
    QUrl getDownloadOutputURL();
    FormRecord showForm(const FormRecord& form);
    void showTable(const TableRecord& table);
    void showVNObservationConfirmer(double confidenceThreshold);
    QImage evalPencialKitFunctionCallExpression(const std::optional<QImage>& background);

    // --- what the function sheet reads and answers (GUI thread) ---------------
    // The parked request of each kind; resume or fail it once (later answers are ignored).
    std::optional<Continuation<QList<QImage>>> takePhotoContinuation() const { return m_takePhotoContinuation; }
    std::optional<Continuation<QList<QImage>>> choosePhotosContinuation() const { return m_choosePhotosContinuation; }
    std::optional<Continuation<QUrl>> downloadOutputContinuation() const { return m_downloadOutputContinuation; }
    std::optional<Continuation<Unit>> talkToAssistantContinuation() const { return m_talkToAssistantContinuation; }
    std::optional<Continuation<QImage>> drawThingsContinuation() const { return m_drawThingsContinuation; }
    std::optional<Continuation<FormRecord>> showFormContinuation() const { return m_showFormContinuation; }
    std::optional<Continuation<Unit>> showTableContinuation() const { return m_showTableContinuation; }
    std::optional<Continuation<Unit>> showVNObservationConfirmerContinuation() const {
        return m_showVNObservationConfirmerContinuation;
    }
    std::optional<FormRecord> pendingForm() const { return m_pendingForm; }
    std::optional<TableRecord> pendingTable() const { return m_pendingTable; }
    double confidenceThreshold() const { return m_confidenceThreshold; }
    // Sheets that close on an error take themselves down at once.
    void setFunctionSheetType(std::optional<FunctionSheetType> type);

    // Where the talk-to-assistant bridge writes the block's text for the chat
    // input field (the chat client installs it); process-wide.
    static void setChatInputContentWriter(std::function<void(const QString&)> writer);

signals:
    void programChanged();
    void staticAnalysisErrorChanged();
    void runtimeErrorChanged();
    void functionSheetTypeChanged();
    void forceUpdateCounterChanged();

private:
    // The one request a sheet is up for; the tag tells a clean-up whether it is still its own.
    struct ParkedRequest {
        quint64 tag = 0;
        std::function<void(const EvaluationError&)> fail;
        std::function<void()> clear; // empties the continuation field and the payload
    };

    void installCallbacks();
    void setRuntimeError(const RuntimeErrorResult& error);

    // `mutation` writes the edit and returns the change that takes it back,
    // which becomes the undo step.
    void performUndoable(const QString& actionName, QUndoStack* undoManager,
                         const std::function<ProgramDelta()>& mutation);
    // Applies the change in place, publishes and re-analyses; returns the change back.
    ProgramDelta writeChange(const ProgramDelta& change);
    void publishProgram();
    // A write no step records: the steps next to the live snippet keep
    // pointing at their snapshots (on every stack but `recordedOn`).
    void rebaseUndoSteps(const ProgramDelta& back, const QUndoStack* recordedOn = nullptr);
    ProgramDelta appendExpression(const Expression& expression);
    ProgramDelta replaceExpression(const Expression& expression);
    ProgramDelta swapStatements(int first, int second);
    int indexOf(const QString& blockId) const;

    // Runs `work` on a new thread; `finish` gets its outcome on the GUI thread.
    void startWorker(std::thread& thread, std::function<void()> work, std::function<void(std::exception_ptr)> finish);
    void performRun(CancellationToken& cancellation);
    void finishRun(std::exception_ptr error, const Completion& completion);
    static float measuredMemoryFraction();

    // Preloading and preparation (ProgramViewModelPreload.cpp).
    // What one model's download left for the preparation.
    struct ModelDownload {
        QString url;
        std::optional<EvaluationError> error;
        bool stopped = false; // the person stopped the downloads
        // A local file copied now: what it was when the copy began, to be kept
        // with the prepared entry.
        QByteArray sourceStamp;
    };
    QStringList modelUrls() const;
    void preloadIfModelsChanged();
    // `stop` is the preload's: the person's stop cancels it.
    ModelDownload preloadModel(const Expression& block, const std::shared_ptr<CancellationToken>& stop);
    // With the cache entry held: fetches the block's model unless the entry
    // holds it already; the stamp of the local file copied, if one was.
    QByteArray fetchModel(const Expression& block, const QString& entryPath,
                          const std::shared_ptr<CancellationToken>& stop);
    // `working` names the block whose model is being prepared, for its failure.
    void prepareModels(const QList<Expression>& blocks, const QHash<QString, QByteArray>& sourceStamps,
                       std::optional<Expression>& working, const std::shared_ptr<CancellationToken>& stop);
    // True when the entry was prepared now (not found prepared).
    bool prepareCacheEntry(const Expression& block, QByteArray sourceStamp,
                           const std::shared_ptr<CancellationToken>& stop);
    void loadPipeline(const Expression& block, bool entryPreparedNow, const CancellationToken& stop);
    // A model that failed to preload is shown at its block, as a run's error
    // is; a later preload that succeeds takes it away again.
    void publishPreloadFailure(const Expression& block, const EvaluationError& error);
    void clearPreloadFailure();

    // Bridges (ProgramViewModelBridges.cpp).
    template <typename T>
    T awaitSheet(FunctionSheetType type, std::optional<Continuation<T>> ProgramViewModel::*field,
                 std::function<void()> beforeShown, std::function<void()> afterShown,
                 std::function<void()> cleanUpPayload, bool pauseAfterAnswer);
    void cleanUpRequest(quint64 tag);
    void cancelParkedRequest(const EvaluationError& error);

    mutable std::mutex m_stateMutex; // m_program, m_staticAnalysisError
    Program m_program;
    StaticAnalysisResult m_staticAnalysisError;

    RuntimeErrorResult m_runtimeError;
    bool m_runtimeErrorFromPreload = false;
    std::optional<FunctionSheetType> m_functionSheetType;
    qint64 m_forceUpdateCounter = 0;

    std::shared_ptr<ProcessingInfo> m_processingInfo;
    std::shared_ptr<EvaluatorContext> m_evaluatorContext;
    std::shared_ptr<Evaluator> m_evaluator;
    QUndoStack* m_undoStack = nullptr;
    QList<QPointer<QUndoStack>> m_stepStacks; // stacks holding this document's undo steps

    // Parked requests: written on the GUI thread only.
    std::optional<Continuation<QList<QImage>>> m_takePhotoContinuation;
    std::optional<Continuation<QList<QImage>>> m_choosePhotosContinuation;
    std::optional<Continuation<QUrl>> m_downloadOutputContinuation;
    std::optional<Continuation<Unit>> m_talkToAssistantContinuation;
    std::optional<Continuation<QImage>> m_drawThingsContinuation;
    std::optional<FormRecord> m_pendingForm;
    std::optional<Continuation<FormRecord>> m_showFormContinuation;
    std::optional<TableRecord> m_pendingTable;
    std::optional<Continuation<Unit>> m_showTableContinuation;
    std::optional<Continuation<Unit>> m_showVNObservationConfirmerContinuation;
    double m_confidenceThreshold = 0.0;
    std::optional<ParkedRequest> m_parked;
    std::atomic<quint64> m_nextRequestTag{0};

    // Run and preload workers: started, joined and flagged on the GUI thread.
    bool m_runActive = false;
    bool m_resetAfterRun = false;
    std::shared_ptr<CancellationToken> m_runCancellation;
    std::thread m_runThread;
    bool m_preloadActive = false;
    bool m_preloadAgain = false;
    std::optional<QStringList> m_preloadedUrls; // set once startPreload was called
    Completion m_preloadCompletion;
    std::thread m_preloadThread;
    std::mutex m_preloadMutex; // one preload at a time

    // Cancelled when the document closes: wakes every wait of its bridges.
    CancellationToken m_lifetime;
    std::shared_ptr<OwnerGuard<ProgramViewModel>> m_callbackGuard;
};

} // namespace quillmarsh
