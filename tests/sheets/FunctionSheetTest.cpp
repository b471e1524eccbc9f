/*
 * Checks the round trip from a bridge call made on a worker thread to a FunctionSheet on the GUI
 * thread and back. Each test starts a Request whose thread calls a ProgramViewModel method that
 * blocks until the sheet answers. Meanwhile the fixture's FunctionSheetPresenter, parented to a
 * shown main window, opens a sheet whose content is a form, table, drawing, review, camera or
 * chooser view. The GUI thread waits with QTest::qWaitFor so events keep running, then presses
 * buttons or keys and checks the returned value or error text. It also checks that both the
 * presenter's sheet and the view model's sheet type are cleared. FakeChooser, installed as the
 * shared FileChooser, answers file and folder requests from lists the test sets.
 */
#include "sheets/DrawView.h"
#include "sheets/DrawingCanvas.h"
#include "sheets/FileChooser.h"
#include "sheets/FunctionSheet.h"
#include "sheets/FunctionSheetPresenter.h"
#include "sheets/DialogInput.h"
#include "script/JavascriptEvaluator.h"
#include "sheets/TableView.h"
#include "sheets/ObservationReviewSheet.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QCameraDevice>
#include <QMediaDevices>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace quillmarsh;
using Type = ProgramViewModel::FunctionSheetType;

namespace {

// A bridge call made from a worker thread, as a running block makes it.
class Request {
public:
    // The thread starts as soon as the constructor runs. m_thread is declared last so that m_stop,
    // m_error and m_done exist before the thread body touches them.
    Request(std::shared_ptr<CancellationToken> stop, std::function<void()> call)
        : m_stop(std::move(stop)), m_thread([this, call] {
              try {
                  call();
              } catch (const EvaluationError& e) {
                  // m_error is written before m_done is set, so reading it after done() returns
                  // true sees the stored error.
                  m_error = e;
              }
              m_done = true;
          }) {}
    // If the call is still waiting on a sheet, the shared token is cancelled so the call can end
    // before join; a finished call is joined without cancelling.
    ~Request() {
        if (!m_done)
            m_stop->cancel();
        m_thread.join();
    }
    bool done() const { return m_done; }
    // qWaitFor keeps processing events while it waits, which the sheet needs since it lives on the
    // GUI thread; with a timeout of 0, this reports the current state.
    bool waitDone(int ms = 5000) { return QTest::qWaitFor([this] { return done(); }, ms); }
    // An empty string means the call returned without an EvaluationError.
    QString errorText() const { return m_error ? m_error->fullDescription() : QString(); }

private:
    std::shared_ptr<CancellationToken> m_stop;
    std::optional<EvaluationError> m_error;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Answers from a list set by the test; a chooser that is never answered keeps its callback.
class FakeChooser : public FileChooser {
public:
    std::optional<QStringList> files;
    std::optional<QList<QUrl>> folders;
    std::function<void(QStringList)> pendingFiles;
    // With files set, the callback runs at once inside the call; otherwise it is kept in
    // pendingFiles, so a test can see that a chooser is open and answer it later.
    void chooseImageFiles(QWidget*, const QString&, std::function<void(QStringList)> done) override {
        if (files)
            done(*files);
        else
            pendingFiles = std::move(done);
    }
    // With folders unset, done is never called and nothing is kept, so the folder sheet stays
    // open; an empty list set by the test is still passed on.
    void chooseFolder(QWidget*, std::function<void(QList<QUrl>)> done) override {
        if (folders)
            done(*folders);
    }
};

QImage filledImage(QSize size, QColor color) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// One empty text field under the title "Who", so the navigation bar and its submit button are
// shown.
FormRecord nameForm() {
    FormItemRecord item{QStringLiteral("n"), QStringLiteral("name"), InputFieldType::text(QStringLiteral("Name")),
                      QString(), false};
    return FormRecord{QStringLiteral("f"), QStringLiteral("form"), QStringLiteral("Who"),
                    {FormSectionRecord{QStringLiteral("s"), QStringLiteral("s"), {}, {}, {item}}}};
}

// Only confidence varies between observations; the bounding box is the same for all of them.
std::shared_ptr<RecognizedObjectObservation> object(float confidence) {
    auto o = std::make_shared<RecognizedObjectObservation>();
    o->confidence = confidence;
    o->boundingBox = QRectF(0.1, 0.1, 0.5, 0.5);
    return o;
}

class FunctionSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        viewModel = std::make_unique<ProgramViewModel>(Program());
        // Installing the fixture's token in the evaluator context lets a Request destructor's
        // cancel reach calls made through the view model.
        viewModel->evaluatorContext()->setCancellation(stop);
        window.resize(900, 700);
        window.show();
        presenter = new FunctionSheetPresenter(viewModel.get(), &window);
        chooser = std::make_shared<FakeChooser>();
        // Every chooser request in these tests goes to this fake until TearDown clears it, so
        // later tests do not inherit it.
        FileChooser::setShared(chooser);
    }
    void TearDown() override { FileChooser::setShared(nullptr); }

