#include "document/ZipExtractor.h"

#include "core/EvaluationError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <algorithm>
#include <atomic>
#include <memory>
#include <sys/stat.h>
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

// What an archive may write: the smaller of the limit and the free space.
struct SizeBudget {
    qint64 allowed;
    qint64 left;
};

void extractEntry(zip_t* archive, zip_uint64_t index, const QString& target, const QString& archivePath,
                  SizeBudget& budget) {
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zip_fopen_index(archive, index, 0), zip_fclose);
    if (!entry)
        fail(archivePath, archiveError(archive));
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        fail(archivePath, QStringLiteral("cannot create ") + target + QStringLiteral(": ") + out.errorString());
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        // libzip checks the CRC-32 when the last byte has been read.
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (n < 0)
            fail(archivePath, QString::fromUtf8(zip_file_strerror(entry.get())));
        if (n == 0)
            break;
        if (n > budget.left)
            fail(archivePath, QStringLiteral("the unpacked files exceed the size limit of %1 bytes").arg(budget.allowed));
        budget.left -= n;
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

void ZipExtractor::extractAll(const QString& archivePath, const QString& destination) {
    int error = 0;
    std::unique_ptr<zip_t, void (*)(zip_t*)> archive(
        zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error), zip_discard);
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        const QString reason = QString::fromUtf8(zip_error_strerror(&details));
        zip_error_fini(&details);
        fail(archivePath, reason);
    }
    const QDir root(destination);
    if (!QDir().mkpath(destination))
        fail(archivePath, QStringLiteral("cannot create ") + destination);
    QStorageInfo volume(destination);
    qint64 allowed = sizeLimit();
    if (volume.isValid() && volume.bytesAvailable() >= 0)
        allowed = std::min(allowed, std::max<qint64>(0, volume.bytesAvailable() - freeSpaceMargin));
    SizeBudget budget{allowed, allowed};

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = zip_uint64_t(i);
        const char* rawName = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (!rawName)
            fail(archivePath, archiveError(archive.get()));
        const QString name = QString::fromUtf8(rawName);
        if (!isSafeEntryName(name))
            fail(archivePath, QStringLiteral("unsafe entry name: ") + name);
        if (isSymbolicLink(archive.get(), index))
            fail(archivePath, QStringLiteral("symbolic link entry: ") + name);

        const QString target = QDir::cleanPath(root.filePath(name));
        if (name.endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(target))
                fail(archivePath, QStringLiteral("cannot create ") + target);
            continue;
        }
        if (!QDir().mkpath(QFileInfo(target).path()))
            fail(archivePath, QStringLiteral("cannot create ") + QFileInfo(target).path());
        extractEntry(archive.get(), index, target, archivePath, budget);
    }
}

} // namespace quillmarsh
