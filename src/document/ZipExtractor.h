#pragma once

#include <QString>

namespace quillmarsh {

// Unpacks a ZIP archive with libzip, verifying every entry's CRC-32. Entries
// that would land outside the destination ("..", absolute paths) and symbolic
// links are refused.
class ZipExtractor {
public:
    ZipExtractor() = delete;
    // Creates `destination` and unpacks into it. Throws EvaluationError
    // cachingFailure "cannot unzip <archive>: <reason>"; the caller removes
    // what was unpacked before the failure.
    static void extractAll(const QString& archive, const QString& destination);
    // True when the entry name is a relative path that stays below its folder.
    static bool isSafeEntryName(const QString& name);
};

} // namespace quillmarsh