    FunctionSheet* waitForSheet(Type type) {
        // Both the sheet and its content are awaited, because content can arrive after the sheet
        // itself; on timeout, the sheet returned may be null.
        const bool shown =
            QTest::qWaitFor([&] { return presenter->sheet() && presenter->sheet()->content(); }, 5000);
        EXPECT_TRUE(shown);
        FunctionSheet* sheet = presenter->sheet();
        if (sheet) {
            EXPECT_EQ(sheet->funcitonSheetType(), type);
        }
        return sheet;
    }
    bool waitForNoSheet(int ms = 5000) {
        // Done only when both the presenter has dropped its sheet and the view model no longer
        // reports a sheet type.
        return QTest::qWaitFor([&] { return !presenter->sheet() && !viewModel->functionSheetType(); }, ms);
    }
    template <typename T>
    T* content(FunctionSheet* sheet) {
        return sheet ? qobject_cast<T*>(sheet->content()) : nullptr;
    }
    static void click(QWidget* root, const char* name) {
        auto* button = root->findChild<QPushButton*>(QLatin1String(name));
        // A failed ASSERT here returns only from this helper, so the click is skipped and the
        // calling test carries on.
        ASSERT_TRUE(button) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    std::shared_ptr<CancellationToken> stop = std::make_shared<CancellationToken>();
    QMainWindow window;
    std::unique_ptr<ProgramViewModel> viewModel;
    FunctionSheetPresenter* presenter = nullptr;
    std::shared_ptr<FakeChooser> chooser;
};

} // namespace

TEST_F(FunctionSheetTest, SubmittedFormReachesTheRunAndTheSheetStaysUpBriefly) {
    FormRecord answer;
    Request request(stop, [&] { answer = viewModel->showForm(nameForm()); });
    FunctionSheet* sheet = waitForSheet(Type::form);
    auto* dialog = content<DialogInput>(sheet);
    ASSERT_TRUE(dialog);
    // The sheet is window-modal and puts the focus on the form's first line edit.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->focusWidget(), dialog->findChild<QLineEdit*>()) << "a form starts at its first field";
    QTest::keyClicks(dialog->findChild<QLineEdit*>(), QStringLiteral("Ada"));
    QElapsedTimer clock;
    clock.start();
    click(dialog, "submitBarButton");
    click(dialog, "submitButton"); // a second press changes nothing
    ASSERT_TRUE(request.waitDone());
    EXPECT_TRUE(request.errorText().isEmpty());
    EXPECT_EQ(answer.sections[0].items[0].val, QStringLiteral("Ada"));
    ASSERT_TRUE(waitForNoSheet());
    // After a successful submit, the sheet stays up for at least about 450 ms before closing; the
    // clock started just before the press.
    EXPECT_GE(clock.elapsed(), 450);
    EXPECT_FALSE(viewModel->pendingForm());
}

TEST_F(FunctionSheetTest, CancelledFormFailsTheRunAndClosesAtOnce) {
    Request request(stop, [&] { viewModel->showForm(nameForm()); });
    FunctionSheet* sheet = waitForSheet(Type::form);
    click(content<DialogInput>(sheet), "cancelButton");
    // This is checked right after the click, with no waiting, so the sheet type must be cleared
    // within the cancel itself.
    EXPECT_FALSE(viewModel->functionSheetType()); // no pause after an error
    ASSERT_TRUE(request.waitDone());
    EXPECT_EQ(request.errorText(), QStringLiteral("userCancel(\"the user canceled form submission\")"));
    EXPECT_TRUE(waitForNoSheet());
}

