#include "document/ZipExtractor.h"

#include "core/Continuation.h"
#include "core/EvaluationError.h"
#include "core/StopWait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zip.h>

namespace quillmarsh {

namespace {

[[noreturn]] void fail(const QString& archive, const QString& reason) {
    throw EvaluationError::cachingFailure(QStringLiteral("cannot unzip ") + archive + QStringLiteral(": ") + reason);
}

QString archiveError(zip_t* archive) { return QString::fromUtf8(zip_strerror(archive)); }

bool isSymbolicLink(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
        return false;
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::atomic<qint64> limit{ZipExtractor::defaultSizeLimit};

using Archive = std::unique_ptr<zip_t, void (*)(zip_t*)>;

Archive openArchive(const QString& archivePath) {
    int error = 0;
    Archive archive(zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error), zip_discard);
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        const QString reason = QString::fromUtf8(zip_error_strerror(&details));
        zip_error_fini(&details);
        fail(archivePath, reason);
    }
    return archive;
}

struct Entry {
    zip_uint64_t index;
    QString name;
    qint64 declared; // unpacked bytes, as its headers say
};

// Every entry's name, kind and declared size, refusing the archive on the
// first that may not be unpacked; `declaredTotal` is what they cost on disk.
QList<Entry> judgedEntries(zip_t* archive, const QString& archivePath, qint64& declaredTotal) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count > ZipExtractor::entryLimit)
        fail(archivePath, QStringLiteral("the archive holds %1 entries; at most %2 are unpacked")
                              .arg(count)
                              .arg(ZipExtractor::entryLimit));
    const qint64 sizeLimit = ZipExtractor::sizeLimit();
    QList<Entry> entries;
    entries.reserve(qsizetype(std::max<zip_int64_t>(count, 0)));
    declaredTotal = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = zip_uint64_t(i);
        const char* rawName = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
        if (!rawName)
            fail(archivePath, archiveError(archive));
        const QString name = QString::fromUtf8(rawName);
        if (!ZipExtractor::isSafeEntryName(name))
            fail(archivePath, QStringLiteral("unsafe entry name: ") + name);
        if (isSymbolicLink(archive, index))
            fail(archivePath, QStringLiteral("symbolic link entry: ") + name);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
            fail(archivePath, archiveError(archive));
        // Each term stays below the limit, so the sum cannot overflow.
        const qint64 declared = stat.size > quint64(sizeLimit) ? sizeLimit + 1 : qint64(stat.size);
        declaredTotal += std::max(declared, ZipExtractor::entryCost);
        if (declaredTotal > sizeLimit)
            fail(archivePath, QStringLiteral("the entries declare more than the size limit of %1 bytes unpacked "
                                             "(each costing at least %2 bytes)")
                                  .arg(sizeLimit)
                                  .arg(ZipExtractor::entryCost));
        entries.append({index, name, qint64(stat.size)});
    }
    return entries;
}

// What the archive may write: the size limit, or less when the destination's
// disk has less room (keeping a margin free); refused when the declared
// entries do not fit it.
qint64 writeBudget(const QString& archivePath, const QString& destination, qint64 declaredTotal, qsizetype entries) {
    qint64 allowed = ZipExtractor::sizeLimit();
    struct statvfs disk {};
    const QByteArray folder = QFile::encodeName(QFileInfo(destination).absolutePath());
    if (::statvfs(folder.constData(), &disk) != 0)
        return allowed; // creating the destination says what is wrong with the folder
    const qint64 free = qint64(std::min<quint64>(quint64(disk.f_bavail) * disk.f_frsize,
                                                 quint64(std::numeric_limits<qint64>::max())));
    allowed = std::min(allowed, std::max<qint64>(0, free - ZipExtractor::freeSpaceMargin));
    if (declaredTotal > allowed)
        fail(archivePath, QStringLiteral("the entries need %1 bytes unpacked; the cache's disk has %2 bytes free, "
                                         "of which %3 are kept free")
                              .arg(declaredTotal)
                              .arg(free)
                              .arg(ZipExtractor::freeSpaceMargin));
    // A file system that counts its files (btrfs does not) can run out of them first.
    if (disk.f_files > 0 && quint64(entries) > quint64(disk.f_favail))
        fail(archivePath, QStringLiteral("the archive holds %1 entries; the cache's disk has room for %2 more files")
                              .arg(entries)
                              .arg(quint64(disk.f_favail)));
    return allowed;
}

void extractEntry(zip_t* archive, const Entry& entry, const QString& target, const QString& archivePath,
                  qint64 allowed, qint64& left, const CancellationToken* stop) {
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive, entry.index, 0), zip_fclose);
    if (!file)
        fail(archivePath, archiveError(archive));
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        fail(archivePath, QStringLiteral("cannot create ") + target + QStringLiteral(": ") + out.errorString());
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    qint64 written = 0;
    for (;;) {
        heedStop(stop);
        // libzip checks the CRC-32 when the last byte has been read.
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (n < 0)
            fail(archivePath, QString::fromUtf8(zip_file_strerror(file.get())));
        if (n == 0)
            break;
        // libzip reads a compressed entry to its end, not to its declared size.
        if (n > entry.declared - written)
            fail(archivePath, QStringLiteral("%1 unpacks past the %2 bytes it declares").arg(entry.name).arg(entry.declared));
        if (n > left)
            fail(archivePath, QStringLiteral("the unpacked files exceed the size limit of %1 bytes").arg(allowed));
        written += n;
        left -= n;
        if (out.write(buffer.constData(), n) != n)
            fail(archivePath, QStringLiteral("cannot write ") + target + QStringLiteral(": ") + out.errorString());
    }
}

} // namespace

qint64 ZipExtractor::setSizeLimit(qint64 bytes) {
    return limit.exchange(bytes);
}

qint64 ZipExtractor::sizeLimit() {
    return limit.load();
}

bool ZipExtractor::isSafeEntryName(const QString& name) {
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) ||
        name.contains(QLatin1Char('\\')) || (name.size() > 1 && name[1] == QLatin1Char(':')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

void ZipExtractor::extractAll(const QString& archivePath, const QString& destination, const CancellationToken* stop) {
    const Archive archive = openArchive(archivePath);
    qint64 declaredTotal = 0;
    const QList<Entry> entries = judgedEntries(archive.get(), archivePath, declaredTotal);
    const qint64 allowed = writeBudget(archivePath, destination, declaredTotal, entries.size());
    heedStop(stop);

    const QDir root(destination);
    if (!QDir().mkpath(destination))
        fail(archivePath, QStringLiteral("cannot create ") + destination);
    qint64 left = allowed;
    for (const Entry& entry : entries) {
        heedStop(stop);
        const QString target = QDir::cleanPath(root.filePath(entry.name));
        if (entry.name.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(target))
                fail(archivePath, QStringLiteral("cannot create ") + target);
            continue;
        }
        if (!QDir().mkpath(QFileInfo(target).path()))
            fail(archivePath, QStringLiteral("cannot create ") + QFileInfo(target).path());
        extractEntry(archive.get(), entry, target, archivePath, allowed, left, stop);
    }
}

} // namespace quillmarsh
