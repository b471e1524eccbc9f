#include "DocumentTestSupport.h"

#include "document/ZipExtractor.h"

#include <QDirIterator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class ZipExtractorTest : public ::testing::Test {
protected:
    ~ZipExtractorTest() override {
        ZipExtractor::setSizeLimit(m_previousLimit);
        ZipExtractor::waitForDiscards(); // before the folder goes
    }

    QString archivePath() const { return m_dir.filePath(QStringLiteral("archive.zip")); }
    QString destination() const { return m_dir.filePath(QStringLiteral("unpacked")); }
    EvaluationError extractionError() const {
        return thrownError([&] { ZipExtractor::extractAll(archivePath(), destination()); });
    }

    QTemporaryDir m_dir;
    const qint64 m_previousLimit = ZipExtractor::sizeLimit();
};

QList<ZipEntry> emptyFiles(int count) {
    QList<ZipEntry> entries;
    for (int i = 0; i < count; ++i)
        entries << ZipEntry{QStringLiteral("empty%1").arg(i), {}};
    return entries;
}

// `count` files of `bytes` each: small ones are where a buffered write
// reports success and only its flush at close fails.
QList<ZipEntry> filesOf(int count, qsizetype bytes) {
    QList<ZipEntry> entries;
    for (int i = 0; i < count; ++i)
        entries << ZipEntry{QStringLiteral("part%1.bin").arg(i), QByteArray(bytes, char('a' + i % 26))};
    return entries;
}

// A file of `depth` folders, each name `folder`, ending in "model.onnx".
QString nested(const QString& folder, int depth) {
    return QStringList(depth, folder).join(QLatin1Char('/')) + QStringLiteral("/model.onnx");
}

