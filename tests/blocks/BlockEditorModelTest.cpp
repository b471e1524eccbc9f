/*
 * Tests a block's editing rules without any widget: FormConfig's per-kind table of which cards
 * show and which list hooks exist, and BlockEditorModel's working copy of an Expression. Each test
 * builds a bare Expression with the helpers below, wraps it in a BlockEditorModel with a save
 * label and an optional save callback, calls the model's methods and reads the result back through
 * expression(). The tests fix how a pipe's outputs follow its inputs by id, how vision blocks gain
 * a result output and a declaration per input, how automatic varN names are picked, and what
 * happens with missing, duplicate or refused entries.
 */
#include "blocks/BlockEditorModel.h"
#include "core/StandardOutput.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace quillmarsh;
using D = DataType;
using L = AnnotationList;

namespace {

// Builds a bare block of one kind with only its inputs and outputs set. Every other field keeps
// Expression's defaults, so a test sees only what the model itself writes.
Expression block(ASTType type, QList<TypeAnnotion> params = {}, QList<TypeAnnotion> returnType = {}) {
    Expression e;
    e.type = type;
    e.params = std::move(params);
    e.returnType = std::move(returnType);
    return e;
}

// An array annotation with one element type, as the chooser's Array of row gives. The element
// carries its own id, which a text-recognition result reuses for its element.
TypeAnnotion arrayOf(D element) {
    return TypeAnnotion(D::array, {TypeAnnotion(element)});
}

// Reduces a list to its ids in order, so comparisons check which annotations remain and in which
// order, not their types.
QStringList ids(const QList<TypeAnnotion>& list) {
    QStringList result;
    for (const TypeAnnotion& t : list)
        result << t.id;
    return result;
}

} // namespace

// Pins FormConfig::formConfig for each kind in one table. Kinds that are no block, such as program
// and typeAnnotation, get the "invalid" row with everything shown and editable.
TEST(FormConfigTest, RowsByKind) {
    struct Row {
        ASTType type;
        const char* title;
        // in and out map to shoudDisplayInput and shoudDisplayOutput, and pipe maps to isPipe.
        // outEd, inEd and declEd map to the output, input and variable-declaration editability
        // flags.
        bool in, out, pipe, outEd, inEd, declEd;
        // Stands for the add hook and the delete hook together. A kind that sets only one of them
        // fails one of the two checks below.
        bool hooks;
    };
    const Row rows[] = {
        {ASTType::cameraFunctionCallExpression, "Camera", false, true, false, true, true, true, false},
        {ASTType::photoLibraryFunctionCallExpression, "Photo Libray", false, true, false, true, true, true, false},
        {ASTType::evalVNRecognizeTextFunctionCallExpression, "Text Recognition", true, true, true, false, true, true,
         true},
        {ASTType::evalCoreMLFunctionCallExpression, "Running Model", true, true, true, false, true, true, true},
        {ASTType::evalJavascriptCoreFunctionCallExpression, "Running Javascript", true, true, false, true, true, true,
         false},
        {ASTType::printFunctionCallExpression, "Printing Results", true, false, true, false, true, true, false},
        {ASTType::evalURLSchemaOpenerFunctionCallExpression, "URL Schema Opener", true, false, true, false, true,
         false, false},
        {ASTType::evalDownloadOutputFunctionCallExpression, "Download", true, false, true, false, true, false, false},
        {ASTType::evalTalkToAssistantFunctionCallExpression, "Talk to Assistant", true, false, true, false, false,
         false, false},
        {ASTType::evalPencialKitFunctionCallExpression, "Draw Things", true, true, false, false, true, true, false},
        {ASTType::program, "invalid", true, true, false, true, true, true, false},
        {ASTType::typeAnnotation, "invalid", true, true, false, true, true, true, false},
    };
    for (const Row& r : rows) {
        // A table row has no source line of its own, so the kind's name is added to any failure
        // message.
        SCOPED_TRACE(toString(r.type).toStdString());
        const FormConfig c = FormConfig::formConfig(block(r.type));
        EXPECT_EQ(c.title, QString::fromUtf8(r.title));
        EXPECT_EQ(c.shoudDisplayInput, r.in);
        EXPECT_EQ(c.shoudDisplayOutput, r.out);
        EXPECT_EQ(c.isPipe, r.pipe);
        EXPECT_EQ(c.isOutputEditable, r.outEd);
        EXPECT_EQ(c.isInputEditable, r.inEd);
        EXPECT_EQ(c.isVariableDeclarationEditable, r.declEd);
        // A std::function converts to bool as set or empty, which is all that can be checked of a
        // hook here.
        EXPECT_EQ(bool(c.onAddTypeAnnotionCallback), r.hooks);
        EXPECT_EQ(bool(c.onDeleteTypeAnnotionCallback), r.hooks);
    }
    // A stable-diffusion model block departs from the Running Model row: it is no pipe, has no
    // declaration editing and no add hook, and takes only text or image input.
    Expression sd = block(ASTType::evalCoreMLFunctionCallExpression);
    sd.modelType = ModelType::stableDiffusion;
    const FormConfig c = FormConfig::formConfig(sd);
    EXPECT_FALSE(c.isPipe);
    EXPECT_FALSE(c.isVariableDeclarationEditable);
    EXPECT_TRUE(c.shoudDisplayOutput);
    EXPECT_FALSE(c.onAddTypeAnnotionCallback);
    EXPECT_EQ(c.inputSuppotedTypes, (QList<D>{D::string, D::image}));
    // Draw Things accepts images only.
    EXPECT_EQ(FormConfig::formConfig(block(ASTType::evalPencialKitFunctionCallExpression)).inputSuppotedTypes,
              QList<D>{D::image});
}

