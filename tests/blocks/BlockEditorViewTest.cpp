/*
 * Drives the block editor's widgets the way a person does. Each test presents a BlockEditorView in
 * a sheet through EditorSheet, clicks symbol buttons, chips and type-chooser rows, and types into
 * fields. It then reads the working copy back through the view's model, or from the Expression
 * handed to the save callback. Catalogue blocks come from builtInOperations through templateBlock.
 * Settings cards are also built on their own with a report callback, to check when they report and
 * what. settle() runs between steps so that deferred deletions and posted writes finish before
 * widgets are looked up again.
 */
#include "BlockEditorTestSupport.h"

#include "blocks/CardForDownload.h"
#include "blocks/CardForModel.h"
#include "blocks/CardForPrint.h"
#include "blocks/CardForTextRecognition.h"
#include "blocks/CardForURLSchema.h"
#include "blocks/DataTypeChooserView.h"
#include "blocks/DeclarationCell.h"
#include "blocks/FilterableMultiSelectorView.h"
#include "blocks/NumberRow.h"
#include "blocks/ToggleSwitch.h"
#include "core/StaticAnalyzer.h"
#include "editor/OperationTemplate.h"
#include "editor/TagForVariable.h"
#include "support/FocusRingStyle.h"
#include "ui/KeyboardNavigation.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSlider>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;
using D = DataType;

namespace {

// Returns the catalogue's first block of a kind, with the inputs, outputs and settings the
// catalogue gives it. If no template has that kind, it returns an empty Expression.
Expression templateBlock(ASTType type) {
    for (const OperationTemplate& t : builtInOperations()) {
        if (t.statement.type == type)
            return t.statement;
    }
    return {};
}

// Collects the texts of the labels visible under root. Card titles and hint texts are found this
// way, while labels in hidden cards are left out.
QStringList titles(QWidget* root) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (label->isVisibleTo(root))
            texts << label->text();
    }
    return texts;
}

} // namespace

// The Variable Declarations card shows exactly when the Output card does. A settings card exists
// only for the kinds that have one.
TEST(BlockEditorViewTest, CardsShownPerKind) {
    struct Case {
        ASTType type;
        bool input, output;
        bool settings;
    };
    const Case cases[] = {
        {ASTType::cameraFunctionCallExpression, false, true, false},
        {ASTType::evalTalkToAssistantFunctionCallExpression, true, false, false},
        {ASTType::evalJavascriptCoreFunctionCallExpression, true, true, false},
        {ASTType::printFunctionCallExpression, true, false, true},
        {ASTType::evalCoreMLFunctionCallExpression, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.type).toStdString());
        EditorSheet editor(templateBlock(c.type));
        const QStringList texts = titles(editor.view);
        EXPECT_EQ(texts.contains("Input"), c.input);
        EXPECT_EQ(texts.contains("Output"), c.output);
        EXPECT_EQ(texts.contains("Variable Declarations"), c.output);
        EXPECT_EQ(editor.view->settingsCard() != nullptr, c.settings);
    }
}

