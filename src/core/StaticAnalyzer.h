#pragma once

#include "core/Expression.h"
#include "core/Program.h"
#include "core/StaticAnalysisError.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>
#include <utility>

namespace quillmarsh {

// The first offending block of a snippet (a copy) with its error; nothing when
// the snippet passes.
using StaticAnalysisResult = std::optional<std::pair<Expression, StaticAnalysisError>>;

// Checks a snippet without running it. Stateless; every operation is safe to
// call from any thread.
class StaticAnalyzer {
public:
    StaticAnalyzer() = delete;

    // Runs the rules block by block and stops at the first finding. Linear in
    // the number of blocks and declarations.
    static StaticAnalysisResult analyze(const Program& program);

    // Camera and photo-library blocks may have at most one array output.
    static std::optional<StaticAnalysisError> checkOutputArrays(const Expression& expression);

    // The outputs passed on to the next block: those no declaration names.
    static QList<TypeAnnotion> outputsWithoutDeclarations(const Expression& expression);

    // Variable name -> position of the output it binds; names of no output are left out.
    static QMap<QString, int> boundOutputIndices(const Expression& expression);

    // Appends the snippet's model blocks that have a URL (even an empty one).
    static void coreMLExpressions(const Program& program, QList<Expression>& into);

    // Whether a model URL has an accepted scheme and file ending.
    static bool isValidModelUrl(const QString& url);

    // The file endings a model URL may have, lower case, dot included
    // (".mlmodel", ".onnx", ".zip"); they compare without regard to case.
    static const QStringList& modelFileEndings();
};

} // namespace quillmarsh
