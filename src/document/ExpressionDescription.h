#pragma once

#include "core/Expression.h"

#include <QString>
#include <optional>

namespace quillmarsh {

// The record form of a block used in preload logs and status texts: the type
// name and every field in declaration order, optional fields as Optional(...).
class ExpressionDescription {
public:
    ExpressionDescription() = delete;
    static QString describe(const Expression& expression);
    static QString describe(const TypeAnnotion& annotation);
    // Optional("text"), or nil.
    static QString describe(const std::optional<QString>& text);
};

} // namespace quillmarsh