// Every place Tab takes the focus to in the editor shows the ring, and is a
// control: no stop where the focus goes unseen and typing changes nothing.
TEST(BlockEditorViewTest, EveryTabStopIsAControlWithTheRingShowing) {
    FocusRingStyleScope style;
    KeyboardNavigation keyboard;
    // The keyboard filter is installed on the whole application for the loop and removed at the
    // end, because it outlives each sheet.
    qApp->installEventFilter(&keyboard);
    for (const ASTType type : {ASTType::cameraFunctionCallExpression, ASTType::printFunctionCallExpression,
                               ASTType::evalCoreMLFunctionCallExpression,
                               ASTType::evalVNRecognizeTextFunctionCallExpression}) {
        SCOPED_TRACE(toString(type).toStdString());
        EditorSheet editor(templateBlock(type));
        ASSERT_TRUE(QTest::qWaitForWindowActive(editor.sheet));
        // The walk starts at the close button and follows Tab until the focus reaches a stop
        // already seen. The cap of 60 stops ends the loop if the focus never comes back around.
        editor.sheet->closeButton()->setFocus(Qt::TabFocusReason);
        QList<QWidget*> stops;
        for (QWidget* focus = QApplication::focusWidget(); focus && !stops.contains(focus) && stops.size() < 60;
             focus = QApplication::focusWidget()) {
            stops << focus;
            // The trace names the widget's class, its tooltip and the stop's number, so a failing
            // stop can be found in the layout.
            SCOPED_TRACE(std::string(focus->metaObject()->className()) + " " + focus->toolTip().toStdString() +
                         " at stop " + std::to_string(stops.size()));
            EXPECT_EQ(qobject_cast<QScrollArea*>(focus), nullptr);
            EXPECT_TRUE(keyboard.ringedWidget());
            // The grabbed image must actually contain ring pixels at every stop; marking the
            // widget as ringed is not enough.
            EXPECT_GT(FocusRingStyle::ringPixels(editor.sheet->grab().toImage()), 0) << "the ring shows";
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        // At least three stops, so the walk went past the close button into the editor.
        EXPECT_GE(stops.size(), 3);
    }
    qApp->removeEventFilter(&keyboard);
}

TEST(BlockEditorViewTest, SaveButtonHandsTheCopyEachTimeAndStaysOpen) {
    QList<Expression> saved;
    // A Download block with the save button labelled Add, as when a new block is added.
    EditorSheet editor(templateBlock(ASTType::evalDownloadOutputFunctionCallExpression),
                       [&](const Expression& e) { saved << e; }, "Add");
    auto* download = qobject_cast<CardForDownload*>(editor.view->settingsCard());
    ASSERT_TRUE(download);
    // The field shows Untitled even though the block stores no prefix, as the first saved copy
    // shows.
    EXPECT_EQ(download->prefixField()->text(), "Untitled");
    EXPECT_EQ(editor.view->saveButton()->text(), "Add");
    editor.click(editor.view->saveButton());
    // keyClicks appends to the text already in the field, so the next save carries UntitledHi.
    QTest::keyClicks(download->prefixField(), "Hi");
    editor.click(editor.view->saveButton());
    ASSERT_EQ(saved.size(), 2);
    EXPECT_FALSE(saved[0].fileNamePrefix.has_value());
    EXPECT_EQ(saved[1].fileNamePrefix, QString("UntitledHi"));
    // Saving does not close the sheet.
    EXPECT_TRUE(editor.sheet->isVisible());
}

TEST(BlockEditorViewTest, AddingAnOutputThroughTheTypeChooser) {
    EditorSheet editor(templateBlock(ASTType::cameraFunctionCallExpression));
    // One output: only the declaration card's edit toggle.
    EXPECT_EQ(editor.buttons("pencil.circle.fill").size(), 1);
    ASSERT_EQ(editor.buttons("plus.circle.fill").size(), 1);
    editor.click(editor.buttons("plus.circle.fill").first());
    auto* chooser = qobject_cast<DataTypeChooserView*>(editor.sheet->currentPage());
    ASSERT_TRUE(chooser);
    DataTypeSelector* selector = chooser->selector();
    // Camera offers two top-level rows, Array of first. The test relies on that order.
    ASSERT_EQ(selector->topLevelItemCount(), 2);
    QTreeWidgetItem* arrayRow = selector->topLevelItem(0);
    EXPECT_EQ(arrayRow->text(0), "Array of");
    selector->itemClicked(arrayRow, 0); // an inner row only expands
    EXPECT_EQ(editor.sheet->currentPage(), chooser);
    ASSERT_EQ(arrayRow->childCount(), 1);
    EXPECT_EQ(arrayRow->child(0)->text(0), "Image");
    // Clicking a leaf row adds the type and returns the sheet to the editor page.
    selector->itemClicked(arrayRow->child(0), 0);
    settle();
    EXPECT_EQ(editor.sheet->currentPage(), editor.view);
    const Expression& e = editor.view->model()->expression();
    ASSERT_EQ(e.returnType.size(), 2);
    EXPECT_EQ(e.returnType[1].dataType, D::array);
    EXPECT_EQ(e.returnType[1].typeParameters.at(0).dataType, D::image);
    EXPECT_EQ(editor.chips().size(), 2);
    // With two outputs, the Output card gets its own pencil in front of the declaration card's
    // pencil.
    EXPECT_EQ(editor.buttons("pencil.circle.fill").size(), 2);

    // The first pencil is now the Output card's. Its chips become deletable, and clicking one
    // deletes it.
    editor.click(editor.buttons("pencil.circle.fill").first());
    const QList<AnnotationChip*> chips = editor.chips();
    ASSERT_EQ(chips.size(), 2);
    EXPECT_EQ(chips[0]->look(), BlockEditorModel::ChipLook::deletable);
    editor.click(chips[0]);
    ASSERT_EQ(editor.chips().size(), 1);
    EXPECT_EQ(editor.chips()[0]->look(), BlockEditorModel::ChipLook::plain);
    // The Output card's toggle is gone while its edit mode stays on.
    EXPECT_TRUE(editor.buttons("checkmark.circle.fill").isEmpty());
    EXPECT_TRUE(editor.view->model()->editMode(AnnotationList::returnType));
}

TEST(BlockEditorViewTest, DeclaringRenamingAndRefusedRenames) {
    EditorSheet editor(templateBlock(ASTType::cameraFunctionCallExpression));
    // The hint shows while the block declares no variable.
    EXPECT_TRUE(titles(editor.view).contains("Press Edit Button to Select"));
    // The declaration card's toggle is the last pencil of the sheet.
    editor.click(editor.buttons("pencil.circle.fill").last());
    ASSERT_EQ(editor.chips().size(), 1);
    EXPECT_EQ(editor.chips()[0]->look(), BlockEditorModel::ChipLook::declarable);
    // Each click on a declarable chip declares one more name for the same output, so two clicks
    // give var1 and var2.
    editor.click(editor.chips()[0]);
    editor.click(editor.chips()[0]);
    const QString outputId = editor.view->model()->expression().returnType[0].id;
    EXPECT_EQ(editor.view->model()->expression().declarings,
              (QMap<QString, QString>{{"var1", outputId}, {"var2", outputId}}));

    QList<DeclarationCell*> cells = editor.view->declarationCells();
    ASSERT_EQ(cells.size(), 2);
    cells[0]->tag()->field()->setText("photos"); // var1
    cells[1]->tag()->field()->setText("photos"); // var2: taken once var1 is renamed
    // The last checkmark ends declaration editing and applies the typed names in cell order.
    editor.click(editor.buttons("checkmark.circle.fill").last());
    EXPECT_EQ(editor.view->model()->expression().declarings,
              (QMap<QString, QString>{{"photos", outputId}, {"var2", outputId}}));
    cells = editor.view->declarationCells();
    ASSERT_EQ(cells.size(), 2);
    // A refused rename puts the old name back into the field.
    EXPECT_EQ(cells[1]->tag()->field()->text(), "var2");

    editor.click(editor.buttons("pencil.circle.fill").last());
    // The pencil reopens edit mode, in which the first cell has a remove button.
    ASSERT_TRUE(editor.view->declarationCells()[0]->removeButton());
    editor.click(editor.view->declarationCells()[0]->removeButton());
    EXPECT_EQ(editor.view->model()->expression().declarings, (QMap<QString, QString>{{"var2", outputId}}));
}

// The name is typed but edit mode is never left. Save must still pick up the typed text, and edit
// mode stays on afterwards.
TEST(BlockEditorViewTest, SaveHandsOverANameStillBeingTyped) {
    QList<Expression> saved;
    EditorSheet editor(templateBlock(ASTType::cameraFunctionCallExpression), [&](const Expression& e) { saved << e; });
    editor.click(editor.buttons("pencil.circle.fill").last());
    ASSERT_EQ(editor.chips().size(), 1);
    editor.click(editor.chips()[0]);
    ASSERT_EQ(editor.view->declarationCells().size(), 1);
    QLineEdit* name = editor.view->declarationCells()[0]->tag()->field();
    name->selectAll();
    QTest::keyClicks(name, "photos");
    editor.click(editor.view->saveButton());
    ASSERT_EQ(saved.size(), 1);
    const QString outputId = saved[0].returnType[0].id;
    EXPECT_EQ(saved[0].declarings, (QMap<QString, QString>{{"photos", outputId}}));
    EXPECT_TRUE(editor.view->model()->declarationEditMode());
}

// Opens the chooser from the first plus button and clicks the top-level row titled typeName; if
// several rows match, the last one wins. A failed ASSERT here ends only this helper, and the
// calling test goes on.
void chooseType(EditorSheet& editor, const QString& typeName) {
    editor.click(editor.buttons("plus.circle.fill").first());
    auto* chooser = qobject_cast<DataTypeChooserView*>(editor.sheet->currentPage());
    ASSERT_TRUE(chooser);
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < chooser->selector()->topLevelItemCount(); ++i) {
        if (chooser->selector()->topLevelItem(i)->text(0) == typeName)
            row = chooser->selector()->topLevelItem(i);
    }
    ASSERT_TRUE(row);
    chooser->selector()->itemClicked(row, 0);
    settle();
}

