#pragma once

#include "core/Expression.h"

#include <QList>
#include <QString>

namespace quillmarsh {

// One entry of the catalogue of built-in operations: a name, a one-line
// description and the ready-made block it adds.
struct OperationTemplate {
    QString desc;
    QString intro;
    Expression statement;
};

// The process-wide, read-only catalogue of the ten built-in operation
// templates, built on first use (thread-safe) with ids fixed for the rest of
// the process run. Callers copy what they take out of it.
const QList<OperationTemplate>& builtInOperations();

} // namespace quillmarsh
