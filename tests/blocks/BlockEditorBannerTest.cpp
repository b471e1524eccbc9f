#include "BlockEditorTestSupport.h"

#include "blocks/CardForModel.h"
#include "document/ProgramViewModel.h"
#include "editor/ErrorMessageBlock.h"
#include "editor/OperationTemplate.h"
#include "editor/UIBlockSection.h"
#include "support/IdleVisionRuntime.h"
#include "support/TempCache.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUndoStack>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

const QString kMemoryError = QStringLiteral("the model needs 9,120 MiB at this size; a run may use 4,096 MiB");

// Every model it is asked to run takes more memory than a run may use.
class TooLargeRuntime final : public IdleVisionRuntime {
public:
    ValueList evalCoreMLForImageInput(const QString&, ModelType, const ValueList&, const CancellationToken*) override {
        throw EvaluationError::highMemoryUsage(kMemoryError);
    }
};

// A model block that may come first in a snippet.
Expression modelBlock(const QString& url) {
    for (const OperationTemplate& t : builtInOperations()) {
        if (t.statement.type != ASTType::evalCoreMLFunctionCallExpression)
            continue;
        Expression e = t.statement;
        e.params.clear();
        e.url = url;
        e.modelType = ModelType::imageToImage;
        e.saliencyType = SaliencyType::disabled;
        e.showConfirmer = false;
        return e;
    }
    return {};
}

// A document's block list in a window, with the block editor installed, as
// the application opens a block.
struct BlockList {
    explicit BlockList(const Expression& block) {
        Program program;
        program.statements = {block};
        model = std::make_unique<ProgramViewModel>(program);
        BlockEditorView::installFactories();
        section = new UIBlockSection(model.get(), model->undoStack(), &window);
        window.resize(700, 900);
        window.show();
    }
    ~BlockList() {
        delete editor();
        UIBlockSection::setBlockEditorFactory({});
    }

    BlockEditorView* open() {
        section->openEditor(model->program().statements[0]);
        settle();
        return editor();
    }
    BlockEditorView* editor() const { return window.findChild<BlockEditorView*>(); }

    // The banner's text as shown now; empty when there is none.
    QString banner() const {
        settle();
        BlockEditorView* view = editor();
        QStringList shown;
        for (ErrorMessageBlock* b : view->findChildren<ErrorMessageBlock*>()) {
            if (b->isVisibleTo(view))
                shown << b->text();
        }
        EXPECT_LE(shown.size(), 1);
        return shown.value(0);
    }

    // Chooses the file in Qt's own dialog from the model card's folder button.
    void choose(const QString& path) const {
        auto* card = editor()->findChild<CardForModel*>();
        ASSERT_TRUE(card);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        QTest::mouseClick(card->folderButton(), Qt::LeftButton);
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = card->findChild<QFileDialog*>()) && dialog->isVisible(); }));
        dialog->setDirectory(QFileInfo(path).path());
        dialog->selectFile(path);
        QMetaObject::invokeMethod(dialog, "accept"); // as its Open button does
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
        settle();
    }

    QWidget window;
    std::unique_ptr<ProgramViewModel> model;
    UIBlockSection* section = nullptr;
};

QString touch(const QTemporaryDir& folder, const QString& name) {
    const QString path = folder.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("\x08\x07"); // ir_version 7: bytes a graph can start with, so the copy takes them
    return path;
}

} // namespace

// The banner follows the block the editor holds: a file chosen for a block
// without one ends "cannot be empty" at once, before anything is saved, and
// clearing the file brings it back.
TEST(BlockEditorBannerTest, TheEmptyModelBannerGoesWhenAFileIsChosenAndComesBackWhenCleared) {
    BlockList list(modelBlock(QString()));
    ASSERT_TRUE(list.model->staticAnalysisError());
    BlockEditorView* view = list.open();
    ASSERT_TRUE(view);
    const QString empty = QStringLiteral("SyntaxError: url in CoreML Expression cannot be empty");
    EXPECT_EQ(list.banner(), empty);

    QTemporaryDir folder;
    list.choose(touch(folder, "net.ONNX"));
    ASSERT_EQ(view->model()->expression().url, QUrl::fromLocalFile(folder.filePath("net.ONNX")).toString());
    EXPECT_EQ(list.banner(), QString()) << "the block holds an accepted file now";
    EXPECT_EQ(view->banner(), nullptr);

    // An ending the check refuses says so, with every ending it accepts.
    list.choose(touch(folder, "net.pb"));
    EXPECT_EQ(list.banner(), "SyntaxError: url in CoreML Expression is not valid, it should be a url ends with "
                             ".mlmodel, .onnx or .zip");

    QTest::mouseClick(view->findChild<CardForModel*>()->clearButton(), Qt::LeftButton);
    EXPECT_EQ(list.banner(), empty);
    // Nothing reached the snippet: the editor was never saved.
    EXPECT_EQ(list.model->program().statements[0].url, QString());
    EXPECT_EQ(list.model->undoStack()->count(), 0);
}