// Adding a String input to a pipe adds an output with the same id. Deleting the original input
// takes away its output too, and the saved copy must show it.
TEST(BlockEditorViewTest, PipeOutputsFollowTheInputsThroughAddsAndDeletes) {
    // The catalogue's blocks, and blocks saved with outputs that mirror their inputs by position only.
    QList<Expression> blocks;
    for (ASTType type : {ASTType::printFunctionCallExpression, ASTType::evalURLSchemaOpenerFunctionCallExpression,
                         ASTType::evalDownloadOutputFunctionCallExpression}) {
        const Expression catalogue = templateBlock(type);
        Expression saved = catalogue;
        // The first output gets an id of its own, so it matches its input by position only, not by
        // id.
        saved.returnType[0].id = TypeAnnotion::newId();
        blocks << catalogue << saved;
    }
    for (const Expression& block : blocks) {
        SCOPED_TRACE(toString(block.type).toStdString());
        std::optional<Expression> handed;
        EditorSheet editor(block, [&](const Expression& e) { handed = e; });
        chooseType(editor, "String");
        const Expression& added = editor.view->model()->expression();
        ASSERT_EQ(added.params.size(), 2);
        ASSERT_EQ(added.returnType.size(), 2);
        EXPECT_EQ(added.params[1].id, added.returnType[1].id);

        editor.click(editor.buttons("pencil.circle.fill").first());
        ASSERT_EQ(editor.chips().size(), 2);
        editor.click(editor.chips()[0]); // the original array input
        editor.click(editor.view->saveButton());
        ASSERT_TRUE(handed);
        ASSERT_EQ(handed->params.size(), 1);
        EXPECT_EQ(handed->params[0].dataType, DataType::string);
        ASSERT_EQ(handed->returnType.size(), 1) << "the deleted input's output goes with it";
        EXPECT_EQ(handed->returnType[0].id, handed->params[0].id);
    }
}