void writeEncryptedZip(const QString& path) {
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    static const char data[] = "secret weights";
    zip_source_t* source = zip_source_buffer(archive, data, sizeof data, 0);
    const zip_int64_t index = zip_file_add(archive, "model.onnx", source, 0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(zip_file_set_encryption(archive, zip_uint64_t(index), ZIP_EM_AES_256, "password"), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

// A stored entry whose headers name compression method 7, which nothing unpacks.
void writeUnknownMethodZip(const QString& path) {
    writeRawZip(path, {storedRawEntry(QStringLiteral("model.onnx"), "data", 4)});
    QByteArray archive = readFile(path);
    archive[8] = 7; // the local header's method
    const qsizetype central = archive.indexOf(QByteArray("PK\1\2", 4));
    ASSERT_GT(central, 0);
    archive[central + 10] = 7;
    writeFile(path, archive);
}

void put(QByteArray& to, quint64 value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        to.append(char((value >> (8 * i)) & 0xff));
}

// An archive that is all directory: `directoryBytes` of zeros (a sparse
// file, so nothing is written) and the end record declaring `entries`
// there, through a ZIP64 record when `zip64`.
void writeDeclaredDirectory(const QString& path, qint64 directoryBytes, quint64 entries, bool zip64) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_TRUE(file.resize(directoryBytes));
    ASSERT_TRUE(file.seek(directoryBytes));
    QByteArray end;
    if (zip64) {
        put(end, 0x06064b50, 4);
        put(end, 44, 8); // what follows this field
        put(end, 45, 2);
        put(end, 45, 2);
        put(end, 0, 8); // disks
        put(end, entries, 8);
        put(end, entries, 8);
        put(end, quint64(directoryBytes), 8);
        put(end, 0, 8); // the directory's offset
        put(end, 0x07064b50, 4);
        put(end, 0, 4);
        put(end, quint64(directoryBytes), 8); // the ZIP64 record's offset
        put(end, 1, 4);
    }
    put(end, 0x06054b50, 4);
    put(end, 0, 4);
    put(end, zip64 ? 0xffff : entries, 2);
    put(end, zip64 ? 0xffff : entries, 2);
    put(end, zip64 ? 0xffffffff : quint64(directoryBytes), 4);
    put(end, zip64 ? 0xffffffff : 0, 4);
    put(end, 0, 2);
    ASSERT_EQ(file.write(end), end.size());
}

QStringList filesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// The extractor creates the destination only to write into it, so a refusal
// that leaves no destination was made before anything was written.
TEST_F(ZipExtractorTest, AnArchivePastItsBoundsIsRefusedBeforeAnythingIsWritten) {
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(QFile::encodeName(m_dir.path()).constData(), &disk), 0);
    const qint64 room = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    QList<ZipEntry> bomb; // each entry alone fits; together they are 4 MiB from a few KiB
    for (int i = 0; i < 4; ++i)
        bomb << ZipEntry{QStringLiteral("part%1.bin").arg(i), QByteArray(1 << 20, '\0'), ZipEntry::file, true};
    const struct {
        const char* name;
        std::function<void(const QString&)> write;
        qint64 sizeLimit;
        QString reason;
    } cases[] = {
        {"declared sizes past the size limit", [&](const QString& path) { writeZip(path, bomb); }, 1 << 20,
         QStringLiteral("the entries declare more than the size limit of 1 MB unpacked (each file and folder "
                        "costing at least 4,096 bytes)")},
        {"empty entries each costing a disk block", [](const QString& path) { writeZip(path, emptyFiles(245)); },
         1'000'000, QStringLiteral("the entries declare more than the size limit of 1 MB unpacked")},
        {"more entries than the entry limit",
         [](const QString& path) { writeZip(path, emptyFiles(int(ZipExtractor::entryLimit) + 1)); },
         ZipExtractor::defaultSizeLimit, QStringLiteral("the archive holds 10001 entries; at most 10000 are unpacked")},
        {"more than the disk has room for",
         [&](const QString& path) {
             writeRawZip(path, {storedRawEntry(QStringLiteral("weights.bin"), "tiny", room + (qint64(1) << 30))});
         },
         std::numeric_limits<qint64>::max(),
         QStringLiteral("the entries need %1 MB unpacked; the cache's disk has ")
             .arg(QLocale(QLocale::English).toString(qlonglong(std::ceil(double(room + (qint64(1) << 30)) / 1e6))))},
        {"declared sizes whose sum no number holds",
         [](const QString& path) {
             const qint64 huge = qint64(7) << 60;
             writeRawZip(path, {storedRawEntry(QStringLiteral("a.bin"), "a", huge),
                                storedRawEntry(QStringLiteral("b.bin"), "b", huge)});
         },
         std::numeric_limits<qint64>::max(),
         QStringLiteral("the entries declare more than the size limit of 9,223,372,036,854 MB unpacked")},
        {"folders each costing a disk block", // the file alone fits, with its four folders it does not
         [](const QString& path) {
             writeZip(path, {{nested(QStringLiteral("f"), 4), QByteArray(1'000'000 - 4 * 4096 + 1, 'x')}});
         },
         1'000'000, QStringLiteral("the entries declare more than the size limit of 1 MB unpacked")},
        {"more folders than the entry limit",
         [](const QString& path) {
             QList<ZipEntry> entries; // 400 files making 25 folders each
             for (int i = 0; i < 400; ++i)
                 entries << ZipEntry{nested(QStringLiteral("d%1").arg(i), 25), {}};
             writeZip(path, entries);
         },
         ZipExtractor::defaultSizeLimit, QStringLiteral("the archive makes more than 10000 files and folders")},
        {"a path deeper than the bound", [](const QString& path) { writeZip(path, {{nested(QStringLiteral("a"), 33), "x"}}); },
         ZipExtractor::defaultSizeLimit, QStringLiteral("the entry a/a/a/")},
        {"a name longer than the bound",
         [](const QString& path) { writeZip(path, {{QString(65000, QLatin1Char('n')), "x"}}); },
         ZipExtractor::defaultSizeLimit,
         QStringLiteral("an entry's name is longer than 1024 bytes: ") + QString(120, QLatin1Char('n')) + QStringLiteral("…")},
        {"a graph larger than a run can hold",
         [](const QString& path) {
             writeRawZip(path, {storedRawEntry(QStringLiteral("res/Unet.onnx"), "tiny", qint64(2) << 30)});
         },
         std::numeric_limits<qint64>::max(),
         QStringLiteral("the graph res/Unet.onnx declares 2,148 MB, larger than a run can hold: a graph may be at most "
                        "1,288 MB")},
        {"an encrypted entry", writeEncryptedZip, ZipExtractor::defaultSizeLimit,
         QStringLiteral("the entry model.onnx is encrypted, and encrypted entries are not unpacked")},
        {"an unknown compression method", writeUnknownMethodZip, ZipExtractor::defaultSizeLimit,
         QStringLiteral("the entry model.onnx is compressed with method 7, which is not unpacked")},
        {"an unsafe entry after a sound one",
         [](const QString& path) { writeZip(path, {{QStringLiteral("ok.txt"), "x"}, {QStringLiteral("../evil"), "x"}}); },
         ZipExtractor::defaultSizeLimit, QStringLiteral("unsafe entry name: ../evil")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(archivePath());
        ZipExtractor::setSizeLimit(c.sizeLimit);
        const EvaluationError error = extractionError();
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot unzip ") + archivePath() + QStringLiteral(": ") +
                                               c.reason))
            << error.message().toStdString();
        EXPECT_FALSE(QFileInfo::exists(destination()));
    }
}

