// The block operations by kind (everything but the download block).
#include "core/Evaluator.h"

#include "core/RuntimeUtils.h"
#include "core/UrlOpenerScript.h"

#include <algorithm>

namespace quillmarsh {

namespace {

// Builds the notFoundInContext error thrown when a context callback a block needs is an empty
// std::function; name is that callback's member name as it appears in the message.
EvaluationError missingCallback(const QString& name) {
    return EvaluationError::notFoundInContext(QStringLiteral("cannot find func ") + name + QStringLiteral(" in context"));
}

EvaluationError imageToImageNotCastable() {
    return EvaluationError::invalidConversion(QStringLiteral("the result of imageToImage model is not able be casted"));
}

// True only for a non-empty list whose every element is a non-null pixel-buffer observation, so
// convertImageToImagePair may cast the first element without checking it again; an empty list, or
// any element of another kind, gives false.
bool isPixelBufferList(const Value& value) {
    if (!value.isList() || value.list().isEmpty())
        return false;
    return std::all_of(value.list().cbegin(), value.list().cend(), [](const Value& v) {
        return v.isObservation() && v.observation() && v.observation()->kind() == Observation::Kind::pixelBuffer;
    });
}

} // namespace

// Wraps each image as a Value in the order the callback returned them and lets
// RuntimeUtils::arrangeOutputs shape that list to the expression's declared return slots; the
// camera and photo-library blocks both go through here.
ValueList Evaluator::arrangeImageOutputs(const QList<QImage>& images, const Expression& expression) {
    ValueList values;
    values.reserve(images.size());
    for (const QImage& image : images)
        values << Value(image);
    return RuntimeUtils::arrangeOutputs(values, expression.returnType);
}

ValueList Evaluator::evalCameraFunctionCallExpression(const Expression& expression, const ValueList&) {
    if (!m_context->takePhoto)
        throw missingCallback(QStringLiteral("takePhoto"));
    return arrangeImageOutputs(m_context->takePhoto(), expression);
}

ValueList Evaluator::evalPhotoLibraryFunctionCallExpression(const Expression& expression, const ValueList&) {
    if (!m_context->choosePhotos)
        throw missingCallback(QStringLiteral("choosePhotos"));
    return arrangeImageOutputs(m_context->choosePhotos(), expression);
}

void Evaluator::reviewVisionResult(const Expression& expression, const ValueList& result) {
    // The review reads the result from the held values while the run waits.
    setHolding(result);
    // The confirmer opens only when the block asks for it and the context supplies the callback;
    // an unset threshold is passed as 0.0, and the result is held either way.
    if (expression.showConfirmer.value_or(false) && m_context->showVNObservationConfirmer)
        m_context->showVNObservationConfirmer(expression.confidenceThreshold.value_or(0.0));
}

ValueList Evaluator::evalVNRecognizeTextFunctionCallExpression(const Expression& expression, const ValueList& inputs) {
    if (!m_context->evalVNRecognizeTextFunctionCall)
        throw missingCallback(QStringLiteral("evalVNRecognizeTextFunctionCall"));
    // A block without languages passes an empty list to the recognizer.
    const ValueList result =
        m_context->evalVNRecognizeTextFunctionCall(inputs, expression.languages.value_or(QStringList()));
    reviewVisionResult(expression, result);
    return result;
}

// Pairs an input with the model's result for it, recursing element by element through lists: a
// list input needs a result list at least as long, and extra results are ignored, e.g. inputs [a,
// b] with results [r0, r1, r2] give [pair(a, r0), pair(b, r1)]. A single image converts only when
// its result is a pixel-buffer observation list, using the first buffer's picture; every other
// shape, or a null picture, throws invalidConversion.
Value Evaluator::convertImageToImagePair(const Value& input, const Value& result) {
    if (input.isList() && result.isList()) {
        const ValueList& inputs = input.list();
        const ValueList& results = result.list();
        if (results.size() < inputs.size())
            throw imageToImageNotCastable();
        ValueList converted;
        converted.reserve(inputs.size());
        for (qsizetype i = 0; i < inputs.size(); ++i)
            converted << convertImageToImagePair(inputs[i], results[i]);
        return Value(converted);
    }
    if (input.isImage() && isPixelBufferList(result)) {
        const auto* buffer = static_cast<const PixelBufferObservation*>(result.list().first().observation().get());
        const QImage picture = buffer->toUIImage();
        if (picture.isNull())
            throw imageToImageNotCastable();
        return Value(picture);
    }
    throw imageToImageNotCastable();
}

ValueList Evaluator::evalCoreMLFunctionCallExpression(const Expression& expression, const ValueList& inputs) {
    // url, modelType, saliencyType and showConfirmer must all be set before the callback runs; the
    // tuning values below fall back to defaults instead.
    if (!expression.url)
        throw EvaluationError::missingAttribute(QStringLiteral("url of expression ") + toString(expression.type) +
                                                QStringLiteral(" is null"));
    if (!expression.modelType)
        throw EvaluationError::invalidExpression(QStringLiteral("modelType cannot be none"));
    if (!expression.saliencyType)
        throw EvaluationError::invalidExpression(QStringLiteral("saliencyType cannot be none"));
    if (!expression.showConfirmer)
        throw EvaluationError::invalidExpression(QStringLiteral("showConfirmer cannot be none"));
    if (!m_context->evalCoreMLFunctionCall)
        throw missingCallback(QStringLiteral("evalCoreMLFunctionCall"));

    // processingInfo is dereferenced unchecked because EvaluatorContext::create always sets it.
    // Unset tuning values become seed 1, guidance 7.5, 25 steps, safety enabled, one image and
    // strength 0.6.
    const ValueList result = m_context->evalCoreMLFunctionCall(
        *m_context->processingInfo, *expression.url, *expression.modelType, *expression.saliencyType,
        *expression.showConfirmer, expression.seed.value_or(1), expression.guidanceScale.value_or(7.5),
        expression.numInferenceSteps.value_or(25), expression.disableSafety.value_or(false),
        expression.numberOfImages.value_or(1), expression.strength.value_or(0.6), inputs);
    reviewVisionResult(expression, result);

    // Other model types, and an empty result, pass through unchanged once the review has run.
    if (*expression.modelType != ModelType::imageToImage || result.isEmpty())
        return result;
    if (result.size() == 1)
        throw imageToImageNotCastable();
    // The result alternates input and observations; an odd last element is dropped.
    ValueList outputs;
    // Example: result [in0, obs0, in1, obs1, x] yields [converted(in0, obs0), obs0, converted(in1,
    // obs1), obs1], so each pair contributes both the converted picture and its raw observations.
    for (qsizetype i = 0; i + 1 < result.size(); i += 2)
        outputs << convertImageToImagePair(result[i], result[i + 1]) << result[i + 1];
    return outputs;
}

// Binds the block's inputs to the pool variable "input", typed as an array of the block's params,
// runs the program, then puts the previous binding back whether the script returns or throws; a
// variable that did not exist before is removed again.
ValueList Evaluator::runJavascript(const Expression& expression, const QString& program, const ValueList& inputs) {
    if (!m_context->evalJavascript)
        throw missingCallback(QStringLiteral("evalJavascript"));
    static const QString inputName = QStringLiteral("input");
    VariablePool& pool = m_context->variablePool;
    // Copied before being overwritten so an existing "input" binding survives this block.
    const std::optional<Variable> saved = pool.get(inputName);
    // No slot id: the variable is no slot of the document (and a new id costs a random UUID per block).
    pool.set(inputName, TypeAnnotion(DataType::array, expression.params, QString()), Value(inputs));
    const auto restore = [&] {
        if (saved)
            pool.set(inputName, saved->annotation, saved->value);
        else
            pool.remove(inputName);
    };
    ValueList result;
    try {
        result = m_context->evalJavascript(program, inputs);
    } catch (...) {
        // Restored before rethrowing so a failing script leaves the pool as it found it.
        restore();
        throw;
    }
    restore();
    return result;
}

// An empty script result makes the block pass its inputs through unchanged.
ValueList Evaluator::outputsOfScript(const ValueList& result, const ValueList& inputs) {
    if (!result.isEmpty())
        return result;
    logInfo(QStringLiteral("the response provided by javascript is empty, reusing the input as its output"));
    return inputs;
}

ValueList Evaluator::evalJavascriptFunctionCallExpression(const Expression& expression, const ValueList& inputs) {
    if (!expression.code)
        throw EvaluationError::invalidExpression(QStringLiteral("code in expression cannot be none"));
    // code holds raw bytes, decoded here as UTF-8.
    const QString program = QString::fromUtf8(*expression.code);
    return outputsOfScript(runJavascript(expression, program, inputs), inputs);
}

ValueList Evaluator::evalURLSchemaOpenerFunctionCallExpression(const Expression& expression, const ValueList& inputs) {
    if (!expression.url)
        throw EvaluationError::invalidExpression(QStringLiteral("url in expression cannot be none"));
    // The program is generated from the url and run like user JavaScript; the result is checked
    // before the empty-result fallback, so the check sees the script's own answer and not the
    // inputs.
    const QString program = UrlOpenerScript::scriptText(*expression.url);
    const ValueList result = runJavascript(expression, program, inputs);
    UrlOpenerScript::checkResult(result);
    return outputsOfScript(result, inputs);
}

ValueList Evaluator::evalPrintFunctionCallExpression(const Expression& expression, const ValueList& inputs) {
    logInfo(QStringLiteral("print: output: ") + Value(inputs).description());
    // Comparing the optional with PrintOptions::all is false when unset, so only an explicit all
    // also lists the variables; the pool is read through a snapshot copy so its lock is not held
    // while logging.
    if (expression.printOptions == PrintOptions::all) {
        const QMap<QString, Variable> variables = m_context->variablePool.snapshot();
        for (auto it = variables.cbegin(); it != variables.cend(); ++it)
            logInfo(QStringLiteral("print: variable ") + it.key() + QStringLiteral(": , type: ") +
                    toString(it->annotation.dataType) + QStringLiteral(", value: ") + it->value.description());
    }
    return inputs;
}

ValueList Evaluator::evalTalkToAssistantFunctionCallExpression(const ValueList& inputs) {
    if (!m_context->evalTalkToAssistantFunctionCallExpression)
        throw missingCallback(QStringLiteral("evalTalkToAssistantFunctionCallExpression"));
    // Exactly one text input is accepted; the assistant callback returns nothing, so the block
    // passes its inputs through.
    if (inputs.size() != 1 || !inputs.first().isText())
        throw EvaluationError::mismatchInput(QStringLiteral("the input is not string"));
    m_context->evalTalkToAssistantFunctionCallExpression(inputs.first().text());
    return inputs;
}

ValueList Evaluator::evalPencialKitFunctionCallExpression(const ValueList& inputs) {
    if (!m_context->evalPencialKitFunctionCallExpression)
        throw missingCallback(QStringLiteral("evalPencialKitFunctionCallExpression"));
    std::optional<QImage> background;
    // Zero inputs run the callback with no background, one input must be an image that becomes the
    // background; the returned picture is the block's single output.
    if (inputs.size() > 1)
        throw EvaluationError::mismatchInput(
            QStringLiteral("evalPencialKitFunctionCallExpression should accept only one input"));
    if (inputs.size() == 1) {
        if (!inputs.first().isImage())
            throw EvaluationError::mismatchInput(
                QStringLiteral("evalPencialKitFunctionCallExpression should accept only one image"));
        background = inputs.first().image();
    }
    return {Value(m_context->evalPencialKitFunctionCallExpression(background))};
}

} // namespace quillmarsh