TEST(BlockEditorViewTest, DeletingAVisionInputTakesItsOutputAndResultAlong) {
    std::optional<Expression> handed;
    EditorSheet editor(templateBlock(ASTType::evalVNRecognizeTextFunctionCallExpression),
                       [&](const Expression& e) { handed = e; });
    chooseType(editor, "Image");
    // Four outputs: each of the two inputs brings its mirrored output and its result.
    ASSERT_EQ(editor.view->model()->expression().returnType.size(), 4);
    editor.click(editor.buttons("pencil.circle.fill").first());
    editor.click(editor.chips()[0]);
    editor.click(editor.view->saveButton());
    ASSERT_TRUE(handed);
    ASSERT_EQ(handed->params.size(), 1);
    const TypeAnnotion& picture = handed->params[0];
    EXPECT_EQ(picture.dataType, DataType::image);
    ASSERT_EQ(handed->returnType.size(), 2);
    EXPECT_EQ(handed->returnType[0].id, picture.id);
    EXPECT_EQ(handed->returnType[1].dataType, DataType::textObservation);
    // The only declaration left is var2, the name the added input's result received. The deleted
    // input's declaration went with it.
    EXPECT_EQ(handed->declarings, (QMap<QString, QString>{{"var2", handed->returnType[1].id}}));
}

