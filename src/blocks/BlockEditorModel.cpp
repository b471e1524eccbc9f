/*
 * Keeps a working copy of one Expression together with three edit-mode flags. Each edit copies the
 * expression, changes the copy and hands it to commit, which replaces the working copy and emits
 * expressionChanged. The mode setters emit editModesChanged only when a flag really changes. Every
 * visibility query recomputes FormConfig from the current expression, so the answers follow each
 * commit. The caller's snippet is touched only through save, which passes the working copy to the
 * callback.
 */
#include "blocks/BlockEditorModel.h"

#include "core/StandardOutput.h"

#include <QTimer>

namespace quillmarsh {

namespace {

// Blocks of these two types may have a list emptied completely, so their edit toggle and delete
// badges stay available even with a single annotation.
bool allowsEmptyCard(ASTType type) {
    return type == ASTType::evalJavascriptCoreFunctionCallExpression ||
           type == ASTType::evalPencialKitFunctionCallExpression;
}

} // namespace

BlockEditorModel::BlockEditorModel(Expression expression, QString saveButtonText, Callback callback,
                                   bool showEditModeForInputCard, bool showEditModeForOutputCard,
                                   bool showEditModeForDeclarationCard, QObject* parent)
    : QObject(parent), m_expression(std::move(expression)), m_saveButtonText(std::move(saveButtonText)),
      m_callback(std::move(callback)), m_inputEditMode(showEditModeForInputCard),
      m_outputEditMode(showEditModeForOutputCard), m_declarationEditMode(showEditModeForDeclarationCard) {}

// The declaration flag is kept apart; any list other than params reads the output flag.
bool BlockEditorModel::editMode(AnnotationList list) const {
    return list == AnnotationList::params ? m_inputEditMode : m_outputEditMode;
}

void BlockEditorModel::setEditMode(AnnotationList list, bool on) {
    // Points at the flag for the list, so one body serves both; an unchanged value emits nothing
    // and so causes no rebuild.
    bool& flag = list == AnnotationList::params ? m_inputEditMode : m_outputEditMode;
    if (flag == on)
        return;
    flag = on;
    emit editModesChanged();
}

void BlockEditorModel::setDeclarationEditMode(bool on) {
    if (m_declarationEditMode == on)
        return;
    m_declarationEditMode = on;
    emit editModesChanged();
}

bool BlockEditorModel::showsEditToggle(AnnotationList list) const {
    const FormConfig config = formConfig();
    const bool isOutput = list == AnnotationList::returnType;
    // With zero or one annotation the toggle is hidden, since a deletion would leave the list
    // empty. A non-JavaScript block with one output returns false here.
    if (annotationList(m_expression, list).size() <= 1 && !allowsEmptyCard(m_expression.type))
        return false;
    if (isOutput)
        return !config.isPipe && config.isOutputEditable;
    return config.isInputEditable;
}

bool BlockEditorModel::showsAddButton(AnnotationList list) const {
    const FormConfig config = formConfig();
    return list == AnnotationList::params ? config.isInputEditable : config.isOutputEditable;
}

BlockEditorModel::ChipLook BlockEditorModel::chipLook(AnnotationList list) const {
    // Uses the same two-annotation rule as showsEditToggle. Edit mode wins over declaration mode
    // for outputs.
    if (editMode(list) &&
        (annotationList(m_expression, list).size() >= 2 || allowsEmptyCard(m_expression.type)))
        return ChipLook::deletable;
    if (m_declarationEditMode && list == AnnotationList::returnType)
        return ChipLook::declarable;
    return ChipLook::plain;
}

// Each type except array becomes a leaf. Array becomes a node whose children are arrayElements, in
// order. For example, types [string, array] with elements [image] give [string, array{image}].
std::vector<Tree<DataType>> BlockEditorModel::typeCategories(const QList<DataType>& types,
                                                             const QList<DataType>& arrayElements) {
    std::vector<Tree<DataType>> categories;
    for (DataType type : types) {
        if (type != DataType::array) {
            categories.emplace_back(type);
            continue;
        }
        std::vector<Tree<DataType>> children;
        for (DataType element : arrayElements)
            children.emplace_back(element);
        categories.emplace_back(type, std::move(children));
    }
    return categories;
}

std::vector<Tree<DataType>> BlockEditorModel::categories(AnnotationList list) const {
    const FormConfig config = formConfig();
    return list == AnnotationList::params
               ? typeCategories(config.inputSuppotedTypes, config.inputSupportedArrayElements)
               : typeCategories(config.outputSuppotedTypes, config.outputSupportedArrayElements);
}

// Gives one entry per declarings entry, in map order. The first output whose id matches fills
// `output`; with no match, `output` stays empty.
QList<BlockEditorModel::Declaration> BlockEditorModel::declarations() const {
    QList<Declaration> result;
    for (auto it = m_expression.declarings.cbegin(); it != m_expression.declarings.cend(); ++it) {
        Declaration d{it.key(), it.value(), std::nullopt};
        for (const TypeAnnotion& output : m_expression.returnType) {
            if (output.id == it.value()) {
                d.output = output;
                break;
            }
        }
        result << d;
    }
    return result;
}

void BlockEditorModel::commit(Expression changed) {
    m_expression = std::move(changed);
    emit expressionChanged();
}

// In a pipe the annotation goes into both lists, whatever list is passed. The add callback runs on
// the edited copy before it is committed.
void BlockEditorModel::addAnnotation(const TypeAnnotion& annotation, AnnotationList list) {
    const FormConfig config = formConfig();
    Expression e = m_expression;
    if (config.isPipe) {
        e.params.append(annotation);
        e.returnType.append(annotation);
    } else {
        annotationList(e, list).append(annotation);
    }
    if (config.onAddTypeAnnotionCallback)
        config.onAddTypeAnnotionCallback(annotation, e, list);
    commit(std::move(e));
}

// In a pipe, an id that is not among the inputs returns early, with no commit and no signal. The
// matching output goes by shared id when one has it; otherwise by position, with perInput outputs
// per input. With perInput 2, deleting input 1 of a block with four outputs passes (1+1)*2 <= 4
// and removes outputs 2 and 3. When the list is shorter, no outputs are removed.
void BlockEditorModel::deleteAnnotation(const TypeAnnotion& annotation, AnnotationList list) {
    const FormConfig config = formConfig();
    Expression e = m_expression;
    auto hasId = [&](const TypeAnnotion& t) { return t.id == annotation.id; };
    if (config.isPipe) {
        const auto input = std::find_if(e.params.begin(), e.params.end(), hasId);
        if (input == e.params.end())
            return;
        const qsizetype position = std::distance(e.params.begin(), input);
        e.params.erase(input);
        // An output added here shares its input's id. The catalogue's blocks
        // (and older files) mirror by position only: each input has one output,
        // or two where a result follows it ([input, result] per input).
        const auto output = std::find_if(e.returnType.begin(), e.returnType.end(), hasId);
        const qsizetype perInput = config.onDeleteTypeAnnotionCallback ? 2 : 1;
        if (output != e.returnType.end()) {
            e.returnType.erase(output);
        } else if ((position + 1) * perInput <= e.returnType.size()) {
            for (qsizetype i = 0; i < perInput; ++i) {
                // The same index is taken each time because removing one output shifts the next
                // down into its place; the declarations bound to each removed output go too.
                const QString id = e.returnType.takeAt(position * perInput).id;
                e.declarings.removeIf([&](const auto& entry) { return entry.value() == id; });
            }
        }
    } else {
        annotationList(e, list).removeIf(hasId);
    }
    // Both branches drop the declarations bound to the deleted id.
    e.declarings.removeIf([&](const auto& entry) { return entry.value() == annotation.id; });
    if (config.onDeleteTypeAnnotionCallback)
        config.onDeleteTypeAnnotionCallback(annotation, e, list);
    commit(std::move(e));
}

// declare runs on a copy. Only its returnType and declarings are taken, so the other fields stay
// as in the working copy. A thrown error is printed and nothing is committed.
bool BlockEditorModel::declareVariable(const TypeAnnotion& output) {
    try {
        Expression declared = m_expression.declare(nextVariableName(m_expression), output.id);
        Expression e = m_expression;
        e.returnType = declared.returnType;
        e.declarings = declared.declarings;
        commit(std::move(e));
        return true;
    } catch (const ExpressionOperationException& error) {
        StandardOutput::printLine(QString::fromUtf8(error.what()));
        return false;
    }
}

bool BlockEditorModel::changeVariableName(const QString& from, const QString& to) {
    // Renaming to the same name counts as success without a commit.
    if (from == to)
        return true;
    if (!m_expression.declarings.contains(from) || to.isEmpty() || m_expression.declarings.contains(to))
        return false;
    Expression e = m_expression;
    // The output id moves to the new key unchanged, so the variable stays bound to the same
    // output.
    const QString outputId = e.declarings.take(from);
    e.declarings.insert(to, outputId);
    commit(std::move(e));
    return true;
}

void BlockEditorModel::removeDeclaration(const QString& name) {
    // An unknown name is ignored silently, with no signal.
    if (!m_expression.declarings.contains(name))
        return;
    Expression e = m_expression;
    e.declarings.remove(name);
    commit(std::move(e));
}

void BlockEditorModel::applyTextRecognitionSettings(bool showConfirmer, double confidenceThreshold,
                                                    const QStringList& languages) {
    Expression e = m_expression;
    e.showConfirmer = showConfirmer;
    e.confidenceThreshold = confidenceThreshold;
    // An empty selection is stored as unset rather than as an empty list.
    e.languages = languages.isEmpty() ? std::nullopt : std::optional<QStringList>(languages);
    commit(std::move(e));
}

// Stable diffusion gets two string inputs, one image output and no declarations. Every other model
// type gets an image array in and image-array plus observation-array outputs, with var1 declared
// for the observation output at index 1.
void BlockEditorModel::rewriteModelAnnotations(Expression& e, ModelType modelType) {
    auto arrayOf = [](DataType element) { return TypeAnnotion(DataType::array, {TypeAnnotion(element)}); };
    if (modelType == ModelType::stableDiffusion) {
        e.params = {TypeAnnotion(DataType::string), TypeAnnotion(DataType::string)};
        e.returnType = {TypeAnnotion(DataType::image)};
        e.declarings.clear();
        return;
    }
    e.params = {arrayOf(DataType::image)};
    e.returnType = {arrayOf(DataType::image), arrayOf(DataType::visionObservation)};
    e.declarings = {{QStringLiteral("var1"), e.returnType.at(1).id}};
}

void BlockEditorModel::applyModelSettings(const QString& url, ModelType modelType, SaliencyType saliencyType,
                                          bool showConfirmer, double confidenceThreshold, qint64 seed,
                                          double guidanceScale, qint64 numInferenceSteps, bool disableSafety,
                                          qint64 numberOfImages, double strength) {
    Expression e = m_expression;
    // The lists are rewritten only when the type changes; an unset type also counts as a change.
    // Switching types discards the old annotations and declarations.
    if (e.modelType != modelType)
        rewriteModelAnnotations(e, modelType);
    e.url = url;
    e.modelType = modelType;
    e.saliencyType = saliencyType;
    e.showConfirmer = showConfirmer;
    e.confidenceThreshold = confidenceThreshold;
    e.seed = seed;
    e.guidanceScale = guidanceScale;
    e.numInferenceSteps = numInferenceSteps;
    e.disableSafety = disableSafety;
    e.numberOfImages = numberOfImages;
    e.strength = strength;
    commit(std::move(e));
}

void BlockEditorModel::applyJavascriptEdit(std::optional<CodeEditMode> editMode, std::optional<QByteArray> code,
                                           std::optional<QByteArray> codePack) {
    // A zero timer runs this on a later event-loop pass, and it reads m_expression only then.
    // Edits committed in between are kept, and only these fields are overwritten. With `this` as
    // the context, a destroyed model never runs it. editMode is always replaced, even by an unset
    // value, while empty code or codePack keeps the previous value.
    QTimer::singleShot(0, this, [this, editMode, code = std::move(code), codePack = std::move(codePack)] {
        Expression e = m_expression;
        e.editMode = editMode;
        if (code && !code->isEmpty())
            e.code = code;
        if (codePack && !codePack->isEmpty())
            e.codePack = codePack;
        commit(std::move(e));
    });
}

void BlockEditorModel::applyPrintOptions(std::optional<PrintOptions> printOptions) {
    Expression e = m_expression;
    e.printOptions = printOptions;
    commit(std::move(e));
}

void BlockEditorModel::applyURL(const QString& url) {
    Expression e = m_expression;
    e.url = url;
    commit(std::move(e));
}

void BlockEditorModel::applyFileNamePrefix(const QString& prefix) {
    Expression e = m_expression;
    e.fileNamePrefix = prefix;
    commit(std::move(e));
}

void BlockEditorModel::save() const {
    // With no callback, saving does nothing.
    if (m_callback)
        m_callback(m_expression);
}

} // namespace quillmarsh
