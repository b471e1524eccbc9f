#pragma once

#include "document/HeldOutputs.h"
#include "document/ProgramViewModel.h"
#include "sheets/CameraPicker.h"
#include "vision/ObservationReviewModel.h"

#include <QDialog>
#include <QPointer>
#include <functional>
#include <optional>

namespace quillmarsh {

// The window-modal sheet a running block asks for: it fills its document
// window, shows the content of its sheet type and answers the request the
// view model parked. Camera, library, folder, chat and drawing answers go to
// the continuation parked when they arrive; form, table and review answers to
// the one found when the content was built. Every request is answered once:
// later answers are ignored. Esc and the window's close button answer like
// the content's own cancel, except for the form, table and review, which
// close only through their buttons.
class FunctionSheet : public QDialog {
    Q_OBJECT
public:
    using FunctionSheetType = ProgramViewModel::FunctionSheetType;
    // The assistant chat's view; onDisappear must run when it goes away. It may
    // throw EvaluationError to refuse with a reason.
    using ChatViewFactory =
        std::function<QWidget*(ProgramViewModel* viewModel, std::function<void()> onDisappear, QWidget* parent)>;

    FunctionSheet(FunctionSheetType funcitonSheetType, ProgramViewModel* viewModel, QWidget* window);

    // Where camera pickers come from: the camera module, loaded when the first
    // camera sheet opens, unless a program that links the picker names it here.
    static void setCameraPickerFactory(CameraPicker::Factory factory);

    FunctionSheetType funcitonSheetType() const { return m_type; }
    ProgramViewModel* viewModel() const { return m_viewModel; }
    QWidget* content() const { return m_content; }

    // Shows the sheet, then fills it and starts its picker, if it has one.
    void present();
    // Takes the sheet down without answering (its request has ended). Closing
    // the sheet once the view model no longer shows its type does the same.
    void dismiss();

    // Whether a sheet of that type is shown: always, since a sheet that cannot
    // show its content ends its request with an error and closes.
    static bool opens(FunctionSheetType type);
    static void setChatViewFactory(ChatViewFactory factory);

    void resumeCamera(const std::optional<QImage>& image);
    // Nothing and no failure: the person cancelled.
    void resumeLibrary(const std::optional<QList<QImage>>& images,
                       const std::optional<EvaluationError>& failure = std::nullopt);
    void resumeFolder(const QList<QUrl>& urls);
    void resumeForm(const std::optional<EvaluationError>& error, const FormRecord& form);
    void resumeTable(const std::optional<EvaluationError>& error);
    void resumeConfirmer(const std::optional<EvaluationError>& error, const std::optional<ObservationLists>& lists);
    void resumeChat();
    void resumeDraw(const std::optional<QImage>& image, const std::optional<EvaluationError>& error);

public slots:
    void reject() override;

signals:
    // The content is built (on the first turn of the event loop after present()).
    void contentReady();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool requestEnded() const;
    void fill();
    QWidget* buildContent();
    QWidget* cameraContent();
    QWidget* formContent();
    QWidget* tableContent();
    QWidget* confirmerContent();
    QWidget* drawContent();
    QWidget* chatContent();
    // Shows the text instead of content and ends the request with an error at once.
    template <typename T>
    QWidget* unavailable(const QString& text, const std::optional<Continuation<T>>& continuation);
    QWidget* waitingLabel(const QString& text);
    void closeAfterError();
    void fillWindow();

    FunctionSheetType m_type;
    QPointer<ProgramViewModel> m_viewModel;
    QPointer<QWidget> m_window;
    QWidget* m_content = nullptr;
    bool m_dismissed = false;
    // Bound when the content is built (form, table, review).
    std::optional<Continuation<FormRecord>> m_formContinuation;
    std::optional<Continuation<Unit>> m_tableContinuation;
    std::optional<Continuation<Unit>> m_confirmerContinuation;
};

} // namespace quillmarsh
