/*
 * Presents one function request of the running program as a window-modal dialog laid over the
 * program's window, and hands the user's answer to the continuation the view model holds for that
 * request. present opens the sheet and fills it on the next event-loop turn; fill builds the
 * content for the sheet type and starts any asynchronous picker. Each answer, cancel or failure
 * then passes through a resume method that resumes or fails the continuation, while reject and
 * Escape route to each type's own cancel. The request counts as ended once the view model's sheet
 * type differs from the sheet's, and dismiss closes and deletes the sheet once.
 */
#include "sheets/FunctionSheet.h"

#include "core/RuntimeModule.h"
#include "sheets/CameraPicker.h"
#include "sheets/DrawView.h"
#include "sheets/FileChooser.h"
#include "sheets/PhotoLibraryPicker.h"
#include "sheets/DialogInput.h"
#include "sheets/TableView.h"
#include "script/FormPresenter.h"
#include "script/TablePresenter.h"
#include "sheets/ObservationReviewSheet.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <mutex>

namespace quillmarsh {

namespace {

// Read and written under the mutex; currentChatFactory returns a copy, so the factory itself is
// called without the lock held.
std::mutex chatFactoryMutex;
FunctionSheet::ChatViewFactory chatFactory; // guarded by chatFactoryMutex

FunctionSheet::ChatViewFactory currentChatFactory() {
    std::lock_guard lock(chatFactoryMutex);
    return chatFactory;
}

// The cancel error given when the user backs out of a camera, library or drawing request.
EvaluationError userCanceled() { return EvaluationError::userCancel(QStringLiteral("user canceled")); }

// When set, used instead of loading the camera picker from its runtime module.
CameraPicker::Factory cameraPickerFactory = nullptr; // GUI thread only

} // namespace

void FunctionSheet::setCameraPickerFactory(CameraPicker::Factory factory) { cameraPickerFactory = factory; }

FunctionSheet::FunctionSheet(FunctionSheetType funcitonSheetType, ProgramViewModel* viewModel, QWidget* window)
    : QDialog(window), m_type(funcitonSheetType), m_viewModel(viewModel), m_window(window) {
    Q_ASSERT(viewModel);
    setObjectName(QStringLiteral("functionSheet"));
    setWindowModality(Qt::WindowModal);
    // Blocks input to the owning window only, and present opens it without waiting for an answer.
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Watching the window lets the sheet follow it when it moves or is resized.
    if (m_window)
        m_window->installEventFilter(this);
    fillWindow();
}

bool FunctionSheet::opens(FunctionSheetType) {
    // Every request gets its sheet: one without content answers it at once.
    return true;
}

void FunctionSheet::setChatViewFactory(ChatViewFactory factory) {
    std::lock_guard lock(chatFactoryMutex);
    chatFactory = std::move(factory);
}

void FunctionSheet::present() {
    open();
    // Filled on the next turn of the event loop: the step that raised the
    // sheet may still be storing what the content reads (the review's threshold).
    QTimer::singleShot(0, this, [this] {
        // Skipped if the sheet was dismissed, already filled, or its request ended before the
        // timer ran.
        if (!m_dismissed && !m_content && !requestEnded())
            fill();
    });
}

// Ended when the view model is gone or now shows a sheet of another type.
bool FunctionSheet::requestEnded() const { return !m_viewModel || m_viewModel->functionSheetType() != m_type; }

void FunctionSheet::fill() {
    m_content = buildContent();
    layout()->addWidget(m_content);
    SheetDialog::focusFirstField(m_content); // a form starts at its first field
    emit contentReady();
    QPointer<FunctionSheet> self(this);
    switch (m_type) {
    case FunctionSheetType::camera:
        // The picker comes from the camera module; without it the content is the error.
        if (m_content->metaObject()->indexOfMethod("start()") >= 0)
            QMetaObject::invokeMethod(m_content, "start");
        break;
    case FunctionSheetType::library: {
        // Without a running expression the limit passed is 0.
        const auto running = m_viewModel->runningExpression();
        auto* picker = new PhotoLibraryPicker(running ? running->imageSelectionLimit() : 0,
                                              [self](const std::optional<QList<QImage>>& images,
                                                     const std::optional<EvaluationError>& failure) {
                                                  // The picker may answer after the sheet is deleted;
                                                  // the QPointer turns that answer into nothing, as in
                                                  // the other callbacks here.
                                                  if (self)
                                                      self->resumeLibrary(images, failure);
                                              },
                                              this);
        picker->start();
        break;
    }
    case FunctionSheetType::downloadOutput:
        // The chosen folder, or an empty list on cancel, goes to resumeFolder.
        FileChooser::shared().chooseFolder(this, [self](const QList<QUrl>& urls) {
            if (self)
                self->resumeFolder(urls);
        });
        break;
    default:
        break;
    }
}

void FunctionSheet::dismiss() {
    // Runs at most once, however many paths lead here.
    if (m_dismissed)
        return;
    m_dismissed = true;
    // A closed chat still resumes its continuation, so the run goes on.
    if (m_type == FunctionSheetType::chat)
        resumeChat();
    QDialog::done(QDialog::Rejected);
    // Deleted on a later turn, after any handler that called dismiss has returned.
    deleteLater();
}

void FunctionSheet::reject() {
    // Closed because its request has ended: just go.
    if (requestEnded())
        return dismiss();
    // Esc or the window's close button: the content's own cancel.
    switch (m_type) {
    case FunctionSheetType::camera:
        resumeCamera(std::nullopt);
        break;
    case FunctionSheetType::library:
        resumeLibrary(std::nullopt);
        break;
    case FunctionSheetType::downloadOutput:
        resumeFolder({});
        break;
    case FunctionSheetType::draw:
        resumeDraw(std::nullopt, userCanceled());
        break;
    case FunctionSheetType::chat:
        resumeChat();
        break;
    case FunctionSheetType::form:
    case FunctionSheetType::table:
    case FunctionSheetType::vnObservationConfirmer:
        break; // only their Cancel and Submit / OK / Ok answer
    }
}

void FunctionSheet::keyPressEvent(QKeyEvent* event) {
    // Escape answers a form, a table or a review as its Cancel does; the
    // window's close button still leaves them to their own buttons.
    if (event->matches(QKeySequence::Cancel) && !requestEnded()) {
        // Each content type is tried in turn; one without a model falls through to QDialog, whose
        // Escape reaches reject, which does nothing for these types.
        if (auto* form = qobject_cast<DialogInput*>(m_content); form && form->model())
            return form->model()->cancel();
        if (auto* table = qobject_cast<TableView*>(m_content); table && table->model())
            return table->model()->cancel();
        if (auto* review = qobject_cast<ObservationReviewSheet*>(m_content); review && review->model())
            return review->escape();
    }
    QDialog::keyPressEvent(event);
}

bool FunctionSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        fillWindow();
    return QDialog::eventFilter(watched, event);
}