// A run's error belongs to the block as it ran: another file chosen in the
// editor has not run, so the error does not stand beside it, before Save or
// after; the block left as it was still shows it.
TEST(BlockEditorBannerTest, ARunsMemoryErrorStaysWithTheModelThatRanNotWithANewlyChosenFile) {
    TempCache cache;
    QTemporaryDir folder;
    const QString large = touch(folder, "large.onnx");
    const QString other = touch(folder, "small.onnx");
    auto runtime = std::make_shared<TooLargeRuntime>();
    VisionRuntime::setShared(runtime);
    {
        BlockList list(modelBlock(QUrl::fromLocalFile(large).toString(QUrl::FullyEncoded)));
        ASSERT_FALSE(list.model->staticAnalysisError());
        bool ended = false;
        ASSERT_TRUE(list.model->run([&](std::exception_ptr) { ended = true; }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended && list.model->runtimeError().has_value(); }, 30000));
        ASSERT_EQ(list.model->runtimeError()->second.errorCase(), EvaluationError::Case::highMemoryUsage);
        const QString memory = ErrorMessageBlock::message(std::nullopt, list.model->runtimeError()->second);
        ASSERT_TRUE(memory.contains(kMemoryError)) << memory.toStdString();

        BlockEditorView* view = list.open();
        ASSERT_TRUE(view);
        EXPECT_EQ(list.banner(), memory);

        list.choose(other);
        ASSERT_EQ(view->model()->expression().url, QUrl::fromLocalFile(other).toString(QUrl::FullyEncoded));
        EXPECT_EQ(list.banner(), QString());

        // Closed without saving, the block is still the one that failed.
        list.editor()->sheet()->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list.section->blockEditorViewPresented(); }));
        settle();
        view = list.open();
        ASSERT_TRUE(view);
        EXPECT_EQ(list.banner(), memory);

        // Saved with the other file, the block no longer shows the old run's error.
        list.choose(other);
        EXPECT_EQ(list.banner(), QString());
        view->saveButton()->click();
        settle();
        ASSERT_EQ(list.model->program().statements[0].url, QUrl::fromLocalFile(other).toString(QUrl::FullyEncoded));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list.editor(); }));
        EXPECT_EQ(list.section->errorBanner(list.model->program().statements[0]), nullptr);
    }
    VisionRuntime::setShared(nullptr);
}

// The editor open while its block's model fails to preload shows the reason
// as soon as the preload ends, without being closed and opened again.
TEST(BlockEditorBannerTest, APreloadFailingWhileTheEditorIsOpenShowsItsReasonAtOnce) {
    TempCache cache;
    const QString missing = cache.root() + QStringLiteral("/gone.onnx");
    BlockList list(modelBlock(QUrl::fromLocalFile(missing).toString(QUrl::FullyEncoded)));
    ASSERT_FALSE(list.model->staticAnalysisError());
    BlockEditorView* view = list.open();
    ASSERT_TRUE(view);
    EXPECT_EQ(list.banner(), QString());

    std::optional<EvaluationError> failure;
    ASSERT_TRUE(list.model->startPreload([&](std::exception_ptr e) {
        failure = e ? toEvaluationError(e) : EvaluationError::unknownError(QStringLiteral("no failure"));
    }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failure && list.model->runtimeError(); }, 30000));
    EXPECT_EQ(list.editor(), view) << "still the editor opened before the preload";
    EXPECT_EQ(list.banner(), ErrorMessageBlock::message(std::nullopt, *failure));
    EXPECT_EQ(ErrorMessageBlock::message(std::nullopt, *failure),
              QStringLiteral("cannot find resource: the file ") + missing + QStringLiteral(" does not exist"));
}