// Camera starts with one array output. The add button shows, but the edit toggle needs a second
// output. Deleting back down to one output hides the toggle again.
TEST(BlockEditorModelTest, CardButtonsFollowListSizeKindAndFlags) {
    BlockEditorModel camera(block(ASTType::cameraFunctionCallExpression, {}, {arrayOf(D::image)}), "Save", {});
    EXPECT_TRUE(camera.showsAddButton(L::returnType));
    EXPECT_FALSE(camera.showsEditToggle(L::returnType));
    camera.addAnnotation(TypeAnnotion(D::image), L::returnType);
    EXPECT_TRUE(camera.showsEditToggle(L::returnType));
    camera.setEditMode(L::returnType, true);
    EXPECT_EQ(camera.chipLook(L::returnType), BlockEditorModel::ChipLook::deletable);
    camera.deleteAnnotation(camera.expression().returnType.first(), L::returnType);
    EXPECT_EQ(camera.expression().returnType.size(), 1);
    EXPECT_FALSE(camera.showsEditToggle(L::returnType));
    // Edit mode is not switched off when the toggle disappears. Only the chip look falls back to
    // plain once one output is left.
    EXPECT_TRUE(camera.editMode(L::returnType));
    EXPECT_EQ(camera.chipLook(L::returnType), BlockEditorModel::ChipLook::plain);

    // A JavaScript block shows its toggle with a single input, and that input can be deleted until
    // none is left. Camera outputs behave otherwise.
    BlockEditorModel js(block(ASTType::evalJavascriptCoreFunctionCallExpression, {arrayOf(D::image)}), "Save", {});
    EXPECT_TRUE(js.showsEditToggle(L::params));
    js.setEditMode(L::params, true);
    js.deleteAnnotation(js.expression().params.first(), L::params);
    EXPECT_TRUE(js.expression().params.isEmpty());

    // Print inputs are editable and its outputs are not (outEd is false in the table). Declaration
    // mode therefore makes only the outputs declarable.
    BlockEditorModel print(block(ASTType::printFunctionCallExpression, {arrayOf(D::image), arrayOf(D::image)},
                                 {arrayOf(D::image), arrayOf(D::image)}),
                           "Save", {});
    EXPECT_TRUE(print.showsEditToggle(L::params));
    EXPECT_FALSE(print.showsEditToggle(L::returnType));
    print.setDeclarationEditMode(true);
    EXPECT_EQ(print.chipLook(L::returnType), BlockEditorModel::ChipLook::declarable);
    EXPECT_EQ(print.chipLook(L::params), BlockEditorModel::ChipLook::plain);
}

