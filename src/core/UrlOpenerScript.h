#pragma once

#include "core/Value.h"

#include <QJsonArray>
#include <QString>

namespace quillmarsh {

// The built-in script of the URL opener block. The block's url is a template
// whose ${...} parts may name only the input or an index path on it
// (${input[0]}, ${input[0][1]}); it reaches the script as data, never as code.
class UrlOpenerScript {
public:
    UrlOpenerScript() = delete;

    // The script for the url template. Throws invalidExpression for an
    // unterminated or unsupported placeholder.
    static QString scriptText(const QString& url);

    // The template as literal texts (JSON strings) and index paths on the
    // input (JSON arrays of indices), in order. Throws like scriptText.
    static QJsonArray parseTemplate(const QString& url);

    // The script completes with an empty list, or reports its failure as
    // [case name, message]; throws that failure.
    static void checkResult(const ValueList& result);
};

} // namespace quillmarsh