void FunctionSheet::fillWindow() {
    if (m_window) {
        // Takes the top-level window's geometry, so the sheet covers it, then keeps the sheet on
        // screen.
        setGeometry(m_window->window()->geometry());
        SheetDialog::keepOnScreen(this, m_window->window());
    } else
        resize(900, 700);
}

QWidget* FunctionSheet::buildContent() {
    QPointer<FunctionSheet> self(this);
    switch (m_type) {
    case FunctionSheetType::camera:
        return cameraContent();
    case FunctionSheetType::library:
        return waitingLabel(tr("Choose the pictures in the file dialog."));
    case FunctionSheetType::downloadOutput:
        return waitingLabel(tr("Choose the folder for the output files."));
    case FunctionSheetType::form:
        return formContent();
    case FunctionSheetType::table:
        return tableContent();
    case FunctionSheetType::vnObservationConfirmer:
        return confirmerContent();
    case FunctionSheetType::chat:
        return chatContent();
    case FunctionSheetType::draw:
        return drawContent();
    }
    // A blank widget for any value the switch does not name.
    return new QWidget;
}

QWidget* FunctionSheet::cameraContent() {
    QPointer<FunctionSheet> self(this);
    CameraPicker::Handler handler = [self](const std::optional<QImage>& image) {
        if (self)
            self->resumeCamera(image);
    };
    try {
        // An installed factory wins; otherwise the factory symbol is looked up in the camera
        // module.
        CameraPicker::Factory create = cameraPickerFactory;
        if (!create)
            create = reinterpret_cast<CameraPicker::Factory>(RuntimeModule::resolve(
                QStringLiteral("camera"), QString::fromLatin1(CameraPicker::moduleFileName), CameraPicker::factorySymbol));
        return create(std::move(handler));
    } catch (const EvaluationError& error) {
        // If loading fails, the photo request is failed with the message and the message is shown.
        return unavailable(error.message(), m_viewModel ? m_viewModel->takePhotoContinuation() : std::nullopt);
    }
}

