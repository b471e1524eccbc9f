#pragma once

#include "core/EvaluatorContext.h"
#include "core/Program.h"

#include <QStringList>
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
    ValueList evaluate(const Program& program);
    // Runs one block with the given inputs and returns its outputs.
    ValueList evaluate(const Expression& expression, const ValueList& inputs);

    // Empties the variable pool and the tree path and gives scripts a fresh context.
    void reset();

private:
    std::shared_ptr<EvaluatorContext> m_context;
    mutable std::mutex m_mutex;
    QStringList m_treePath;
    TreePathChangeHandler m_treePathChangeHandler;
    std::optional<Program> m_program;
    ValueList m_holding;
};

} // namespace quillmarsh