// libzip would read the whole directory the end record points at, and every
// local header, before the entry count can be asked: these are refused from
// the end record alone.
TEST_F(ZipExtractorTest, WhatTheEndRecordDeclaresIsJudgedBeforeTheDirectoryIsRead) {
    const struct {
        const char* name;
        qint64 directoryBytes;
        quint64 entries;
        bool zip64;
        QString reason;
    } cases[] = {
        {"two million entries in ZIP64", 176'000'000, 2'000'000, true,
         QStringLiteral("the archive holds 2000000 entries; at most 10000 are unpacked")},
        {"more entries than the limit", 4'000'000, 60'000, false,
         QStringLiteral("the archive holds 60000 entries; at most 10000 are unpacked")},
        {"a few entries in a huge directory", 100'000'000, 5, false,
         QStringLiteral("the archive's directory is 100 MB; at most 30 MB are read")},
        {"a few entries in a huge ZIP64 directory", qint64(5) << 30, 5, true,
         QStringLiteral("the archive's directory is 5,369 MB; at most 30 MB are read")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeDeclaredDirectory(archivePath(), c.directoryBytes, c.entries, c.zip64);
        const EvaluationError error = extractionError();
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
        EXPECT_EQ(error.message(), QStringLiteral("cannot unzip ") + archivePath() + QStringLiteral(": ") + c.reason);
        EXPECT_FALSE(QFileInfo::exists(destination()));
    }
}

// libzip reads a directory for every end record in the tail whose directory
// ends before it: what they declare together is judged, each alone being
// within the bounds.
TEST_F(ZipExtractorTest, EveryEndRecordInTheTailCounts) {
    writeZip(archivePath(), emptyFiles(6000));
    QByteArray archive = readFile(archivePath());
    const QByteArray record = archive.right(22);
    ASSERT_TRUE(record.startsWith(QByteArray("PK\5\6", 4)));
    QByteArray commented = record;
    commented[20] = char(2 * 22); // a comment that holds the two records behind it
    archive = archive.left(archive.size() - 22) + commented + record + record;
    writeFile(archivePath(), archive);
    const EvaluationError error = extractionError();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_EQ(error.message(), QStringLiteral("cannot unzip ") + archivePath() +
                                   QStringLiteral(": the archive's 3 end records declare 18000 entries together; at "
                                                  "most 10000 are unpacked"));
    EXPECT_FALSE(QFileInfo::exists(destination()));
}

// With its consistency check libzip reads every local header, whatever
// names and extra fields it gives, before the entries can be judged.
TEST_F(ZipExtractorTest, WhatLibzipReadsOfTheLocalHeadersIsBounded) {
    QList<RawZipEntry> entries;
    for (int i = 0; i < 100; ++i) {
        RawZipEntry entry = storedRawEntry(QStringLiteral("part%1.bin").arg(i), "x", 1);
        put(entry.localExtra, 0x6666, 2);
        put(entry.localExtra, 60000, 2);
        entry.localExtra += QByteArray(60000, '\0');
        entries << entry;
    }
    writeRawZip(archivePath(), entries);
    const EvaluationError error = extractionError();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot unzip ") + archivePath() +
                                           QStringLiteral(": the archive's headers take more than ")))
        << error.message().toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination()));
}

TEST_F(ZipExtractorTest, ARefusalNamesTheArchiveAsThePersonKnowsIt) {
    writeZip(archivePath(), {{QStringLiteral("../evil"), "x"}});
    const QString address = QStringLiteral("https://models.test/pipeline.zip");
    const EvaluationError error =
        thrownError([&] { ZipExtractor::extractAll(archivePath(), destination(), nullptr, address); });
    EXPECT_EQ(error.message(), QStringLiteral("cannot unzip https://models.test/pipeline.zip: unsafe entry name: ../evil"));
}

// What an unpacking made before it failed is moved aside at once and removed
// on a thread of its own; a leftover a Quit interrupted goes with the next.
TEST_F(ZipExtractorTest, AFailedUnpackingIsMovedAsideAndRemovedBehindIt) {
    QList<ZipEntry> entries;
    for (int i = 0; i < 50; ++i)
        entries << ZipEntry{QStringLiteral("f%1/g/model.onnx").arg(i), "sound"};
    entries << ZipEntry{QStringLiteral("last.bin"), "checksummed"};
    writeZip(archivePath(), entries);
    QByteArray archive = readFile(archivePath());
    const qsizetype at = archive.indexOf("checksummed");
    ASSERT_GT(at, 0);
    archive[at] = 'C'; // the CRC-32 fails only once the 50 files are written
    writeFile(archivePath(), archive);
    const QString leftover = m_dir.filePath(QStringLiteral(".removing-earlier"));
    ASSERT_TRUE(QDir().mkpath(leftover + QStringLiteral("/a/b")));

    const EvaluationError error = extractionError();
    EXPECT_TRUE(error.message().endsWith(QStringLiteral("last.bin: CRC error"))) << error.message().toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination()));
    ZipExtractor::waitForDiscards();
    EXPECT_EQ(filesBelow(m_dir.path()), QStringList{QStringLiteral("archive.zip")});
}