TEST_F(FunctionSheetTest, TableAnswersOkOrCancel) {
    const std::pair<const char*, QString> cases[] = {
        {"okButton", QString()}, {"cancelButton", QStringLiteral("userCancel(\"user clicked cancel in table view\")")}};
    // An empty expected text stands for success (OK); Cancel ends the run with a userCancel error.
    for (const auto& [button, expected] : cases) {
        TableRecord table;
        table.title = QStringLiteral("T");
        Request request(stop, [&] { viewModel->showTable(table); });
        FunctionSheet* sheet = waitForSheet(Type::table);
        ASSERT_TRUE(content<TableView>(sheet));
        click(sheet->content(), button);
        ASSERT_TRUE(request.waitDone());
        EXPECT_EQ(request.errorText(), expected);
        ASSERT_TRUE(waitForNoSheet());
        // pendingTable is polled, since it can clear after the sheet is gone.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !viewModel->pendingTable(); }, 2000));
    }
}

TEST_F(FunctionSheetTest, EscapeCancelsFormTableAndReviewAsTheirCancelDoes) {
    // With nothing held, the review sheet opens instead of failing on the held outputs' layout.
    viewModel->evaluator()->setHolding({});
    FormRecord untitled = nameForm();
    untitled.title.clear(); // no bar, so no Cancel button shown
    struct Case {
        Type type;
        std::function<void()> call;
        QString escape; // what Escape answers; empty: it leaves the sheet to its buttons
    };
    const Case cases[] = {
        {Type::form, [&] { viewModel->showForm(nameForm()); },
         QStringLiteral("userCancel(\"the user canceled form submission\")")},
        {Type::form, [&] { viewModel->showForm(untitled); },
         QStringLiteral("userCancel(\"the user canceled form submission\")")},
        {Type::table, [&] { viewModel->showTable(TableRecord()); },
         QStringLiteral("userCancel(\"user clicked cancel in table view\")")},
        {Type::vnObservationConfirmer, [&] { viewModel->showVNObservationConfirmer(0.5); },
         QStringLiteral("userCancel(\"user clicked cancel in confirmer view\")")},
    };
    for (const Case& c : cases) {
        // Labels any failure with the numeric sheet type of the case that produced it.
        SCOPED_TRACE(int(c.type));
        Request request(stop, c.call);
        FunctionSheet* sheet = waitForSheet(c.type);
        // Once what the key or the close posted has run, the sheet still stands
        // and nothing was answered.
        const auto stillAsks = [&] {
            // Runs the events queued by the close or key press before checking, so a queued cancel
            // would have had its chance to answer.
            QCoreApplication::processEvents();
            ASSERT_EQ(presenter->sheet(), sheet);
            EXPECT_TRUE(sheet->isVisible());
            EXPECT_FALSE(request.done());
        };
        // The window's close button leaves each of them to its own buttons.
        sheet->close();
        // The ASSERT inside stillAsks only leaves the lambda; ASSERT_NO_FATAL_FAILURE makes that
        // failure stop the test.
        ASSERT_NO_FATAL_FAILURE(stillAsks());
        // Escape from wherever the focus is in the sheet.
        QWidget* focus = sheet->focusWidget() ? sheet->focusWidget() : sheet;
        // The key goes to the focused widget, as a person's key press would. The untitled form has
        // no bar Cancel button, and Escape still cancels it.
        QTest::keyClick(focus, Qt::Key_Escape);
        if (c.escape.isEmpty()) {
            ASSERT_NO_FATAL_FAILURE(stillAsks());
            click(sheet->content(), "cancelButton");
        }
        ASSERT_TRUE(request.waitDone());
        if (!c.escape.isEmpty()) {
            EXPECT_EQ(request.errorText(), c.escape);
        }
        EXPECT_TRUE(waitForNoSheet());
    }
}

