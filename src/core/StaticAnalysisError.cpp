/*
 * Gives each StaticAnalysisError case its enumerator's name as text.
 */
#include "core/StaticAnalysisError.h"

namespace quillmarsh {

QString StaticAnalysisError::caseName(Case c) {
    switch (c) {
    case Case::invalidExpression: return QStringLiteral("invalidExpression");
    case Case::misMatchedExpression: return QStringLiteral("misMatchedExpression");
    case Case::duplicatedVariableDeclarings: return QStringLiteral("duplicatedVariableDeclarings");
    }
    // Only a value outside the listed cases reaches this line, and it gets an empty string.
    return QString();
}

} // namespace quillmarsh
