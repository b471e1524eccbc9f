#pragma once
// The snippet the script benchmarks run: JavaScript blocks that each call done
// with one string, the first without input, every other taking the string of
// the block before it.
#include "core/Program.h"

namespace quillmarsh {

// The blocks are copies of two: building the snippet stays out of the figures
// (a new block draws random slot ids).
inline Program javascriptSnippet(int count, const QByteArray& code = QByteArray("NativeCommunication.done(['x']);")) {
    Expression first;
    first.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    first.returnType = {TypeAnnotion(DataType::string)};
    first.code = code;
    Expression next = first;
    next.params = {TypeAnnotion(DataType::string)};
    Program program;
    program.statements.reserve(count);
    for (int i = 0; i < count; ++i)
        program.statements << (i == 0 ? first : next);
    return program;
}

} // namespace quillmarsh
