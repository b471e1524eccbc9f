/*
 * Turns a downloaded model file into a folder the runtime can load. The file is first checked with
 * the vision runtime's loader. A "compile-" folder is then made beside the file through
 * CacheLeftovers, and the file is hard-linked there as model.onnx, or copied if linking fails.
 * Each failure is reported as an EvaluationError that names the model.
 */
#include "document/ModelCompiler.h"

#include "core/CacheLeftovers.h"
#include "core/EvaluationError.h"
#include "core/EvaluatorContext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>

namespace quillmarsh {

namespace {

// No reason means the file loaded. Any reason is turned into an unknownError.
void checkLoadsAsOnnx(const QString& modelFile, const QString& modelName, const CancellationToken* stop) {
    const std::optional<QString> reason = VisionRuntime::required()->modelLoadFailure(modelFile, stop);
    if (!reason)
        return;
    // A reason from the file's first bytes says so itself; the graph's own
    // faults and the importer's do not.
    const QString notAGraph = QStringLiteral("not an ONNX graph");
    // Example: the reason "bad opset" becomes "cannot compile model X: the file is not an ONNX
    // graph: bad opset". A reason that already contains "not an ONNX graph" is passed on
    // unchanged.
    throw EvaluationError::unknownError(QStringLiteral("cannot compile model ") + modelName + QStringLiteral(": ") +
                                        (reason->contains(notAGraph) ? *reason
                                                                     : QStringLiteral("the file is ") + notAGraph +
                                                                           QStringLiteral(": ") + *reason));
}

} // namespace

ModelCompiler::Compiled ModelCompiler::compileModel(const QString& modelFile, const QString& modelName,
                                                    const CancellationToken* stop) {
    // The check runs before any folder is made, so a file that fails it leaves nothing new on
    // disk.
    checkLoadsAsOnnx(modelFile, modelName, stop);

    namespace fs = std::filesystem;
    Compiled compiled;
    try {
        // makeFolder fills compiled.folder through its output argument and returns the handle that
        // holds it. Its errors are re-raised as cachingFailure with the model's name added.
        compiled.held = CacheLeftovers::makeFolder(QFileInfo(modelFile).path(), QStringLiteral("compile-"),
                                                   compiled.folder);
    } catch (const EvaluationError& error) {
        throw EvaluationError::cachingFailure(QStringLiteral("cannot compile model ") + modelName + QStringLiteral(": ") +
                                              error.message());
    }
    const fs::path source(QFile::encodeName(modelFile).toStdString());
    const fs::path target = fs::path(QFile::encodeName(compiled.folder).toStdString()) / modelFileName;
    // A second name for the same bytes: models can be large.
    std::error_code error;
    // Any link error, such as source and target on different file systems, falls back to a copy.
    fs::create_hard_link(source, target, error);
    if (error) {
        // Cleared so that a leftover link error does not read as a failed copy.
        error.clear();
        fs::copy_file(source, target, error);
    }
    if (error) {
        // Removes the whole new folder (the target's parent), so a failed copy leaves no half-made
        // compile folder behind.
        fs::remove_all(target.parent_path());
        throw EvaluationError::cachingFailure(QStringLiteral("cannot compile model ") + modelName +
                                              QStringLiteral(" into ") + compiled.folder +
                                              QStringLiteral(" with error: ") + QString::fromStdString(error.message()));
    }
    return compiled;
}

} // namespace quillmarsh
