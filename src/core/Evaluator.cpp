/*
 * Runs a snippet on the calling thread: evaluate(program) takes the statements in order, feeds
 * each the values held after the one before, checks its output count against its declared return
 * types, binds declared outputs into the context's variable pool and holds the rest for the next
 * block. The tree path follows the position in the snippet, the program id then the statement id,
 * and every change goes through changeTreePath so that the handler sees the old and the new path.
 * One mutex guards the tree path, the snippet and the held values, which other threads read while
 * a block runs.
 */
#include "core/Evaluator.h"

#include "core/Logger.h"
#include "core/StaticAnalyzer.h"

#include <QSet>

namespace quillmarsh {

Evaluator::Evaluator(std::shared_ptr<EvaluatorContext> context) : m_context(std::move(context)) {}

QStringList Evaluator::treePath() const {
    std::lock_guard lock(m_mutex);
    return m_treePath;
}

void Evaluator::setTreePathChangeHandler(TreePathChangeHandler handler) {
    std::lock_guard lock(m_mutex);
    m_treePathChangeHandler = std::move(handler);
}

// Returns a copy taken under the lock, so a reader on another thread gets a whole value.
std::optional<Program> Evaluator::program() const {
    std::lock_guard lock(m_mutex);
    return m_program;
}

ValueList Evaluator::holding() const {
    std::lock_guard lock(m_mutex);
    return m_holding;
}

void Evaluator::setHolding(const ValueList& values) {
    std::lock_guard lock(m_mutex);
    m_holding = values;
}

void Evaluator::logInfo(const QString& message) {
    static const Logger logger(QStringLiteral("Evaluator"));
    logger.info(message, {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
}

// The handler runs outside the lock: it may post to the GUI thread, which in
// turn reads the tree path.
void Evaluator::changeTreePath(const std::function<bool(QStringList&)>& change) {
    QStringList oldPath, newPath;
    TreePathChangeHandler handler;
    {
        std::lock_guard lock(m_mutex);
        oldPath = m_treePath;
        // A change that returns false leaves the path as it was and calls no handler, for example
        // popping an empty path.
        if (!change(m_treePath))
            return;
        newPath = m_treePath;
        // The handler is copied under the lock so that it can run after the lock is released.
        handler = m_treePathChangeHandler;
    }
    if (handler)
        handler(oldPath, newPath);
}

void Evaluator::pushTreePath(const QString& id) {
    changeTreePath([&id](QStringList& path) {
        path.append(id);
        return true;
    });
}

void Evaluator::popTreePath() {
    changeTreePath([](QStringList& path) {
        if (path.isEmpty())
            return false;
        path.removeLast();
        return true;
    });
}

void Evaluator::clearTreePath() {
    changeTreePath([](QStringList& path) {
        path.clear();
        return true;
    });
}

ValueList Evaluator::evaluate(const Program& program) {
    // A path left behind by an earlier run that threw is cleared first, so this run's path starts
    // from its program id.
    if (!treePath().isEmpty())
        clearTreePath();
    // Values and variables of an earlier, failed run must not reach this one.
    m_context->variablePool.clear();
    {
        std::lock_guard lock(m_mutex);
        m_program = program;
        m_holding.clear();
    }
    pushTreePath(program.id);

    for (const Expression& statement : program.statements) {
        // Checked before each block, so a stop that arrives between blocks ends the run with
        // userCancel.
        if (auto cancellation = m_context->cancellation())
            cancellation->check();
        pushTreePath(statement.id);
        // The first block gets empty inputs, because the held values were cleared above.
        const ValueList outputs = evaluate(statement, holding());
        setHolding(outputs);
        // The held values are already the block's outputs when this throws; for example a block
        // declaring two return types that produced three outputs throws mismatchOutput.
        if (outputs.size() != statement.returnType.size())
            throw EvaluationError::mismatchOutput(
                QStringLiteral("the number of output generated is not the same as it declared"));
        bindDeclarings(statement, outputs);
        popTreePath();
    }

    popTreePath();
    m_context->variablePool.clear();
    std::lock_guard lock(m_mutex);
    m_program.reset();
    m_holding.clear();
    // m_holding was cleared just before, so the run always returns an empty list.
    return m_holding;
}

void Evaluator::bindDeclarings(const Expression& statement, const ValueList& outputs) {
    if (statement.declarings.isEmpty())
        return; // every output stays held
    // Maps each declared name to the index of the output it takes.
    const QMap<QString, int> bound = StaticAnalyzer::boundOutputIndices(statement);
    for (auto it = statement.declarings.cbegin(); it != statement.declarings.cend(); ++it) {
        const auto position = bound.constFind(it.key());
        // A declared name with no output index throws notFoundInContext.
        if (position == bound.cend())
            throw EvaluationError::notFoundInContext(QStringLiteral("cannot find var ") + it.key() +
                                                     QStringLiteral(" in context"));
        m_context->variablePool.set(it.key(), statement.returnType[*position], outputs[*position]);
    }
    // Outputs bound to a name leave the held values and the others keep their order for the next
    // block; for example outputs [a, b, c] with b bound hold [a, c].
    const QList<int> positions = bound.values();
    const QSet<int> boundPositions(positions.cbegin(), positions.cend());
    ValueList unbound;
    for (int i = 0; i < outputs.size(); ++i)
        if (!boundPositions.contains(i))
            unbound << outputs[i];
    setHolding(unbound);
}

ValueList Evaluator::evaluate(const Expression& expression, const ValueList& inputs) {
    switch (expression.type) {
    case ASTType::cameraFunctionCallExpression:
        return evalCameraFunctionCallExpression(expression, inputs);
    case ASTType::photoLibraryFunctionCallExpression:
        return evalPhotoLibraryFunctionCallExpression(expression, inputs);
    case ASTType::evalVNRecognizeTextFunctionCallExpression:
        return evalVNRecognizeTextFunctionCallExpression(expression, inputs);
    case ASTType::evalCoreMLFunctionCallExpression:
        return evalCoreMLFunctionCallExpression(expression, inputs);
    case ASTType::evalJavascriptCoreFunctionCallExpression:
        return evalJavascriptFunctionCallExpression(expression, inputs);
    case ASTType::printFunctionCallExpression:
        return evalPrintFunctionCallExpression(expression, inputs);
    case ASTType::evalURLSchemaOpenerFunctionCallExpression:
        return evalURLSchemaOpenerFunctionCallExpression(expression, inputs);
    case ASTType::evalDownloadOutputFunctionCallExpression:
        return evalDownloadOutputFunctionCallExpression(expression, inputs);
    case ASTType::evalTalkToAssistantFunctionCallExpression:
        return evalTalkToAssistantFunctionCallExpression(inputs);
    case ASTType::evalPencialKitFunctionCallExpression:
        return evalPencialKitFunctionCallExpression(inputs);
    case ASTType::unknown:
    case ASTType::program:
    case ASTType::typeAnnotion:
    case ASTType::typeAnnotation:
        break;
    }
    // Node kinds that are not blocks fall through the switch to here, for example "expression with
    // type program is not valid".
    throw EvaluationError::invalidExpression(QStringLiteral("expression with type ") + toString(expression.type) +
                                             QStringLiteral(" is not valid"));
}

// The held values and the stored snippet are left as they are; the script context is reset only
// when the context has a JavaScript evaluator.
void Evaluator::reset() {
    m_context->variablePool.clear();
    if (auto script = m_context->javascriptEvaluator)
        script->resetJavascriptContext();
    clearTreePath();
}

} // namespace quillmarsh
