#pragma once

#include "core/Program.h"

#include <QByteArray>
#include <optional>

namespace quillmarsh {

// Decodes a snippet document with simdjson straight into the records, without
// building a Qt JSON tree. It only handles documents it can decode exactly as
// the strict tree-based reader would, and answers nothing for everything else
// (any error, duplicate keys, escapes, unusual numbers), so that the tree
// reader decides those and reports its own errors.
class ProgramJsonReader {
public:
    // Bytes of spare capacity after the data that let the reader parse it in
    // place instead of from a padded copy.
    static constexpr qsizetype kPadding = 64;

    static std::optional<Program> read(const QByteArray& data);
};

} // namespace quillmarsh