TEST_F(FunctionSheetTest, EscapeOrCloseCancelsFolderAndDrawingSheets) {
    struct Case {
        Type type;
        std::function<void()> call;
        QString expected;
    };
    // The folder sheet stays open because chooser->folders is unset, and the drawing sheet waits
    // on its own buttons; both therefore need Escape or close to end.
    const Case cases[] = {
        {Type::downloadOutput, [&] { viewModel->getDownloadOutputURL(); },
         QStringLiteral("userCancel(\"no folder is provided\")")},
        {Type::draw, [&] { viewModel->evalPencialKitFunctionCallExpression(std::nullopt); },
         QStringLiteral("userCancel(\"user canceled\")")},
    };
    for (const Case& k : cases) {
        for (bool byEscape : {true, false}) {
            // Each pass has its own Request, which is joined when it goes out of scope at the end
            // of the inner loop.
            Request request(stop, k.call);
            FunctionSheet* sheet = waitForSheet(k.type);
            if (byEscape)
                QTest::keyClick(sheet, Qt::Key_Escape);
            else
                sheet->close();
            ASSERT_TRUE(request.waitDone());
            EXPECT_EQ(request.errorText(), k.expected);
            EXPECT_TRUE(waitForNoSheet());
        }
    }
}

TEST_F(FunctionSheetTest, FolderSheetAnswersWithTheFirstFolder) {
    // With two folders chosen, only the first one is returned.
    chooser->folders = QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/a")),
                                   QUrl::fromLocalFile(QStringLiteral("/tmp/b"))};
    QUrl folder;
    Request request(stop, [&] { folder = viewModel->getDownloadOutputURL(); });
    // The chooser answers synchronously, so the request ends without the test touching any sheet.
    ASSERT_TRUE(request.waitDone());
    EXPECT_EQ(folder, QUrl::fromLocalFile(QStringLiteral("/tmp/a")));
    // An empty list is passed on rather than ignored, and it ends the run as a user cancel.
    chooser->folders = QList<QUrl>{};
    Request cancelled(stop, [&] { viewModel->getDownloadOutputURL(); });
    ASSERT_TRUE(cancelled.waitDone());
    EXPECT_EQ(cancelled.errorText(), QStringLiteral("userCancel(\"no folder is provided\")"));
}

TEST_F(FunctionSheetTest, LibrarySheetDeliversPicturesInTheOrderChosen) {
    QTemporaryDir dir;
    const QString wide = dir.filePath(QStringLiteral("wide.png")), tall = dir.filePath(QStringLiteral("tall.png"));
    filledImage({30, 10}, Qt::red).save(wide);
    filledImage({10, 30}, Qt::blue).save(tall);
    const QString broken = dir.filePath(QStringLiteral("broken.png"));
    // Opening for write creates an empty file, which no image reader can decode.
    QFile(broken).open(QIODevice::WriteOnly);

    // Chosen in the order tall then wide, and the images must come back in that order: first
    // 10×30, then 30×10.
    chooser->files = QStringList{tall, wide};
    QList<QImage> images;
    Request request(stop, [&] { images = viewModel->choosePhotos(); });
    ASSERT_TRUE(request.waitDone());
    ASSERT_EQ(images.size(), 2);
    EXPECT_EQ(images[0].size(), QSize(10, 30));
    EXPECT_EQ(images[1].size(), QSize(30, 10));
    ASSERT_TRUE(waitForNoSheet());

    // Cancelled: a user cancel; a picture that cannot be read: an error naming it.
    const QList<std::pair<QStringList, QString>> endings{
        {QStringList{}, QStringLiteral("userCancel(\"user canceled\")")},
        {QStringList{wide, broken},
         QStringLiteral("unknownError(\"cannot read the picture broken.png: Unsupported image format\")")}};
    // An empty list is a cancel, while one unreadable file fails the whole call and names that
    // file.
    for (const auto& [files, ending] : endings) {
        chooser->files = files;
        Request failing(stop, [&] { viewModel->choosePhotos(); });
        ASSERT_TRUE(failing.waitDone());
        EXPECT_EQ(failing.errorText(), ending);
        ASSERT_TRUE(waitForNoSheet());
    }
}