// Adding an input to a pipe adds an output with the same id. Deleting the input removes the output
// that carries that id.
TEST(BlockEditorModelTest, PipeAddMirrorsAndDeleteRemovesTheOutputWithTheInputsId) {
    BlockEditorModel print(block(ASTType::printFunctionCallExpression, {arrayOf(D::image)}, {arrayOf(D::image)}),
                           "Save", {});
    // s keeps its id when added, so both lists can be checked against s.id.
    const TypeAnnotion s(D::string);
    print.addAnnotation(s, L::params);
    EXPECT_EQ(print.expression().params.last().id, s.id);
    EXPECT_EQ(print.expression().returnType.last().id, s.id);
    print.deleteAnnotation(s, L::params);
    EXPECT_EQ(print.expression().params.size(), 1);
    EXPECT_EQ(print.expression().returnType.size(), 1);

    // Outputs that do not mirror the inputs (read from a file): no output is
    // removed by position, and nothing runs past the end of a shorter list.
    const TypeAnnotion a(D::image), b(D::string), out(D::number);
    // Two inputs and a single output whose id matches neither input.
    BlockEditorModel odd(block(ASTType::printFunctionCallExpression, {a, b}, {out}), "Save", {});
    odd.deleteAnnotation(b, L::params);
    EXPECT_EQ(ids(odd.expression().params), QStringList{a.id});
    EXPECT_EQ(ids(odd.expression().returnType), QStringList{out.id});

    // expressionChanged fires on changes to the working copy. A count of zero shows that the
    // delete that did nothing was not announced either.
    QSignalSpy changed(&odd, &BlockEditorModel::expressionChanged);
    odd.deleteAnnotation(out, L::params); // not an input: nothing happens
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(ids(odd.expression().returnType), QStringList{out.id});
}

// Each input added to text recognition brings a result output and a declaration for that result.
// Deleting the input takes all of them away again.
TEST(BlockEditorModelTest, TextRecognitionHooksAddAndRemoveResultOutputs) {
    Expression e = block(ASTType::evalVNRecognizeTextFunctionCallExpression);
    BlockEditorModel model(e, "Save", {});
    const TypeAnnotion image(D::image);
    model.addAnnotation(image, L::params);
    ASSERT_EQ(model.expression().returnType.size(), 2);
    // The result comes after the mirrored input. Its id is the input's id with "_result" appended,
    // so an input with id abc gets the result abc_result.
    const TypeAnnotion result = model.expression().returnType[1];
    EXPECT_EQ(result.id, image.id + "_result");
    EXPECT_EQ(result.dataType, D::textObservation);
    EXPECT_EQ(model.expression().declarings, (QMap<QString, QString>{{"var1", result.id}}));

    // An array input gets an array result whose element keeps the input element's id and has the
    // type textObservation. It is declared as var2 because var1 is taken.
    const TypeAnnotion array = arrayOf(D::image);
    model.addAnnotation(array, L::params);
    const TypeAnnotion arrayResult = model.expression().returnType.last();
    EXPECT_EQ(arrayResult.dataType, D::array);
    ASSERT_EQ(arrayResult.typeParameters.size(), 1);
    EXPECT_EQ(arrayResult.typeParameters[0].id, array.typeParameters[0].id);
    EXPECT_EQ(arrayResult.typeParameters[0].dataType, D::textObservation);
    EXPECT_EQ(model.expression().declarings.value("var2"), arrayResult.id);

    // Deleting the first input removes its mirrored output, its result and var1. var2 keeps its
    // name and is not renumbered.
    model.deleteAnnotation(image, L::params);
    EXPECT_EQ(ids(model.expression().params), QStringList{array.id});
    EXPECT_EQ(ids(model.expression().returnType), (QStringList{array.id, arrayResult.id}));
    EXPECT_EQ(model.expression().declarings, (QMap<QString, QString>{{"var2", arrayResult.id}}));
}

// With var1 and var3 taken, the next automatic name is var4. The gap at var2 is not filled, and
// var3 is never replaced.
TEST(BlockEditorModelTest, AutomaticNamesNeverOverwriteAnExistingVariable) {
    const TypeAnnotion o1(D::image), o2(D::image);
    Expression e = block(ASTType::cameraFunctionCallExpression, {}, {o1, o2});
    e.declarings = {{"var1", o1.id}, {"var3", o2.id}};
    BlockEditorModel model(e, "Save", {});
    model.setDeclarationEditMode(true);
    EXPECT_TRUE(model.declareVariable(o1));
    EXPECT_EQ(model.expression().declarings,
              (QMap<QString, QString>{{"var1", o1.id}, {"var3", o2.id}, {"var4", o1.id}}));

    // A vision block's result declaration follows the same rule. "x" and "y" are ids of no output,
    // and the model leaves those entries in place.
    Expression vision = block(ASTType::evalCoreMLFunctionCallExpression);
    vision.declarings = {{"var1", "x"}, {"var3", "y"}};
    BlockEditorModel visionModel(vision, "Save", {});
    const TypeAnnotion input(D::image);
    visionModel.addAnnotation(input, L::params);
    EXPECT_EQ(visionModel.expression().declarings.value("var4"), input.id + "_result");
    EXPECT_EQ(visionModel.expression().declarings.value("var3"), "y");
}

