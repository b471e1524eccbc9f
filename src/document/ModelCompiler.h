#pragma once

#include "core/FileDescriptor.h"

#include <QString>

namespace quillmarsh {

class CancellationToken;

// Turns a downloaded model file into the folder the model runtime loads:
// the file must load as an ONNX graph, and is placed as "model.onnx".
class ModelCompiler {
public:
    ModelCompiler() = delete;
    static constexpr const char* modelFileName = "model.onnx";

    struct Compiled {
        QString folder;
        FileDescriptor held; // the folder is held aside until this closes (CacheLeftovers)
    };

    // Checks the model file and returns a new folder beside it ("compile-" + UUID)
    // holding it as model.onnx; the model file itself stays. Throws
    // EvaluationError unknownError when the file is not an ONNX graph,
    // cachingFailure when the folder cannot be made, and userCancel once
    // `stop` is cancelled.
    static Compiled compileModel(const QString& modelFile, const QString& modelName,
                                const CancellationToken* stop = nullptr);
};

} // namespace quillmarsh