TEST_F(FunctionSheetTest, CameraWithoutADeviceSaysSoUntilThePersonCancels) {
    // The test needs the no-device message, so it is skipped when any video input exists.
    if (!QMediaDevices::videoInputs().isEmpty())
        GTEST_SKIP() << "a camera is present";
    FunctionSheet::setCameraPickerFactory(&quillmarshCreateCameraPicker);
    Request request(stop, [&] { viewModel->takePhone(); });
    FunctionSheet* sheet = waitForSheet(Type::camera);
    auto* message = sheet->findChild<QLabel*>(QStringLiteral("cameraMessage"));
    ASSERT_TRUE(message);
    // Gives the picker time to find no device and show its message.
    QTest::qWait(100);
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text(), QStringLiteral("No camera is available."));
    // Checked without waiting: the run must still be blocked on the sheet.
    EXPECT_FALSE(request.waitDone(0)) << "the run waits for the person";
    click(sheet->content(), "cancelButton");
    ASSERT_TRUE(request.waitDone());
    EXPECT_EQ(request.errorText(), QStringLiteral("userCancel(\"user canceled\")"));
    EXPECT_TRUE(waitForNoSheet());
    // Resets the factory so later tests run without a camera picker.
    FunctionSheet::setCameraPickerFactory(nullptr);
}

TEST_F(FunctionSheetTest, CameraWithoutItsModuleEndsTheRunWithTheReason) {
    // No camera module beside the test executable.
    Request request(stop, [&] { viewModel->takePhone(); });
    ASSERT_TRUE(request.waitDone());
    EXPECT_TRUE(request.errorText().startsWith(QStringLiteral("unknownError(\"cannot load the camera: ")))
        << request.errorText().toStdString();
    // The error text includes CameraPicker's module file name.
    EXPECT_TRUE(request.errorText().contains(QLatin1String(CameraPicker::moduleFileName)));
    EXPECT_TRUE(waitForNoSheet());
}

TEST_F(FunctionSheetTest, DrawingSheetLaysTheFirstHeldPictureAndSavesWithoutPause) {
    // The string is skipped and the first image (90×45) becomes the background; the second image
    // is not used.
    viewModel->evaluator()->setHolding({Value(QStringLiteral("text")), Value(filledImage({90, 45}, Qt::blue)),
                                        Value(filledImage({10, 10}, Qt::red))});
    QImage drawn;
    Request request(stop, [&] { drawn = viewModel->evalPencialKitFunctionCallExpression(std::nullopt); });
    FunctionSheet* sheet = waitForSheet(Type::draw);
    auto* view = content<DrawView>(sheet);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->canvas()->background().size(), QSize(90, 45));
    const QSize canvasSize = view->canvas()->size();
    QElapsedTimer clock;
    clock.start();
    click(view, "saveButton");
    click(view, "closeButton"); // after the first answer: ignored
    ASSERT_TRUE(request.waitDone());
    EXPECT_TRUE(request.errorText().isEmpty());
    // The drawing comes back at the canvas size, not at the background's 90×45.
    EXPECT_EQ(drawn.size(), canvasSize);
    ASSERT_TRUE(waitForNoSheet());
    // Unlike a submitted form, a saved drawing closes without the roughly 450 ms pause.
    EXPECT_LT(clock.elapsed(), 450);
}

TEST_F(FunctionSheetTest, DrawingSheetIgnoresNestedPictures) {
    // An image inside a list is not taken as a background, so the canvas background stays null.
    viewModel->evaluator()->setHolding({Value(ValueList{Value(filledImage({9, 9}, Qt::blue))})});
    Request request(stop, [&] { viewModel->evalPencialKitFunctionCallExpression(std::nullopt); });
    FunctionSheet* sheet = waitForSheet(Type::draw);
    EXPECT_TRUE(content<DrawView>(sheet)->canvas()->background().isNull());
    click(sheet->content(), "closeButton");
    ASSERT_TRUE(request.waitDone());
}