// Declaring the same output twice gives two names for it. Declaring an annotation that is no
// output is refused, prints one line and adds nothing.
TEST(BlockEditorModelTest, DeclaringTwiceAndForAMissingOutput) {
    const TypeAnnotion out(D::image);
    BlockEditorModel model(block(ASTType::cameraFunctionCallExpression, {}, {out}), "Save", {});
    EXPECT_TRUE(model.declareVariable(out));
    EXPECT_TRUE(model.declareVariable(out));
    EXPECT_EQ(model.expression().declarings, (QMap<QString, QString>{{"var1", out.id}, {"var2", out.id}}));

    QStringList printed;
    // The sink captures the printed refusal so it can be counted. It is reset to empty right after
    // the call, because the lambda refers to a local list that dies with the test.
    StandardOutput::setSink([&](const QString& line) { printed << line; });
    EXPECT_FALSE(model.declareVariable(TypeAnnotion(D::image)));
    StandardOutput::setSink({});
    EXPECT_EQ(printed.size(), 1);
    EXPECT_EQ(model.expression().declarings.size(), 2);
}

// A rename is refused for an empty new name, a name already taken or an unknown old name, and the
// declarations stay exactly as they were. An accepted rename keeps the output id.
TEST(BlockEditorModelTest, RenamingRefusesEmptyAndTakenNames) {
    const TypeAnnotion o1(D::image), o2(D::image);
    Expression e = block(ASTType::cameraFunctionCallExpression, {}, {o1, o2});
    e.declarings = {{"var1", o1.id}, {"var2", o2.id}};
    BlockEditorModel model(e, "Save", {});
    EXPECT_FALSE(model.changeVariableName("var1", ""));
    EXPECT_FALSE(model.changeVariableName("var1", "var2"));
    EXPECT_FALSE(model.changeVariableName("nope", "other"));
    EXPECT_EQ(model.expression().declarings, e.declarings);
    EXPECT_TRUE(model.changeVariableName("var1", "photo"));
    EXPECT_EQ(model.expression().declarings, (QMap<QString, QString>{{"photo", o1.id}, {"var2", o2.id}}));
    model.removeDeclaration("photo");
    EXPECT_EQ(model.expression().declarings, (QMap<QString, QString>{{"var2", o2.id}}));
}

TEST(BlockEditorModelTest, DeletingANamedOutputRemovesItsVariableAndMissingOutputsAreMarked) {
    const TypeAnnotion o1(D::image), o2(D::string);
    Expression e = block(ASTType::cameraFunctionCallExpression, {}, {o1, o2});
    // "ghost" points at an id that no output has.
    e.declarings = {{"a", o1.id}, {"b", o2.id}, {"ghost", "NO-SUCH-OUTPUT"}};
    BlockEditorModel model(e, "Save", {});
    const auto declarations = model.declarations();
    ASSERT_EQ(declarations.size(), 3);
    // The entries come in the map's key order (a, b, ghost), so the third entry is the one without
    // an output.
    EXPECT_TRUE(declarations[0].output.has_value());
    EXPECT_EQ(declarations[2].name, "ghost");
    EXPECT_FALSE(declarations[2].output.has_value());
    model.setEditMode(L::returnType, true);
    // Deleting output o2 also drops b, the variable that names it. ghost is kept even though it
    // names nothing.
    model.deleteAnnotation(o2, L::returnType);
    EXPECT_EQ(model.expression().declarings, (QMap<QString, QString>{{"a", o1.id}, {"ghost", "NO-SUCH-OUTPUT"}}));
}

// The first list gives the top-level rows and the second the element types under Array of. An
// array offered as an element has no children of its own.
TEST(BlockEditorModelTest, TypeCategories) {
    const auto c = BlockEditorModel::typeCategories({D::array, D::image}, {D::image, D::array});
    ASSERT_EQ(c.size(), 2u);
    ASSERT_TRUE(c[0].children.has_value());
    ASSERT_EQ(c[0].children->size(), 2u);
    EXPECT_FALSE((*c[0].children)[1].children.has_value()); // array as an element is a leaf
    EXPECT_FALSE(c[1].children.has_value());
    // With no element types, Array of still has a child list, but that list is empty, not absent.
    const auto empty = BlockEditorModel::typeCategories({D::array}, {});
    ASSERT_TRUE(empty[0].children.has_value());
    EXPECT_TRUE(empty[0].children->empty());
}

