#pragma once

#include <QString>

namespace quillmarsh {

class CancellationToken;

// Unpacks a ZIP archive with libzip, verifying every entry's CRC-32. Before
// anything is written the archive is judged by what it declares: first the
// entry counts and the directory sizes of its end records (read from the
// file's tail, ZIP64 included, before libzip reads a directory; libzip then
// reads the file judged, heeding the stop and within a bound), then each
// entry of the directory: its name (a relative path below the destination,
// of bounded length and depth), its kind (no links, no encryption, a method
// libzip unpacks), its declared size (a graph no larger than a run holds),
// the files and folders all entries make (against the entry limit and the
// disk's free files) and the bytes they declare (against the size limit and
// the disk's room, less a margin). What is written is counted too, since the
// headers can lie: an entry that unpacks past its declared size, or files
// past the size limit, fail; every write's and close's result is checked.
class ZipExtractor {
public:
    ZipExtractor() = delete;

    static constexpr qint64 defaultSizeLimit = qint64(8) << 30;
    // A model or a pipeline comes in a handful of files: the files and the
    // folders an archive makes together.
    static constexpr qint64 entryLimit = 10000;
    // What an entry or a folder takes on disk however small it is.
    static constexpr qint64 entryCost = 4096;
    static constexpr qint64 freeSpaceMargin = qint64(512) << 20;
    // An entry's name in bytes, and the folders on its path.
    static constexpr int nameLimit = 1024;
    static constexpr int depthLimit = 32;
    // The central directory libzip reads: the entry limit's worth of entries,
    // each with 3 KB of room for its name, extra fields and comment.
    static constexpr qint64 directoryLimit = entryLimit * 3000;
    // Process-wide; returns the previous limit.
    static qint64 setSizeLimit(qint64 bytes);
    static qint64 sizeLimit();

    // Creates `destination` and unpacks into it, heeding `stop` between
    // pieces of at most 64 KiB (userCancel). Throws EvaluationError
    // cachingFailure "cannot unzip <shownAs>: <reason>", `shownAs` being how
    // the person knows the archive (its path when empty). A refused archive
    // creates nothing; after a failure or a stop what was unpacked is
    // discarded (below), so `destination` no longer holds it.
    static void extractAll(const QString& archive, const QString& destination, const CancellationToken* stop = nullptr,
                           const QString& shownAs = {});
    // True when the entry name is a relative path that stays below its folder.
    static bool isSafeEntryName(const QString& name);

    // Moves `path` aside in its folder at once and removes it on a thread of
    // its own, so that neither the preload's end, a close nor Quit waits for
    // thousands of files (a folder that cannot be moved is emptied at once); what a Quit interrupted is removed in the
    // background once the process first unpacks into that folder.
    static void discard(const QString& path);
    // Waits until every discarded folder is removed (for tests).
    static void waitForDiscards();
};

} // namespace quillmarsh