TEST(BlockEditorViewTest, ModelCardTypeChangeRewritesAnnotations) {
    Expression block = templateBlock(ASTType::evalCoreMLFunctionCallExpression);
    block.modelType = ModelType::imageObjectDetection;
    EditorSheet editor(block);
    auto* card = qobject_cast<CardForModel*>(editor.view->settingsCard());
    ASSERT_TRUE(card);
    // "---" entries stand between groups of rows in visibleRows.
    EXPECT_EQ(card->visibleRows(),
              (QStringList{"Model Type", "---", "Confidence Threshold", "---", "Result Confirmer"}));

    // activated is emitted directly, as a pick from the list would emit it. Setting the current
    // index alone does not emit activated.
    card->modelTypePicker()->activated(card->modelTypePicker()->findText("Stable Diffusion"));
    settle();
    EXPECT_EQ(card->visibleRows(), (QStringList{"Model Type", "---", "Number of Images", "---", "Strength", "Seed",
                                                "Guidance Scale", "Steps", "Disable Safety", "---",
                                                "Result Confirmer"}));
    const Expression& e = editor.view->model()->expression();
    EXPECT_EQ(e.modelType, ModelType::stableDiffusion);
    ASSERT_EQ(e.params.size(), 2);
    EXPECT_EQ(e.params[0].dataType, D::string);
    ASSERT_EQ(e.returnType.size(), 1);
    EXPECT_TRUE(e.declarings.isEmpty());
    // Three chips in all: the two inputs and the single output.
    EXPECT_EQ(editor.chips().size(), 3);
    // No declarations are left, so the declaration card shows its hint again.
    EXPECT_TRUE(titles(editor.view).contains("Press Edit Button to Select"));

    // Typed numbers are not clamped; the slider rests at its end.
    auto* seed = qobject_cast<NumberRow*>(card->row("Seed"));
    ASSERT_TRUE(seed);
    seed->field()->setText("5000");
    // setText does not emit editingFinished, so it is emitted by hand. That signal is what makes
    // the row apply the typed number.
    emit seed->field()->editingFinished();
    EXPECT_EQ(editor.view->model()->expression().seed, 5000);
    EXPECT_EQ(seed->slider()->value(), seed->slider()->maximum());
    // The value is checked again after the slider has moved to its end. Moving the slider did not
    // write a clamped value back.
    EXPECT_EQ(editor.view->model()->expression().seed, 5000);

    card->modelTypePicker()->activated(card->modelTypePicker()->findText("Image Object Detection"));
    settle();
    EXPECT_EQ(editor.view->model()->expression().returnType.size(), 2);
    // Switching back to object detection restores two outputs. Rows hidden for this type keep
    // their earlier values.
    EXPECT_EQ(editor.view->model()->expression().seed, 5000); // hidden rows keep their values
}

