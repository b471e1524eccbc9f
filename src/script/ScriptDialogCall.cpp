/*
 * Turns a captured exception into text: a DecodingError keeps its own description, anything else
 * goes through toEvaluationError.
 */
#include "script/ScriptDialogCall.h"

namespace quillmarsh {

QString describeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DecodingError& e) {
        return e.fullDescription();
    } catch (...) {
        return toEvaluationError(std::current_exception()).fullDescription();
    }
}

} // namespace quillmarsh