TEST(BlockEditorModelTest, SettingsWriteBack) {
    BlockEditorModel text(block(ASTType::evalVNRecognizeTextFunctionCallExpression), "Save", {});
    // An empty language list is stored as absent, not as an empty list.
    text.applyTextRecognitionSettings(true, 0.5, {});
    EXPECT_FALSE(text.expression().languages.has_value());
    EXPECT_EQ(text.expression().showConfirmer, true);
    text.applyTextRecognitionSettings(true, 0.5, {"de_DE"});
    EXPECT_EQ(text.expression().languages, QStringList{"de_DE"});

    BlockEditorModel url(block(ASTType::evalURLSchemaOpenerFunctionCallExpression), "Save", {});
    // An empty URL is stored as an empty string, not as absent.
    url.applyURL("");
    EXPECT_EQ(url.expression().url, QString(""));

    BlockEditorModel print(block(ASTType::printFunctionCallExpression), "Save", {});
    print.applyPrintOptions(PrintOptions::all);
    EXPECT_EQ(print.expression().printOptions, PrintOptions::all);
    print.applyPrintOptions(std::nullopt);
    EXPECT_FALSE(print.expression().printOptions.has_value());

    Expression js = block(ASTType::evalJavascriptCoreFunctionCallExpression);
    js.code = "old";
    BlockEditorModel script(js, "Save", {});
    script.applyJavascriptEdit(CodeEditMode::vscode, QByteArray(), std::nullopt);
    // The JavaScript edit is posted, so the working copy changes only once the event loop has run.
    // The empty bytes passed leave the code unchanged.
    EXPECT_FALSE(script.expression().editMode.has_value()); // applied after the event
    QCoreApplication::processEvents();
    EXPECT_EQ(script.expression().editMode, CodeEditMode::vscode);
    EXPECT_EQ(script.expression().code, QByteArray("old"));
}

TEST(BlockEditorModelTest, ModelTypeChangeRewritesAnnotationsOnlyWhenItChanges) {
    // Every setting except the model type stays the same across calls, so only the type differs
    // between them.
    const auto apply = [](BlockEditorModel& m, ModelType t) {
        m.applyModelSettings("u", t, SaliencyType::disabled, false, 0.9, 1, 7.5, 50, false, 1, 0.6);
    };
    const TypeAnnotion keep(D::string);
    // The block's single string input, which is also its output, is expected to be replaced.
    BlockEditorModel model(block(ASTType::evalCoreMLFunctionCallExpression, {keep}, {keep}), "Save", {});
    apply(model, ModelType::vanilla); // no model type yet: rewritten even for vanilla
    ASSERT_EQ(model.expression().params.size(), 1);
    EXPECT_NE(model.expression().params[0].id, keep.id);
    const QString firstResult = model.expression().returnType.at(1).id;
    EXPECT_EQ(model.expression().declarings, (QMap<QString, QString>{{"var1", firstResult}}));
    EXPECT_EQ(model.expression().returnType.at(1).typeParameters.at(0).dataType, D::visionObservation);

    // Comparing the whole JSON shows that applying the same type again regenerates no id and
    // touches no field.
    const QJsonValue before = model.expression().toJson();
    apply(model, ModelType::vanilla);
    EXPECT_EQ(model.expression().toJson(), before);

    apply(model, ModelType::stableDiffusion);
    EXPECT_EQ(model.expression().params.size(), 2);
    EXPECT_EQ(model.expression().params[1].dataType, D::string);
    ASSERT_EQ(model.expression().returnType.size(), 1);
    EXPECT_EQ(model.expression().returnType[0].dataType, D::image);
    EXPECT_TRUE(model.expression().declarings.isEmpty());
    // The step count comes from the settings passed in, not from the type change.
    EXPECT_EQ(model.expression().numInferenceSteps, 50);

    apply(model, ModelType::imageObjectDetection);
    EXPECT_EQ(model.expression().returnType.size(), 2);
    // The new result gets a fresh id, not the one the first vanilla rewrite created.
    EXPECT_NE(model.expression().returnType.at(1).id, firstResult);
}

// Each save hands over the working copy as it stands at that moment. Saving with an empty callback
// simply returns.
TEST(BlockEditorModelTest, SaveHandsTheWorkingCopyEachTime) {
    QList<Expression> saved;
    BlockEditorModel model(block(ASTType::evalDownloadOutputFunctionCallExpression), "Add",
                           [&](const Expression& e) { saved << e; });
    model.save();
    model.applyFileNamePrefix("Hello");
    model.save();
    ASSERT_EQ(saved.size(), 2);
    EXPECT_FALSE(saved[0].fileNamePrefix.has_value());
    EXPECT_EQ(saved[1].fileNamePrefix, QString("Hello"));
    BlockEditorModel noCallback(block(ASTType::cameraFunctionCallExpression), "Save", {});
    noCallback.save();
}