TEST(BlockEditorViewTest, ModelCardLocationRow) {
    QList<ModelSettings> reports;
    CardForModel card(ModelSettings{}, [&](const ModelSettings& s) { reports << s; });
    card.show();
    // Building the card reports nothing.
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_TRUE(card.urlField()->isVisible());
    EXPECT_EQ(card.urlField()->placeholderText(), "URL of model");
    QTest::keyClicks(card.urlField(), "fil");
    // One report per keystroke: three for "fil".
    EXPECT_EQ(reports.size(), 3);
    // A typed file URL stays typable.
    QTest::keyClicks(card.urlField(), "e:///models/det.mlmodel");
    EXPECT_TRUE(card.urlField()->isVisible());
    EXPECT_EQ(card.urlField()->text(), "file:///models/det.mlmodel");
    EXPECT_EQ(reports.last().url, "file:///models/det.mlmodel");
    card.urlField()->selectAll();
    QTest::keyClick(card.urlField(), Qt::Key_Delete);
    EXPECT_EQ(reports.last().url, "");

    // Qt's own file dialog: the chosen file becomes the URL and the row shows its name.
    QTemporaryDir folder;
    const QString chosen = folder.filePath("det.mlmodel");
    QFile(chosen).open(QIODevice::WriteOnly);
    // Qt's own dialog is a child widget that findChild can reach. The attribute is reset
    // afterwards so later tests get the default dialogs again.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    QTest::mouseClick(card.folderButton(), Qt::LeftButton);
    QFileDialog* dialog = nullptr;
    // Polls while events run, until the card has a visible dialog child or qWaitFor's default
    // timeout passes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = card.findChild<QFileDialog*>()) && dialog->isVisible(); }));
    dialog->setDirectory(folder.path());
    dialog->selectFile(chosen);
    QMetaObject::invokeMethod(dialog, "accept"); // as the dialog's Open button does
    settle();
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
    // The URL is percent-encoded, so a space in the path would become %20.
    EXPECT_EQ(reports.last().url, QUrl::fromLocalFile(chosen).toString(QUrl::FullyEncoded));
    // Once a file is chosen, the field is hidden and the row shows only the file name.
    EXPECT_FALSE(card.urlField()->isVisible());
    EXPECT_EQ(card.fileNameLabel()->text(), "det.mlmodel");

    QTest::mouseClick(card.clearButton(), Qt::LeftButton);
    EXPECT_EQ(reports.last().url, "");
    EXPECT_TRUE(card.urlField()->isVisible());
    EXPECT_EQ(card.urlField()->text(), "");
}

// Whatever case a file's ending has, the chooser offers it exactly when the
// model check accepts it, and choosing it gives a block the check accepts.
TEST(BlockEditorViewTest, EveryModelFileTheChooserOffersIsAUrlTheCheckerAccepts) {
    QList<ModelSettings> reports;
    CardForModel card(ModelSettings{}, [&](const ModelSettings& s) { reports << s; });
    card.show();
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    // Uses EXPECT because ASSERT cannot be used in a lambda that returns a pointer. A null return
    // is then caught by each caller's ASSERT_TRUE.
    const auto openDialog = [&] {
        QTest::mouseClick(card.folderButton(), Qt::LeftButton);
        QFileDialog* dialog = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (dialog = card.findChild<QFileDialog*>()) && dialog->isVisible(); }));
        return dialog;
    };
    QFileDialog* first = openDialog();
    ASSERT_TRUE(first);
    // The patterns of the dialog's first filter, such as "*.onnx".
    const QString filter = first->nameFilters().value(0);
    QStringList suffixes;
    // Captures the word after each "*." in the filter, so "Models (*.mlmodel *.onnx)" gives
    // mlmodel and onnx.
    const QRegularExpression pattern(QStringLiteral("\\*\\.(\\w+)"));
    for (auto it = pattern.globalMatch(filter); it.hasNext();)
        suffixes << it.next().captured(1);
    first->reject();
    // settle() runs any deferred deletion before the next dialog is looked up.
    settle();
    EXPECT_EQ(suffixes, QStringList({"mlmodel", "onnx", "zip"})) << filter.toStdString();

    // Each ending as written, in capitals and capitalised; beside them files
    // that are no model.
    QTemporaryDir folder;
    QStringList models;
    for (const QString& suffix : suffixes) {
        // For onnx this makes "my net.onnx", "my net.ONNX" and "my net.Onnx". The space in the
        // names also checks the URL encoding.
        for (const QString& spelled : {suffix, suffix.toUpper(), suffix.left(1).toUpper() + suffix.mid(1)})
            models << "my net." + spelled;
    }
    // Names that are close to model files but are none: a different ending, a model ending
    // followed by another ending, and an ending one letter longer.
    const QStringList others{"notes.txt", "net.pb", "net.onnx.txt", "NET.ONNXX"};
    for (const QString& name : models + others)
        QFile(folder.filePath(name)).open(QIODevice::WriteOnly);

    QFileDialog* listing = openDialog();
    ASSERT_TRUE(listing);
    listing->setDirectory(folder.path());
    // The dialog's file list model is reached as a child of the dialog.
    auto* files = listing->findChild<QFileSystemModel*>();
    ASSERT_TRUE(files);
    const auto offered = [&] {
        QStringList names;
        const QModelIndex root = files->index(folder.path());
        for (int row = 0; row < files->rowCount(root); ++row) {
            const QModelIndex entry = files->index(row, 0, root);
            // Files that fail the name filter can stay in the model as disabled rows, so only
            // enabled rows count as offered.
            if (files->flags(entry) & Qt::ItemIsEnabled)
                names << files->fileName(entry);
        }
        names.sort();
        return names;
    };
    QStringList expected = models;
    expected.sort();
    // QFileSystemModel fills the folder on a background thread, hence the wait. On timeout the
    // message lists what was offered.
    EXPECT_TRUE(QTest::qWaitFor([&] { return offered() == expected; })) << offered().join(", ").toStdString();
    listing->reject();
    settle();

    for (const QString& name : models) {
        SCOPED_TRACE(name.toStdString());
        const QString chosen = folder.filePath(name);
        QFileDialog* dialog = openDialog();
        ASSERT_TRUE(dialog);
        dialog->setDirectory(folder.path());
        dialog->selectFile(chosen);
        QMetaObject::invokeMethod(dialog, "accept");
        settle();
        ASSERT_FALSE(reports.isEmpty());
        // Each chosen spelling is reported as its own encoded file URL, with the case of the
        // ending kept.
        EXPECT_EQ(reports.last().url, QUrl::fromLocalFile(chosen).toString(QUrl::FullyEncoded));
        Expression block = templateBlock(ASTType::evalCoreMLFunctionCallExpression);
        block.params.clear(); // the snippet's first block
        block.modelType = ModelType::imageToImage;
        block.url = reports.last().url;
        Program program;
        program.statements = {block};
        // An empty result means the analyzer found nothing wrong. Otherwise the message shows why
        // the URL was refused.
        const StaticAnalysisResult finding = StaticAnalyzer::analyze(program);
        EXPECT_FALSE(finding) << finding->second.message().toStdString();
    }
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
}

