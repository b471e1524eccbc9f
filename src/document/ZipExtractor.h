#pragma once

#include <QString>

namespace quillmarsh {

// Unpacks a ZIP archive with libzip, verifying every entry's CRC-32. Entries
// that would land outside the destination ("..", absolute paths) and symbolic
// links are refused. The bytes written are counted, whatever the entries'
// headers claim: an archive that unpacks to more than the size limit, or to
// more than the free space minus a margin, fails.
class ZipExtractor {
public:
    ZipExtractor() = delete;

    static constexpr qint64 defaultSizeLimit = qint64(8) << 30;
    static constexpr qint64 freeSpaceMargin = qint64(512) << 20;
    // Process-wide; returns the previous limit.
    static qint64 setSizeLimit(qint64 bytes);
    static qint64 sizeLimit();

    // Creates `destination` and unpacks into it. Throws EvaluationError
    // cachingFailure "cannot unzip <archive>: <reason>"; the caller removes
    // what was unpacked before the failure.
    static void extractAll(const QString& archive, const QString& destination);
    // True when the entry name is a relative path that stays below its folder.
    static bool isSafeEntryName(const QString& name);
};

} // namespace quillmarsh
