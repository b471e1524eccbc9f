#pragma once

#include <QString>

namespace quillmarsh {

class CancellationToken;

// Unpacks a ZIP archive with libzip, verifying every entry's CRC-32. The
// archive is judged whole before anything is written: entries that would land
// outside the destination ("..", absolute paths) and symbolic links are
// refused, as is an archive of more entries than the entry limit, or whose
// entries declare more than the size limit (each entry costing at least a
// disk block) or than the destination's disk has room for, less a margin.
// The bytes written are counted too, whatever the headers claim: an entry
// that unpacks past its declared size, or files past the size limit, fail.
class ZipExtractor {
public:
    ZipExtractor() = delete;

    static constexpr qint64 defaultSizeLimit = qint64(8) << 30;
    // A model or a pipeline comes in a handful of files.
    static constexpr qint64 entryLimit = 10000;
    // What an entry takes on disk however small it is: empty files are not free.
    static constexpr qint64 entryCost = 4096;
    static constexpr qint64 freeSpaceMargin = qint64(512) << 20;
    // Process-wide; returns the previous limit.
    static qint64 setSizeLimit(qint64 bytes);
    static qint64 sizeLimit();

    // Creates `destination` and unpacks into it, heeding `stop` between
    // pieces of at most 64 KiB (userCancel). Throws EvaluationError
    // cachingFailure "cannot unzip <archive>: <reason>"; a refused archive
    // creates nothing, and the caller removes what was unpacked before a
    // later failure or a stop.
    static void extractAll(const QString& archive, const QString& destination, const CancellationToken* stop = nullptr);
    // True when the entry name is a relative path that stays below its folder.
    static bool isSafeEntryName(const QString& name);
};

} // namespace quillmarsh