TEST(BlockEditorViewTest, TextRecognitionCardReportsAndLanguageList) {
    QList<QStringList> reports;
    QList<bool> confirmers;
    auto* model = new TextRecognitionSettingsModel(
        false, 0.9, {}, [&](bool s, double, const QStringList& codes) {
            confirmers << s;
            reports << codes;
        },
        LocaleListItem::makeLanguageList("en"));
    SheetDialog sheet;
    auto* card = new CardForTextRecognition(model);
    // The card asks for the language list to be pushed, and this connection shows it as a page of
    // the sheet.
    QObject::connect(card, &CardForTextRecognition::pushRequested, &sheet,
                     [&](QWidget* page, const QString& title) { sheet.push(page, title); });
    sheet.setRootPage(card, QString());
    sheet.show();
    settle();
    EXPECT_TRUE(reports.isEmpty());
    // With no languages chosen, the button's accessible name reads Default.
    EXPECT_EQ(card->languagesButton()->accessibleName(), "Default");

    QTest::mouseClick(card->languagesButton(), Qt::LeftButton);
    settle();
    auto* list = qobject_cast<FilterableMultiSelectorView*>(sheet.currentPage());
    ASSERT_TRUE(list);
    // Types the name into the search field and clicks the row with exactly that text, or the first
    // row when none matches exactly. It then clears the search for the next tap.
    const auto tap = [&](const QString& name) {
        QTest::keyClicks(list->searchField(), name);
        ASSERT_GE(list->list()->count(), 1) << name.toStdString();
        QListWidgetItem* item = list->list()->item(0);
        for (int i = 0; i < list->list()->count(); ++i) {
            if (list->list()->item(i)->text() == name)
                item = list->list()->item(i);
        }
        list->list()->itemClicked(item);
        list->searchField()->clear();
    };
    QTest::keyClicks(list->searchField(), "german");
    EXPECT_EQ(list->list()->count(), 0); // case-sensitive
    list->searchField()->clear();
    tap("Japanese");
    tap("German");
    // One report per tap, each carrying the whole selection so far. The second report lists de
    // before ja, although German was tapped last.
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0], QStringList{"ja"});
    EXPECT_EQ(reports[1], (QStringList{"de", "ja"}));
    // With two languages chosen, the name shows German and then "and more".
    EXPECT_EQ(card->languagesButton()->accessibleName(), "German and more");

    sheet.pop();
    settle();
    card->confirmerSwitch()->click();
    card->confirmerSwitch()->click();
    // mid(2) skips the two entries the language taps added, since every report also carries the
    // confirmer flag.
    EXPECT_EQ(confirmers.mid(2), (QList<bool>{true, false}));

    NumberRow* threshold = card->thresholdRow();
    // A typed 1.5 is kept as it is, beyond the slider's range, and the slider rests at its end.
    threshold->field()->setText("1.5");
    emit threshold->field()->editingFinished();
    EXPECT_EQ(model->confidenceThreshold(), 1.5);
    EXPECT_EQ(threshold->slider()->value(), threshold->slider()->maximum());
    EXPECT_EQ(model->confidenceThreshold(), 1.5);
    const int before = int(reports.size());
    // The slider counts in hundredths: 40 becomes 0.4. The move reports once.
    threshold->slider()->setValue(40);
    EXPECT_EQ(model->confidenceThreshold(), 0.4);
    EXPECT_EQ(reports.size(), before + 1);
}

