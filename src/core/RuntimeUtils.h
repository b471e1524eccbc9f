#pragma once

#include "core/TypeAnnotion.h"
#include "core/Value.h"

#include <QList>
#include <QString>

namespace quillmarsh {

// Run-time helpers of the evaluator and the model runtime. Stateless; safe
// to call from any thread.
class RuntimeUtils {
public:
    RuntimeUtils() = delete;

    // Fits a flat list of run-time values onto the declared outputs, one entry
    // per output: outputs before the (single) array slot take the first values,
    // those after it the last ones, and the array slot gets the values between
    // as one list. Without an array slot, surplus values are dropped.
    // Throws EvaluationError: mismatchInput when there are fewer values than
    // outputs, mismatchOutput when two or more outputs are arrays.
    static ValueList arrangeOutputs(const ValueList& values, const QList<TypeAnnotion>& as);

    // The file URL text of the model cache entry for a model URL: the SHA-256
    // of the URL text plus ".cache", directly in the application's cache folder.
    // Read it back with QUrl(text).toLocalFile(). Names the entry only; nothing
    // on disk is touched. Throws EvaluationError cachingFailure.
    static QString cachePath(const QString& url);
};

} // namespace quillmarsh
