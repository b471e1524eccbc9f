#pragma once

#include "core/Program.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>
#include <optional>

namespace quillmarsh {

// Writes a snippet document as compact JSON straight from the records into
// one reserved buffer, byte for byte as the Qt JSON tree writes it (members
// in key order). Answers nothing for a snippet holding a non-finite number,
// which the tree writer reports as an encoding error.
// Appends `s` as a JSON string (quotes included), as the Qt JSON tree writes it.
void appendJsonString(QByteArray& out, QStringView s);
// The same for well-formed UTF-8 text: the same bytes as for its UTF-16.
void appendJsonString(QByteArray& out, QByteArrayView utf8);

class ProgramJsonWriter {
public:
    static std::optional<QByteArray> write(const Program& program);
};

} // namespace quillmarsh