// A full disk ends the unpacking however small the entry: each of these
// fits in a buffer that would be flushed only as the file is closed. The
// disk is judged where the destination is made (its parent folder); a small
// file system mounted on the destination fills as a disk does when another
// program writes meanwhile.
TEST_F(ZipExtractorTest, AFullDiskEndsTheUnpackingAndLeavesNothing) {
    ASSERT_TRUE(QDir().mkpath(destination()));
    const QByteArray mountPoint = QFile::encodeName(destination());
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    writeZip(archivePath(), filesOf(64, 10 * 1024));

    const EvaluationError error = extractionError();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().endsWith(QStringLiteral(": the disk is full"))) << error.message().toStdString();
    // A mount point cannot be moved aside: it is emptied before the error
    // comes, as a caller may unpack into it again at once.
    EXPECT_EQ(filesBelow(destination()), QStringList());
}

// A file system that counts its files runs out of them with the folders an
// archive makes as well: judged where the destination is made, before
// anything is written.
TEST_F(ZipExtractorTest, TheFoldersAnArchiveMakesCountAgainstTheDisksFreeFiles) {
    const QString cache = m_dir.filePath(QStringLiteral("cache"));
    ASSERT_TRUE(QDir().mkpath(cache));
    const QByteArray mountPoint = QFile::encodeName(cache);
    // Room past the kept margin (nothing is allocated until written), and 15
    // free files: the root folder takes one.
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1g,nr_inodes=16") != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    QList<ZipEntry> entries; // 10 files, each in a folder of its own
    for (int i = 0; i < 10; ++i)
        entries << ZipEntry{QStringLiteral("f%1/model.onnx").arg(i), "x"};
    writeZip(archivePath(), entries);
    const QString unpacked = cache + QStringLiteral("/unpacked");

    const EvaluationError error = thrownError([&] { ZipExtractor::extractAll(archivePath(), unpacked); });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_EQ(error.message(), QStringLiteral("cannot unzip ") + archivePath() +
                                   QStringLiteral(": the archive makes 20 files and folders; the cache's disk has "
                                                  "room for 15 more"));
    ZipExtractor::waitForDiscards();
    EXPECT_EQ(filesBelow(cache), QStringList());
}

// The same where no file system can be mounted: the process may write no
// file past 8 KiB, so the write of a 12 KiB entry fails at its end.
TEST_F(ZipExtractorTest, AWriteThatFailsEndsTheUnpacking) {
    writeZip(archivePath(), filesOf(1, 12 * 1024));
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit small = previous;
    small.rlim_cur = 8 * 1024;
    std::optional<EvaluationError> thrown;
    {
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // The limit is the whole process's: given back however this ends.
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &previous);
            std::signal(SIGXFSZ, oldHandler);
        });
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        thrown = extractionError();
    }
    const EvaluationError& error = *thrown;
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().endsWith(QStringLiteral("cannot write part0.bin: ") + qt_error_string(EFBIG)))
        << error.message().toStdString();
    ZipExtractor::waitForDiscards();
    EXPECT_FALSE(QFileInfo::exists(destination()));
}

// libzip reads a deflated entry to its end, whatever its headers declare.
TEST_F(ZipExtractorTest, AnEntryThatUnpacksPastItsDeclaredSizeIsCutThere) {
    RawZipEntry entry = deflatedZeros(QStringLiteral("model.onnx"), 4);
    entry.declared = 1000;
    writeRawZip(archivePath(), {entry});
    const EvaluationError error = extractionError();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().endsWith(QStringLiteral(": model.onnx unpacks past the 1000 bytes it declares")))
        << error.message().toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination()));
}

TEST_F(ZipExtractorTest, AnArchiveWithinItsBoundsUnpacksWhole) {
    writeRawZip(archivePath(), {deflatedZeros(QStringLiteral("zeros.bin"), 3),
                                storedRawEntry(QStringLiteral("labels.txt"), "a\nb\n", 4)});
    ZipExtractor::setSizeLimit((qint64(3) << 20) + 4096);
    ZipExtractor::extractAll(archivePath(), destination());
    EXPECT_EQ(readFile(QDir(destination()).filePath(QStringLiteral("zeros.bin"))), QByteArray(3 << 20, '\0'));
    EXPECT_EQ(readFile(QDir(destination()).filePath(QStringLiteral("labels.txt"))), "a\nb\n");
}

} // namespace
