#pragma once

#include <QByteArrayView>
#include <QString>

namespace quillmarsh {

// The one rule for text the model reader gives (its reason, what it writes to
// standard error): the importer quotes names the graph chooses, any bytes of
// any length. Kept to `bytes` bytes of UTF-8, cut after a whole character
// with "..." where it is cut, and with its control characters (commands to a
// terminal or a log viewer) replaced: line ends and tabs by spaces, the rest
// by '?'.
class ReaderText {
public:
    ReaderText() = delete;

    // `utf8` is cut when it is longer than `bytes`, or when `more` follows it
    // (it was cut before, maybe within a character).
    static QString cleaned(QByteArrayView utf8, qsizetype bytes, bool more = false);
};

} // namespace quillmarsh
