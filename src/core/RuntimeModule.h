#pragma once

#include <QString>

namespace quillmarsh {

// The libraries with heavy dependencies (model and text recognition, camera)
// are modules beside the executable, loaded on first use so that start-up
// does not load what they need. A module resolves our own symbols against the
// executable, which exports them.
class RuntimeModule {
public:
    RuntimeModule() = delete;

    // The function `symbol` of the module file `fileName` in the executable's
    // folder; the module is loaded on the first call and stays loaded. Throws
    // EvaluationError unknownError "cannot load the <what>: <reason>".
    static void* resolve(const QString& what, const QString& fileName, const char* symbol);
    // The folder modules are loaded from: the running executable's.
    static QString folder();
};

} // namespace quillmarsh
