#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmarsh::test {

// The files of request bodies a store process holds, seen through its
// descriptors (they have no name): those in a folder of bodies under `parent`.
struct SpooledFiles {
    int count = 0;
    qint64 bytes = 0;
};

inline SpooledFiles spooledFiles(qint64 processId, const QString& parent)
{
    SpooledFiles files;
    const QByteArray folder = "/proc/" + QByteArray::number(processId) + "/fd/";
    const QByteArray prefix = QFile::encodeName(QDir(parent).absolutePath()) + "/quillmarsh-store-bodies-";
    DIR* descriptors = ::opendir(folder.constData());
    if (!descriptors)
        return files;
    while (const dirent* entry = ::readdir(descriptors)) {
        const QByteArray path = folder + entry->d_name;
        char target[4096];
        const ssize_t size = ::readlink(path.constData(), target, sizeof target);
        const QByteArray link = size > 0 ? QByteArray(target, qsizetype(size)) : QByteArray();
        struct stat status {};
        if (link.startsWith(prefix) && link.endsWith(" (deleted)") && ::stat(path.constData(), &status) == 0
            && S_ISREG(status.st_mode)) {
            ++files.count;
            files.bytes += status.st_size;
        }
    }
    ::closedir(descriptors);
    return files;
}

} // namespace quillmarsh::test