QWidget* FunctionSheet::waitingLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("sheetMessage"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 15px; background: %2;")
                             .arg(Palette::color(QStringLiteral("SecondaryTextColor")).name(),
                                  Palette::color(QStringLiteral("ListBackground")).name()));
    return label;
}

template <typename T>
QWidget* FunctionSheet::unavailable(const QString& text, const std::optional<Continuation<T>>& continuation) {
    // Nothing here can answer the request: end it now rather than leave the run waiting.
    if (continuation)
        continuation->fail(EvaluationError::unknownError(text));
    // Also clears the sheet type on a later turn, which ends the request.
    closeAfterError();
    return waitingLabel(text);
}

void FunctionSheet::closeAfterError() {
    QPointer<ProgramViewModel> viewModel = m_viewModel;
    const FunctionSheetType type = m_type;
    // Deferred and tied to the view model, so it runs after the current step and not at all once
    // the view model is gone; a sheet of another type set meanwhile is left alone.
    QTimer::singleShot(0, viewModel, [viewModel, type] {
        if (viewModel && viewModel->functionSheetType() == type)
            viewModel->setFunctionSheetType(std::nullopt);
    });
}

QWidget* FunctionSheet::formContent() {
    const auto form = m_viewModel->pendingForm();
    // Kept on the sheet so resumeForm can answer once the form is submitted.
    m_formContinuation = m_viewModel->showFormContinuation();
    // Missing either piece fails the continuation, when there is one, instead of showing an empty
    // form.
    if (!form || !m_formContinuation)
        return unavailable(tr("Form is not set"), m_formContinuation);
    auto* presenter = new FormPresenter(*form, this);
    QPointer<FunctionSheet> self(this);
    presenter->setOnSubmit([self](std::optional<EvaluationError> error, const FormRecord& submitted) {
        if (self)
            self->resumeForm(error, submitted);
    });
    return new DialogInput(presenter);
}

QWidget* FunctionSheet::tableContent() {
    const auto table = m_viewModel->pendingTable();
    m_tableContinuation = m_viewModel->showTableContinuation();
    if (!table || !m_tableContinuation)
        return unavailable(tr("Table is not set"), m_tableContinuation);
    QPointer<FunctionSheet> self(this);
    auto* presenter = new TablePresenter(*table, [self](std::optional<EvaluationError> error) {
        if (self)
            self->resumeTable(error);
    }, this);
    return new TableView(presenter);
}

QWidget* FunctionSheet::confirmerContent() {
    m_confirmerContinuation = m_viewModel->showVNObservationConfirmerContinuation();
    const auto continuation = m_confirmerContinuation;
    if (!continuation)
        return unavailable(tr("Result is not able to preview"), continuation);
    ConfirmerItems items;
    try {
        // The review's images and observations are read from the evaluator's held outputs.
        items = HeldOutputs::confirmerItems(m_viewModel->evaluator()->holding(), m_viewModel->runningExpression());
    } catch (const EvaluationError& error) {
        // The run learns why the review could not be shown.
        continuation->fail(error);
        closeAfterError();
        return waitingLabel(tr("Result is not able to preview"));
    }
    QPointer<FunctionSheet> self(this);
    auto* model = new ObservationReviewModel(
        items.images, items.observations, m_viewModel->confidenceThreshold(),
        [self](std::optional<EvaluationError> error, std::optional<ObservationLists> lists) {
            if (self)
                self->resumeConfirmer(error, lists);
        },
        0, this);
    auto* view = new ObservationReviewSheet(model);
    // The review picks folders through the same shared chooser as output downloads.
    view->setFolderPicker([](QWidget* parent, std::function<void(QList<QUrl>)> done) {
        FileChooser::shared().chooseFolder(parent, std::move(done));
    });
    return view;
}

QWidget* FunctionSheet::drawContent() {
    DrawViewModel::Options options;
    const QList<QImage> held = HeldOutputs::heldImages(m_viewModel->evaluator()->holding());
    // Only the first held image becomes the background; with none the canvas starts without one.
    if (!held.isEmpty())
        options.background = held.first();
    QPointer<FunctionSheet> self(this);
    auto* model = new DrawViewModel(options, [self](std::optional<QImage> image, std::optional<EvaluationError> error) {
        if (self)
            self->resumeDraw(image, error);
    }, this);
    return new DrawView(model);
}

