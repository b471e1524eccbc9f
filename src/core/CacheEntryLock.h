#pragma once

#include <QString>
#include <functional>

namespace quillmarsh {

class CancellationToken;

// Holds a model cache entry for one preparation at a time, across the
// documents of this process and across processes sharing the cache folder:
// an advisory lock (flock) on a hidden file beside the entry. Readers share
// it, so an entry is not swapped or removed while a graph is read from it. The lock file
// stays: removing it while another waits would let two hold it. The kernel
// gives the lock back when its holder ends, however it ends.
class CacheEntryLock {
public:
    enum class Mode { exclusive, shared };

    // Waits until the entry at `entryPath` is held. `waiting` runs once,
    // before the wait, when another holds it. Throws userCancel once `stop`
    // is cancelled while waiting, cachingFailure when no lock file can be made.
    CacheEntryLock(const QString& entryPath, const CancellationToken* stop, const std::function<void()>& waiting = {},
                   Mode mode = Mode::exclusive);
    ~CacheEntryLock();
    CacheEntryLock(const CacheEntryLock&) = delete;
    CacheEntryLock& operator=(const CacheEntryLock&) = delete;

    static QString lockFilePath(const QString& entryPath);
    // Whether a name in the cache folder is an entry's lock file.
    static bool isLockFileName(const QString& name);

private:
    int m_fd = -1;
};

} // namespace quillmarsh