TEST_F(FunctionSheetTest, ReviewShowsThePairsWithTheBlocksThresholdAndResumesOnOk) {
    auto a1 = object(0.9f), a2 = object(0.2f), b1 = object(0.7f);
    // Held values alternate image and observation list, giving two pages: a1 and a2 for the first
    // image, b1 for the second.
    const ValueList held{Value(filledImage({40, 20}, Qt::red)), Value(ValueList{Value(ObservationPtr(a1)), Value(ObservationPtr(a2))}),
                         Value(filledImage({20, 40}, Qt::blue)), Value(ValueList{Value(ObservationPtr(b1))})};
    viewModel->evaluator()->setHolding(held);
    Request request(stop, [&] { viewModel->showVNObservationConfirmer(0.5); });
    FunctionSheet* sheet = waitForSheet(Type::vnObservationConfirmer);
    auto* review = content<ObservationReviewSheet>(sheet);
    ASSERT_TRUE(review);
    EXPECT_EQ(review->model()->confidenceThreshold(), 0.5);
    ASSERT_EQ(review->model()->pageCount(), 2);
    EXPECT_EQ(review->model()->observationsOf(0), (QList<ObservationPtr>{a1, a2}));
    EXPECT_EQ(review->model()->observationsOf(1), QList<ObservationPtr>{b1});
    click(review, "okButton");
    // The Cancel press comes after OK, so it is ignored and the run still succeeds.
    click(review, "cancelButton");
    ASSERT_TRUE(request.waitDone());
    EXPECT_TRUE(request.errorText().isEmpty());
    const ValueList after = viewModel->evaluator()->holding();
    // OK leaves the held values as four entries, with a1 still first in the first list.
    ASSERT_EQ(after.size(), 4);
    EXPECT_EQ(after[1].list()[0].observation(), a1);
    ASSERT_TRUE(waitForNoSheet());
    // Once the sheet is gone, the view model's threshold is back to 0.0, not the 0.5 passed in.
    EXPECT_EQ(viewModel->confidenceThreshold(), 0.0);
}

TEST_F(FunctionSheetTest, ReviewCancelFailsTheRun) {
    viewModel->evaluator()->setHolding({});
    Request request(stop, [&] { viewModel->showVNObservationConfirmer(0.1); });
    FunctionSheet* sheet = waitForSheet(Type::vnObservationConfirmer);
    click(sheet->content(), "cancelButton");
    ASSERT_TRUE(request.waitDone());
    EXPECT_EQ(request.errorText(), QStringLiteral("userCancel(\"user clicked cancel in confirmer view\")"));
    EXPECT_TRUE(waitForNoSheet());
}

TEST_F(FunctionSheetTest, ReviewOfHeldOutputsOutOfPairLayoutEndsTheRequestWithTheConversionError) {
    // Three values cannot form image/list pairs, so the call fails with the element count 3 before
    // any sheet opens.
    viewModel->evaluator()->setHolding({Value(filledImage({4, 4}, Qt::red)), Value(ValueList{}), Value(QStringLiteral("x"))});
    Request request(stop, [&] { viewModel->showVNObservationConfirmer(0.5); });
    ASSERT_TRUE(request.waitDone());
    EXPECT_EQ(request.errorText(),
              QStringLiteral("mismatchOutput(\"the output generated by CoreML function is not valid with total element "
                             "count: 3\")"));
    EXPECT_TRUE(waitForNoSheet());
}

TEST_F(FunctionSheetTest, FormSheetWithoutARequestSaysSoAndCloses) {
    // Setting the sheet type with no pending form still opens a sheet; that sheet then shows a
    // message and closes.
    viewModel->setFunctionSheetType(Type::form);
    // QPointer turns null when the sheet is deleted, so the lambda can use it safely after the
    // close.
    QPointer<FunctionSheet> sheet = presenter->sheet();
    ASSERT_TRUE(sheet);
    QString shown;
    // Connected before the content is ready, so the label's text is caught before the sheet goes
    // away.
    QObject::connect(sheet, &FunctionSheet::contentReady, [&] {
        if (auto* label = qobject_cast<QLabel*>(sheet->content()))
            shown = label->text();
    });
    EXPECT_TRUE(waitForNoSheet());
    EXPECT_EQ(shown, QStringLiteral("Form is not set"));
}

