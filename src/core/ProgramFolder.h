#pragma once

#include <QString>

namespace quillmarsh {

// The one naming of a snippet's own folder in the cache folder, used by
// every part that keeps per-snippet files (local storage, the cache
// manager's "in use" guard).
class ProgramFolder {
public:
    ProgramFolder() = delete;

    // "<namespace>.program"; a namespace that is not a plain file name is
    // replaced by its SHA-256 (64 upper-case hex digits).
    static QString name(const QString& nameSpace);
    // The folder's path under the cache folder. Throws EvaluationError
    // cachingFailure (no cache folder, or a path outside it).
    static QString path(const QString& nameSpace);
};

} // namespace quillmarsh