QWidget* FunctionSheet::chatContent() {
    const ChatViewFactory factory = currentChatFactory();
    QPointer<FunctionSheet> self(this);
    QWidget* view = nullptr;
    try {
        // With no factory installed the view stays null, which ends in the unavailable message
        // below.
        view = factory ? factory(m_viewModel, [self] {
            if (self)
                self->resumeChat();
        }, this) : nullptr;
    } catch (const EvaluationError& e) {
        // The chat cannot open here (one is open elsewhere): say why.
        return unavailable(e.message(), m_viewModel->talkToAssistantContinuation());
    }
    return view ? view : unavailable(tr("Chat is not available"), m_viewModel->talkToAssistantContinuation());
}

void FunctionSheet::resumeCamera(const std::optional<QImage>& image) {
    // Nothing is answered if the view model or its continuation is gone.
    if (const auto continuation = m_viewModel ? m_viewModel->takePhotoContinuation() : std::nullopt) {
        if (image)
            continuation->resume({*image});
        else
            continuation->fail(userCanceled());
    }
}

void FunctionSheet::resumeLibrary(const std::optional<QList<QImage>>& images,
                                  const std::optional<EvaluationError>& failure) {
    if (const auto continuation = m_viewModel ? m_viewModel->choosePhotosContinuation() : std::nullopt) {
        if (images)
            continuation->resume(*images);
        else
            continuation->fail(failure ? *failure : userCanceled());
    }
}

void FunctionSheet::resumeFolder(const QList<QUrl>& urls) {
    if (const auto continuation = m_viewModel ? m_viewModel->downloadOutputContinuation() : std::nullopt) {
        // An empty list means the folder dialog was cancelled.
        if (urls.isEmpty())
            continuation->fail(EvaluationError::userCancel(QStringLiteral("no folder is provided")));
        else
            continuation->resume(urls.first());
    }
}

void FunctionSheet::resumeForm(const std::optional<EvaluationError>& error, const FormRecord& form) {
    if (!m_formContinuation)
        return;
    if (!error) {
        m_formContinuation->resume(form);
        return;
    }
    // A submitted error fails the form; the sheet type is cleared only when fail returns true.
    if (m_formContinuation->fail(*error) && m_viewModel)
        m_viewModel->setFunctionSheetType(std::nullopt);
}

void FunctionSheet::resumeTable(const std::optional<EvaluationError>& error) {
    if (!m_tableContinuation)
        return;
    if (!error) {
        m_tableContinuation->resume(Unit{});
        return;
    }
    if (m_tableContinuation->fail(*error) && m_viewModel)
        m_viewModel->setFunctionSheetType(std::nullopt);
}

void FunctionSheet::resumeConfirmer(const std::optional<EvaluationError>& error,
                                    const std::optional<ObservationLists>& lists) {
    // Answers at most once, even if the review reports again after being resumed.
    if (!m_confirmerContinuation || m_confirmerContinuation->isResumed() || !m_viewModel)
        return;
    // Confirmed lists are merged into the held outputs before the answer, whether or not an error
    // came with them.
    if (lists) {
        const auto evaluator = m_viewModel->evaluator();
        try {
            evaluator->setHolding(HeldOutputs::mergeConfirmedObservations(evaluator->holding(), *lists));
        } catch (const EvaluationError&) {
            // A layout the merge cannot read keeps the held outputs as they were.
        }
    }
    if (!error) {
        m_confirmerContinuation->resume(Unit{});
        return;
    }
    if (m_confirmerContinuation->fail(*error))
        m_viewModel->setFunctionSheetType(std::nullopt);
}

void FunctionSheet::resumeChat() {
    // A chat always resumes and never fails, whether it ended by its own close or the sheet's.
    if (const auto continuation = m_viewModel ? m_viewModel->talkToAssistantContinuation() : std::nullopt)
        continuation->resume(Unit{});
}

void FunctionSheet::resumeDraw(const std::optional<QImage>& image, const std::optional<EvaluationError>& error) {
    if (const auto continuation = m_viewModel ? m_viewModel->drawThingsContinuation() : std::nullopt) {
        // An image wins over an error; with neither, the run fails with a generic error.
        if (image)
            continuation->resume(*image);
        else if (error)
            continuation->fail(*error);
        else
            continuation->fail(EvaluationError::unknownError(QStringLiteral("error in returning image")));
    }
}

} // namespace quillmarsh