TEST_F(FunctionSheetTest, ChatSheetWithoutAChatViewEndsTheRequestAtOnceAndCloses) {
    // With no chat view present, the call fails at once and does not wait on a sheet.
    Request request(stop, [&] { viewModel->evalTalkToAssistantFunctionCallExpression(QStringLiteral("hello")); });
    ASSERT_TRUE(request.waitDone());
    EXPECT_EQ(request.errorText(), QStringLiteral("unknownError(\"Chat is not available\")"));
    EXPECT_TRUE(waitForNoSheet());
}

TEST_F(FunctionSheetTest, StoppingTheRunClosesTheSheetAndEndsTheRunWithUserCancel) {
    Expression library;
    library.type = ASTType::photoLibraryFunctionCallExpression;
    library.returnType = {TypeAnnotion(DataType::image)};
    Program program;
    program.statements = {library};
    viewModel->setProgram(program);
    std::optional<QString> outcome;
    // Runs a real one-statement program, so the photo-library sheet is reached through the
    // evaluator and not through a direct view-model call.
    ASSERT_TRUE(viewModel->run([&](std::exception_ptr error) {
        outcome = error ? toEvaluationError(error).fullDescription() : QStringLiteral("success");
    }));
    waitForSheet(Type::library);
    // chooser->files is unset, so the callback is kept; waiting for it shows that the file chooser
    // is open.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(chooser->pendingFiles); }, 5000));
    // Resetting while the chooser is open must end the run as a user cancel and close the sheet.
    viewModel->reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
    EXPECT_EQ(*outcome, QStringLiteral("userCancel(\"user canceled\")"));
    EXPECT_TRUE(waitForNoSheet());
    chooser->pendingFiles({}); // the file dialog closing late answers nobody
}

TEST(FunctionSheetScript, AScriptReceivesTheFormTheUserSubmitted) {
    // The JavaScript runtime must be installed before the evaluator runs the script.
    installJavascriptRuntime();
    QMainWindow window;
    window.show();
    ProgramViewModel viewModel{Program()};
    auto stop = std::make_shared<CancellationToken>();
    viewModel.evaluatorContext()->setCancellation(stop);
    auto* presenter = new FunctionSheetPresenter(&viewModel, &window);
    // The form's data is put inside single quotes in the script. The callback passes either "E:"
    // plus the error message or the answer text to NativeCommunication.done, which becomes the
    // result list.
    const QString script = QStringLiteral(
        "NativeForm.showForm('%1', function (error, answer) {"
        "  NativeCommunication.done([error ? 'E:' + error.message : answer]);"
        "});")
                               .arg(QString::fromUtf8(nameForm().toData()));
    ValueList result;
    Request run(stop, [&] { result = viewModel.evaluatorContext()->javascriptEvaluator->evalJavascript(script, {}); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter->sheet() && presenter->sheet()->content(); }, 5000));
    auto* dialog = qobject_cast<DialogInput*>(presenter->sheet()->content());
    ASSERT_TRUE(dialog);
    QTest::keyClicks(dialog->findChild<QLineEdit*>(), QStringLiteral("Grace"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("submitBarButton")), Qt::LeftButton);
    // The longer timeout leaves room for the script engine on top of the sheet.
    ASSERT_TRUE(run.waitDone(10000));
    ASSERT_EQ(result.size(), 1);
    FormRecord expected = nameForm();
    expected.sections[0].items[0].val = QStringLiteral("Grace");
    // The answer comes back as text, and parsing it with fromData must give the form with "Grace"
    // filled in.
    EXPECT_EQ(FormRecord::fromData(result[0].text().toUtf8()), expected);
}

TEST_F(FunctionSheetTest, ClosingASheetWhoseRequestHasEndedTakesItDownWithoutAnswering) {
    // Created straight on the view model with no request waiting; the QPointer shows when it has
    // been deleted.
    QPointer<FunctionSheet> sheet = new FunctionSheet(Type::draw, viewModel.get(), &window);
    sheet->present();
    ASSERT_TRUE(sheet->isVisible());
    sheet->close(); // as a presenter closes it once the view model shows no sheet
    EXPECT_FALSE(sheet && sheet->isVisible());
    // Closing hides the sheet at once and deletes it later, so the pointer is polled until it
    // turns null.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet; }, 2000));
}
