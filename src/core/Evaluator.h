#pragma once

#include "core/EvaluatorContext.h"
#include "core/Program.h"

#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmarsh {

// Runs a snippet block by block on the calling (run worker) thread. The tree
// path, the snippet and the held values are read by the GUI thread while a
// block waits, so they are guarded.
class Evaluator {
public:
    using TreePathChangeHandler = std::function<void(const QStringList& oldPath, const QStringList& newPath)>;

    explicit Evaluator(std::shared_ptr<EvaluatorContext> context);

    std::shared_ptr<EvaluatorContext> context() const { return m_context; }

    QStringList treePath() const;
    void setTreePathChangeHandler(TreePathChangeHandler handler);
    std::optional<Program> program() const;
    ValueList holding() const;
    // The vision review rewrites the held values while the run waits for it.
    void setHolding(const ValueList& values);

    void pushTreePath(const QString& id);
    void popTreePath();

    // Runs the snippet; returns the held values after the final clearing (empty).
    // Every run starts from empty held values and an empty variable pool.
    ValueList evaluate(const Program& program);
    // Runs one block with the given inputs and returns its outputs.
    ValueList evaluate(const Expression& expression, const ValueList& inputs);

    // The block operations by kind, called by evaluate(expression, inputs).
    ValueList evalCameraFunctionCallExpression(const Expression& expression, const ValueList& inputs);
    ValueList evalPhotoLibraryFunctionCallExpression(const Expression& expression, const ValueList& inputs);
    ValueList evalVNRecognizeTextFunctionCallExpression(const Expression& expression, const ValueList& inputs);
    ValueList evalCoreMLFunctionCallExpression(const Expression& expression, const ValueList& inputs);
    ValueList evalJavascriptFunctionCallExpression(const Expression& expression, const ValueList& inputs);
    ValueList evalPrintFunctionCallExpression(const Expression& expression, const ValueList& inputs);
    ValueList evalURLSchemaOpenerFunctionCallExpression(const Expression& expression, const ValueList& inputs);
    ValueList evalDownloadOutputFunctionCallExpression(const Expression& expression, const ValueList& inputs);
    ValueList evalTalkToAssistantFunctionCallExpression(const ValueList& inputs);
    ValueList evalPencialKitFunctionCallExpression(const ValueList& inputs);

    // Fits picked images onto the block's declared outputs.
    static ValueList arrangeImageOutputs(const QList<QImage>& images, const Expression& expression);
    // One (input, result) pair of an image-to-image model run turned into a picture.
    static Value convertImageToImagePair(const Value& input, const Value& result);

    // Writes one declared value into the folder (lists recurse), numbering the
    // files with the shared counter.
    static void writeFile(DataType dataType, const QList<TypeAnnotion>& typeParameters, const Value& value,
                          const QUrl& folder, int& counter, const QString& prefix);
    // "prefix" for counter 0, otherwise "prefix-counter".
    static QString fileName(int counter, const QString& prefix);

    // Empties the variable pool and the tree path and gives scripts a fresh context.
    void reset();

private:
    // Applies the change under the lock; tells the handler when it returns true.
    void changeTreePath(const std::function<bool(QStringList&)>& change);
    void clearTreePath();
    void bindDeclarings(const Expression& statement, const ValueList& outputs);
    // Runs a script with the block's inputs published as "input"; the raw result.
    ValueList runJavascript(const Expression& expression, const QString& program, const ValueList& inputs);
    // A script's empty result hands the inputs on.
    static ValueList outputsOfScript(const ValueList& result, const ValueList& inputs);
    // Waits for the review when the block asks for one and the context has it.
    void reviewVisionResult(const Expression& expression, const ValueList& result);
    static void logInfo(const QString& message);

    std::shared_ptr<EvaluatorContext> m_context;
    mutable std::mutex m_mutex;
    QStringList m_treePath;
    TreePathChangeHandler m_treePathChangeHandler;
    std::optional<Program> m_program;
    ValueList m_holding;
};

} // namespace quillmarsh
