#pragma once

#include "core/FileDescriptor.h"

#include <QString>

namespace quillmarsh {

// What a preparation makes aside in the cache folder (a download's part
// file, a folder a graph is compiled or an archive unpacked into) is held by
// its maker with an advisory lock (flock) for as long as it lies there under
// that name. One that nobody holds was left by a process that ended
// mid-work, however it ended: the kernel gave the lock back.
class CacheLeftovers {
public:
    CacheLeftovers() = delete;

    // A sweep may take an item between its making and its holding: it is
    // made again under a new name, this many times in all.
    static constexpr int makeAttempts = 3;

    // Whether a name in the cache folder is one a preparation makes aside.
    static bool isAsideName(const QString& name);

    // Holds the item just made at `path` until the descriptor closes. Throws
    // cachingFailure when the item is gone (a sweep found it before it was held).
    static FileDescriptor hold(const QString& path);
    // Makes and holds a new folder `prefix` + a new UUID in `folder`; `made`
    // is its path. Throws cachingFailure.
    static FileDescriptor makeFolder(const QString& folder, const QString& prefix, QString& made);

    // Removes the aside item at `path` when nobody holds it; true when it went.
    static bool removeIfLeft(const QString& path);
    // Removes every aside item in `folder` that nobody holds; returns how many.
    static int sweep(const QString& folder);
    // Sweeps the application's cache folder; one that cannot be had is left
    // for the preparations to report.
    static int sweepCacheFolder();
};

} // namespace quillmarsh