// Clearing every selected language leaves the block with no language list at all, not an empty
// list.
TEST(BlockEditorViewTest, TextRecognitionEditorStoresNoLanguagesAsAbsent) {
    Expression block = templateBlock(ASTType::evalVNRecognizeTextFunctionCallExpression);
    block.languages = QStringList{"fr"};
    EditorSheet editor(block);
    auto* card = qobject_cast<CardForTextRecognition*>(editor.view->settingsCard());
    ASSERT_TRUE(card);
    SelectableBinding binding = card->model()->languageBinding();
    // Only the selected entries are toggled, so each selected language is switched off once.
    for (int i = 0; i < binding.count(); ++i) {
        if (binding.isSelected(i))
            binding.toggle(i);
    }
    EXPECT_FALSE(editor.view->model()->expression().languages.has_value());
}

TEST(BlockEditorViewTest, UrlCardReportsEveryKeystrokeAndNeverOnBuild) {
    QStringList reports;
    CardForURLSchema card("", [&](const QString& text) { reports << text; });
    card.show();
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_EQ(card.urlField()->placeholderText(), "URL");
    // Reports each keystroke with the whole text so far.
    QTest::keyClicks(card.urlField(), "abc");
    EXPECT_EQ(reports, (QStringList{"a", "ab", "abc"}));
    card.urlField()->selectAll();
    QTest::keyClick(card.urlField(), Qt::Key_Delete);
    EXPECT_EQ(reports.last(), "");

    EditorSheet editor(templateBlock(ASTType::evalURLSchemaOpenerFunctionCallExpression));
    auto* inEditor = qobject_cast<CardForURLSchema*>(editor.view->settingsCard());
    ASSERT_TRUE(inEditor);
    // The catalogue's URL block starts with no URL at all.
    EXPECT_FALSE(editor.view->model()->expression().url.has_value());
    QTest::keyClicks(inEditor->urlField(), "x");
    QTest::keyClick(inEditor->urlField(), Qt::Key_Backspace);
    // Once edited, an emptied field is stored as an empty string, unlike the untouched block's
    // absent URL.
    EXPECT_EQ(editor.view->model()->expression().url, QString(""));
}

// Only a flip reports, not building the card. Switching off reports no options, and switching back
// on reports all of them.
TEST(BlockEditorViewTest, PrintCardReportsEachFlip) {
    QList<std::optional<PrintOptions>> reports;
    CardForPrint card(PrintOptions::all, [&](std::optional<PrintOptions> o) { reports << o; });
    EXPECT_TRUE(card.printContextSwitch()->isChecked());
    EXPECT_TRUE(reports.isEmpty());
    card.printContextSwitch()->click();
    card.printContextSwitch()->click();
    ASSERT_EQ(reports.size(), 2);
    EXPECT_FALSE(reports[0].has_value());
    EXPECT_EQ(reports[1], PrintOptions::all);
}
